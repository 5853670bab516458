#include "projects/manifests.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "process/privacy.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::projects::manifests {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::TempDir;
using Strings = std::vector<std::string>;

struct ManifestCase {
  const char* label;
  const char* directory;
  std::map<std::string, std::string> files;
  Strings markers;
  std::optional<std::string> type;
  std::optional<std::string> name = std::nullopt;
  Strings frameworks = {};
};

TEST(Manifests, FixtureTable) {
  const ManifestCase cases[] = {
      {"package.json decides and go.mod is never read", "web",
       {{"package.json", R"({"name":"@acme/web-app","dependencies":{"vite":"5"},"devDependencies":{"react":"18"}})"},
        {"go.mod", "module example.com/x/never\n"}},
       {"package.json", "go.mod"}, "Node.js", "@acme/web-app", {"Vite", "React"}},
      {"frameworks in table order from either section", "web",
       {{"package.json", R"({"devDependencies":{"vue":"3","next":"14"},"dependencies":{"@angular/core":"1","nuxt":"3"}})"}},
       {"package.json"}, "Node.js", std::nullopt, {"Next.js", "Nuxt", "Angular", "Vue"}},
      {"package.json that is not JSON", "web", {{"package.json", "{not json"}}, {"package.json"}, "Node.js"},
      {"package.json whose name is only spaces", "web", {{"package.json", R"({"name":"   "})"}}, {"package.json"},
       "Node.js"},
      {"package.json with non-object sections and a non-string name", "web",
       {{"package.json", R"({"name":7,"dependencies":["vite"],"devDependencies":null})"}}, {"package.json"}, "Node.js"},
      {"Cargo.toml with a package name", "proxy", {{"Cargo.toml", "[package]\nname = \"edge-proxy\"\n"}},
       {"Cargo.toml"}, "Rust", "edge-proxy"},
      {"Cargo.toml workspace without a package", "ws", {{"Cargo.toml", "[workspace]\nmembers = [\"a\"]\n"}},
       {"Cargo.toml"}, "Rust"},
      {"Cargo.toml that does not parse", "bad", {{"Cargo.toml", "[package\nname="}}, {"Cargo.toml"}, "Rust"},
      {"pyproject with project dependencies", "api",
       {{"pyproject.toml",
         "[project]\nname = \"api\"\ndependencies = [\"Django>=4.2,<5\", \"fastapi\"]\n"}},
       {"pyproject.toml"}, "Python", "api", {"Django", "FastAPI"}},
      {"pyproject with poetry dependencies and name", "svc",
       {{"pyproject.toml", "[tool.poetry]\nname = \"svc\"\n[tool.poetry.dependencies]\nFlask = \"^3\"\n"}},
       {"pyproject.toml"}, "Python", "svc", {"Flask"}},
      {"requirements.txt alone", "py", {{"requirements.txt", "django\n"}}, {"requirements.txt"}, "Python"},
      {"go.mod with a three-segment module", "svc", {{"go.mod", "// comment\r\nmodule github.com/acme/billing-api\r\n"}},
       {"go.mod"}, "Go", "billing-api"},
      {"go.mod without a module line", "svc", {{"go.mod", "go 1.22\n"}}, {"go.mod"}, "Go"},
      {"go.mod and Gemfile: Ruby, named from go.mod", "mixed",
       {{"go.mod", "module tool\n"}, {"Gemfile", "source 'x'\n"}}, {"go.mod", "Gemfile"}, "Ruby", "tool"},
      {"docker compose alone", "stack", {{"docker-compose.yml", "services: {}\n"}}, {"docker-compose.yml"},
       "Docker Compose"},
      {"compose with requirements.txt", "stack", {{"compose.yaml", ""}, {"requirements.txt", ""}},
       {"requirements.txt", "compose.yaml"}, "Python"},
      {"Java build files", "jvm", {{"pom.xml", "<project/>"}, {"build.gradle.kts", ""}},
       {"pom.xml", "build.gradle.kts"}, "Java"},
      {"composer.json with an empty name", "php", {{"composer.json", R"({"name":""})"}}, {"composer.json"}, "PHP", ""},
      {"composer.json replaces the go.mod name", "php",
       {{"go.mod", "module a/b\n"}, {"composer.json", R"({"name":"acme/site"})"}}, {"go.mod", "composer.json"}, "PHP",
       "acme/site"},
      {"solution named after the directory", "Shop", {{"Shop.sln", ""}, {"Other.sln", ""}, {"Shop.csproj", ""}},
       {"Shop.sln", "Shop.csproj"}, ".NET"},
      {"a solution named otherwise is no marker", "Shop", {{"Other.sln", ""}}, {}, std::nullopt},
      {"nothing at all", "empty", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto root = dir.make_dir(c.directory);
    for (const auto& [name, content] : c.files) dir.write(fs::path(c.directory) / name, content);
    const Strings found = markers(root);
    EXPECT_EQ(found, c.markers);
    const Manifest manifest = resolve(root, found);
    EXPECT_EQ(manifest.project_type, c.type);
    EXPECT_EQ(manifest.name, c.name);
    EXPECT_EQ(manifest.frameworks, c.frameworks);
  }
}

TEST(Manifests, MarkersMustBeRegularFilesNotLinksOrDirectories) {
  TempDir dir;
  const auto root = dir.make_dir("app");
  const auto elsewhere = dir.write("elsewhere.json", "{}");
  fs::create_symlink(elsewhere, root / "package.json");
  dir.make_dir("app/Cargo.toml");
  dir.write("app/go.mod", "module x\n");
  EXPECT_EQ(markers(root), Strings{"go.mod"});
  EXPECT_TRUE(markers(dir.path() / "missing").empty());
  EXPECT_TRUE(markers(dir.make_dir("Documents/app")).empty());
}

TEST(Manifests, ManifestsThatMustNotBeReadAreNot) {
  TempDir dir;
  const auto root = dir.make_dir("app");
  ASSERT_EQ(::mkfifo((root / "package.json").c_str(), 0600), 0);
  // A FIFO is no marker, and even a forced resolve neither blocks nor reads it.
  EXPECT_TRUE(markers(root).empty());
  EXPECT_EQ(resolve(root, {"package.json"}).project_type, "Node.js");

  dir.write("big/Cargo.toml", "[package]\nname = \"big\"\n" + std::string(kManifestLimit, '#'));
  EXPECT_EQ(resolve(dir.path() / "big", {"Cargo.toml"}).name, std::nullopt);
  std::string exact = "[package]\nname = \"exact\"\n";
  exact += std::string(kManifestLimit - exact.size() - 1, '#') + "\n";
  ASSERT_EQ(exact.size(), kManifestLimit);
  dir.write("exact/Cargo.toml", exact);
  EXPECT_EQ(resolve(dir.path() / "exact", {"Cargo.toml"}).name, "exact");
}

TEST(ReadBounded, RefusesEverythingButSmallRegularUtf8Files) {
  TempDir dir;
  const auto good = dir.write("package.json", "{\"name\":\"é\"}");
  EXPECT_EQ(read_bounded(good, 100), "{\"name\":\"é\"}");
  EXPECT_FALSE(read_bounded(dir.write("bad.json", "\"\xFF\""), 100));
  EXPECT_FALSE(read_bounded(good, 5));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_bounded(dir.path() / "fifo.json", 100));
  EXPECT_FALSE(read_bounded("/dev/zero", 100));
  fs::create_symlink(good, dir.path() / "link.json");
  EXPECT_FALSE(read_bounded(dir.path() / "link.json", 100));
}

