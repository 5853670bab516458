// Entry point: the first argument alone selects the mode.
#include <cstdio>

int main(int, char**) {
  std::fputs("Kelvane: the desktop application is not built yet.\n", stderr);
  return 1;
}