TEST(ReadBounded, APermissionDenialIsRememberedByThePrivacyGuard) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto secret = dir.write("package.json", "{}");
  ::chmod(secret.c_str(), 0);
  // Root reads every file: read as nobody, then look again as root.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  const auto denied = read_bounded(secret, 100);
  if (as_root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  EXPECT_FALSE(denied);
  EXPECT_FALSE(process::privacy::accessible_path(secret.string()));
  EXPECT_TRUE(markers(dir.path()).empty());
  process::privacy::explicit_retry();
  if (as_root) {
    EXPECT_EQ(markers(dir.path()), Strings{"package.json"});
  }
}

TEST(DisplayName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"@acme/my-cool_app", "My Cool App"},
      {"  shop  ", "Shop"},
      {"my_service", "My Service"},
      {"edge-proxy", "Edge Proxy"},
      {"@@scope/x", "X"},
      {"éclair-bar", "Éclair Bar"},
      {"ßtraße", "SStraße"},
      {"a--b__c", "A B C"},
      {"-_-", ""},
      {"trailing/", ""},
      {"already Spaced words", "Already Spaced words"},
      {std::string(200, 'x'), "X" + std::string(119, 'x')},
      {std::string(130, 'e') + "é", "E" + std::string(119, 'e')},
      {"ñ" + std::string(200, 'a'), "Ñ" + std::string(119, 'a')},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_EQ(display_name(input), expected);
  }
}

}  // namespace
}  // namespace kelvane::projects::manifests
