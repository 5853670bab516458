/*
 * Lists listening TCP sockets and all UDP sockets, and finds the processes that hold them. The
 * table comes from sock_diag dumps, or from /proc/net where the source allows it, and owners are
 * found by matching socket inodes with the links in each process's fd directory. The finder
 * carries its holders from one `attach` to the next, so a repeated scan can check known
 * descriptors instead of walking every process. Sockets left without an owner can then be looked
 * up a second time and dropped when they are closing, which only makes sense once owners are
 * attached.
 */
#include "platform/linux/socket_table.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <unordered_map>

#include "base/unique_fd.hpp"
#include "platform/linux/proc_parse.hpp"

namespace kelvane::platform::procfs {
namespace {

// One kernel table: family and protocol select the netlink dump, and the path names the same table
// as text.
struct Query {
  IpAddress::Family family;
  Protocol protocol;
  const char* proc_net_file;
};

constexpr Query kQueries[] = {
    {IpAddress::Family::V4, Protocol::Tcp, "/proc/net/tcp"},
    {IpAddress::Family::V6, Protocol::Tcp, "/proc/net/tcp6"},
    {IpAddress::Family::V4, Protocol::Udp, "/proc/net/udp"},
    {IpAddress::Family::V6, Protocol::Udp, "/proc/net/udp6"},
};

// A second look at more sockets than this reads whole tables.
constexpr std::size_t kMostFilteredPorts = 256;

bool wanted(Protocol protocol, std::uint8_t state) {
  // UDP has no listening state, so its sockets pass in whatever state they are.
  return protocol == Protocol::Udp || state == kTcpListen;
}

// The sock_diag filter that keeps the sockets whose local port is one of `ports`: for each port a
// comparison that, when it holds, falls through to a jump to the end (kept) and otherwise goes on
// to the next port; past the last port the filter runs off its end (dropped).
std::vector<char> port_filter(const std::vector<std::uint16_t>& ports) {
  constexpr auto kOp = static_cast<int>(sizeof(inet_diag_bc_op));
  std::vector<inet_diag_bc_op> ops;
  // Three operations per port, less the jump that the last port doesn't need. With 4-byte
  // operations, two ports take 2 * 3 * 4 - 4 = 20 bytes.
  const int total = static_cast<int>(ports.size()) * 3 * kOp - kOp;
  for (std::size_t index = 0; index < ports.size(); ++index) {
    // Offsets count in bytes from the operation itself. A match skips the comparison and its port
    // operand, 8 bytes, and a mismatch skips the jump as well, 12 bytes. For the last port 8 bytes
    // lead exactly to the end, which keeps the socket, and 12 lead past it, which drops the
    // socket.
    ops.push_back({INET_DIAG_BC_S_EQ, 2 * kOp, 3 * kOp});
    // The comparison takes its port from the `no` field of the operation that follows it, in host
    // byte order.
    ops.push_back({0, 0, ports[index]});
    if (index + 1 < ports.size()) {
      // `ops` doesn't hold the jump yet, so its size gives the jump's own position. With two ports
      // the first jump sits at byte 8 and gets 20 - 8 = 12, which lands on byte 20, the end.
      const int remaining = total - static_cast<int>(ops.size()) * kOp;
      ops.push_back({INET_DIAG_BC_JMP, kOp, static_cast<unsigned short>(remaining)});
    }
  }
  std::vector<char> bytes(ops.size() * sizeof(inet_diag_bc_op));
  std::memcpy(bytes.data(), ops.data(), bytes.size());
  return bytes;
}

// One sock_diag dump over an open NETLINK_SOCK_DIAG socket; with `filter`, only the sockets it keeps.
std::expected<void, SystemError> netlink_dump(int netlink, const Query& query, std::vector<Socket>& out,
                                              const std::vector<char>& filter = {}) {
  // The filter travels as a netlink attribute behind the request, so the message grows by the
  // attribute header and the padded filter.
  const std::size_t attribute = filter.empty() ? 0 : NLA_HDRLEN + NLA_ALIGN(filter.size());
  std::vector<char> message(NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + attribute);
  auto* header = reinterpret_cast<nlmsghdr*>(message.data());
  header->nlmsg_len = static_cast<std::uint32_t>(message.size());
  header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = 1;
  auto* body = static_cast<inet_diag_req_v2*>(NLMSG_DATA(header));
  body->sdiag_family = query.family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
  body->sdiag_protocol = query.protocol == Protocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
  // A mask with one bit per state: the kernel sends only listening sockets for TCP and every state
  // for UDP.
  body->idiag_states = query.protocol == Protocol::Tcp ? (1u << kTcpListen) : ~0u;
  if (!filter.empty()) {
    auto* nested = reinterpret_cast<nlattr*>(message.data() + NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
    nested->nla_type = INET_DIAG_REQ_BYTECODE;
    // The attribute length covers its header and the filter without the padding, while the message
    // length above includes the padding.
    nested->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + filter.size());
    std::memcpy(reinterpret_cast<char*>(nested) + NLA_HDRLEN, filter.data(), filter.size());
  }

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(SystemError::from_errno(errno));
  }

  // Each thread has its own buffer, so dumps on different threads don't overwrite each other and
  // 64 KiB stay off the stack. The alignment lets the bytes be read as message headers.
  alignas(nlmsghdr) static thread_local char buffer[64 * 1024];
  // A dump arrives in several datagrams, each holding several messages. Only the closing
  // NLMSG_DONE counts as success, so a dump that breaks off is reported as an error and not taken
  // for a short table.
  for (;;) {
    const ssize_t received = ::recv(netlink, buffer, sizeof buffer, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError::from_errno(errno));
    }
    if (received == 0) return std::unexpected(SystemError::from_errno(EPROTO));
    int remaining = static_cast<int>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type == NLMSG_DONE) return {};
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // The kernel sends a negative errno, so -2 becomes 2. An error message too short to hold a
        // code, or one with code 0, becomes EPROTO, so that a failure always carries a nonzero
        // code.
        const int code = message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -error->error : EPROTO;
        return std::unexpected(SystemError::from_errno(code == 0 ? EPROTO : code));
      }
      // The length is checked before the payload is read as `inet_diag_msg`, since a shorter
      // message would be read past its end.
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (!wanted(query.protocol, diag->idiag_state)) continue;
      Socket socket;
      socket.protocol = query.protocol;
      socket.address.family = query.family;
      // The address is already in network byte order and is copied as it stands. IPv4 uses only
      // the first 4 of the 16 bytes.
      std::memcpy(socket.address.bytes.data(), diag->id.idiag_src, query.family == IpAddress::Family::V4 ? 4 : 16);
      socket.port = ntohs(diag->id.idiag_sport);
      socket.state = diag->idiag_state;
      socket.inode = diag->idiag_inode;
      out.push_back(std::move(socket));
    }
  }
}

std::expected<void, SystemError> read_proc_net(const Query& query, std::vector<Socket>& out) {
  base::UniqueFd file{::open(query.proc_net_file, O_RDONLY | O_CLOEXEC)};
  if (!file.valid()) {
    const int error = errno;
    // Without IPv6 in the kernel there is no tcp6/udp6 file and no IPv6 socket either.
    if (error == ENOENT && query.family == IpAddress::Family::V6) return {};
    return std::unexpected(SystemError::from_errno(error));
  }
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError::from_errno(errno));
    }
    if (got == 0) break;
    // A row can be split between two reads, so the whole file is gathered before it is cut into
    // lines.
    text.append(chunk, static_cast<std::size_t>(got));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) end = rest.size();
    // The header line needs no special case: it parses to nullopt like any malformed row and is
    // skipped.
    if (const auto row = parse_proc_net_row(rest.substr(0, end), query.family);
        row && wanted(query.protocol, row->state)) {
      out.push_back(Socket{query.protocol, row->address, row->port, row->state, row->inode, {}});
    }
    rest.remove_prefix(end == rest.size() ? end : end + 1);
  }
  return {};
}

// The record layout that getdents64 writes. `length` is the size of the whole record with its
// padding, and `name` ends with a NUL.
struct LinuxDirent {
  ino64_t inode;
  off64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

// Calls `visit(name)` for every entry of an open directory but "." and "..". Stops quietly when
// the directory goes away underneath (a process that exits); returns false only when the first
// read of the directory fails.
template <typename Visit>
bool for_each_entry(int directory, std::vector<char>& buffer, Visit&& visit) {
  bool first = true;
  for (;;) {
    // The kernel fills at most `buffer.size()` bytes, so the caller must have given the buffer its
    // size beforehand.
    const long got = ::syscall(SYS_getdents64, directory, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return !first;
    }

    first = false;
    if (got == 0) return true;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent*>(buffer.data() + at);
      // Records differ in length, so the step comes from the record itself. It is taken before the
      // `continue` below, or "." would be read forever.
      at += entry->length;
      const std::string_view name{entry->name};
      if (name == "." || name == "..") continue;
      // `name` points into `buffer`, so a visitor must copy what it wants to keep and must not
      // list another directory with the same buffer.
      visit(name);
    }
  }
}

std::optional<std::uint32_t> pid_of(std::string_view name) {
  std::uint32_t pid = 0;
  // Requiring a first digit from 1 to 9 turns away names such as "self" and "net", as well as 0
  // and leading zeros.
  if (name.empty() || name.front() < '1' || name.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  // The link of a socket descriptor reads like "socket:[4026]", which gives 4026. Links of files
  // and pipes, such as "pipe:[4026]", give nullopt.
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  std::uint64_t inode = 0;
  const auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
  if (error != std::errc{} || end != link.data() + link.size()) return std::nullopt;
  return inode;
}

// The source's way of reading the table: a sock_diag socket (unless /proc/net only) and what to
// do when a query cannot be answered through it.
class TableReader {
 public:
  explicit TableReader(SocketSource source)
      : source_(source),
        netlink_(source != SocketSource::ProcNetOnly ? ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)
                                                     : -1),
        netlink_error_(netlink_.valid() || source == SocketSource::ProcNetOnly ? EPROTONOSUPPORT : errno) {}

  // Appends the query's sockets to `out`; with `filter`, those it keeps, or the whole table of the
  // query when the kernel refuses the filter.
  std::expected<void, SystemError> read(const Query& query, std::vector<Socket>& out,
                                        const std::vector<char>& filter = {}) {
    // Starts out as a failure, so that without a netlink socket the code goes straight to
    // /proc/net or, for NetlinkOnly, returns the error of opening that socket.
    std::expected<void, SystemError> read = std::unexpected(SystemError::from_errno(netlink_error_));
    if (netlink_.valid()) {
      const std::size_t before = out.size();
      if (!filter.empty()) {
        read = netlink_dump(netlink_.get(), query, out, filter);
        // A failed dump may have appended some rows already. Cutting back to `before` keeps the
        // earlier queries' sockets and stops the next attempt from listing the same rows twice.
        if (!read) out.resize(before);
      }
      if (!read) read = netlink_dump(netlink_.get(), query, out);
      if (!read) out.resize(before);
    }
    if (!read && source_ != SocketSource::NetlinkOnly) read = read_proc_net(query, out);
    if (!read) return std::unexpected(SystemError::with_message(read.error().code, kSocketTableFailed));
    return {};
  }

 private:
  SocketSource source_;
  base::UniqueFd netlink_;
  // Must stay declared after `netlink_`: its initialiser tests that descriptor and reads the errno
  // left by opening it.
  int netlink_error_;
};

}  // namespace

std::expected<std::vector<Socket>, SystemError> read_sockets(SocketSource source) {
  std::vector<Socket> sockets;
  TableReader reader{source};
  for (const Query& query : kQueries) {
    // One failed query fails the whole listing, so a caller never takes a table without, say, its
    // UDP part for a complete one.
    if (auto read = reader.read(query, sockets); !read) return std::unexpected(read.error());
  }
  return sockets;
}

// Returns the inodes of `sockets` that the kernel still lists, in ascending order so that the
// caller can search them by bisection. Only tables that one of the sockets belongs to are read: a
// single TCP socket on IPv4 costs one query instead of four. Sockets with inode 0 can't be
// recognised again and are left out.
std::expected<std::vector<std::uint64_t>, SystemError> still_listed(const std::vector<Socket>& sockets,
                                                                   SocketSource source) {
  std::vector<std::uint64_t> asked;
  for (const Socket& socket : sockets) {
    if (socket.inode != 0) asked.push_back(socket.inode);
  }
  std::sort(asked.begin(), asked.end());
  std::vector<std::uint64_t> listed;
  if (asked.empty()) return listed;
  TableReader reader{source};
  std::vector<Socket> found;
  for (const Query& query : kQueries) {
    std::vector<std::uint16_t> ports;
    for (const Socket& socket : sockets) {
      if (socket.inode != 0 && socket.protocol == query.protocol && socket.address.family == query.family &&
          std::find(ports.begin(), ports.end(), socket.port) == ports.end()) {
        ports.push_back(socket.port);
      }
    }
    if (ports.empty()) continue;
    // An empty filter reads the whole table. At the limit of 256 ports the filter takes 256 * 12 -
    // 4 = 3068 bytes, which fits the 16-bit jump offsets and attribute length.
    const auto filter = ports.size() <= kMostFilteredPorts ? port_filter(ports) : std::vector<char>{};
    if (auto read = reader.read(query, found, filter); !read) return std::unexpected(read.error());
  }
  for (const Socket& socket : found) {
    // A matching port doesn't make it the same socket: a new one may have taken the port, and an
    // unfiltered read returns every port. Only the inode decides.
    if (std::binary_search(asked.begin(), asked.end(), socket.inode)) listed.push_back(socket.inode);
  }
  std::sort(listed.begin(), listed.end());
  return listed;
}

// Removes sockets without an owner that are on their way out; `pids` must be filled in beforehand.
// An ownerless socket goes if its inode is in `held_by_exiting` or if a second look no longer
// finds it. If it is still listed, it stays without an owner, as happens when its holder's
// descriptors can't be read.
void drop_closing(std::vector<Socket>& sockets, const std::unordered_set<std::uint64_t>& held_by_exiting,
                  SocketSource source) {
  std::vector<Socket> ask;
  bool any_explained = false;
  for (const Socket& socket : sockets) {
    if (!socket.pids.empty() || socket.inode == 0) continue;
    // An exiting holder already explains the socket, so it isn't asked about again.
    if (held_by_exiting.contains(socket.inode)) {
      any_explained = true;
    } else {
      ask.push_back(socket);
    }
  }
  if (ask.empty() && !any_explained) return;
  std::optional<std::vector<std::uint64_t>> listed;  // absent: the second look failed, keep them
  if (!ask.empty()) {
    if (auto again = still_listed(ask, source)) listed = std::move(*again);
  }
  std::erase_if(sockets, [&](const Socket& socket) {
    if (!socket.pids.empty() || socket.inode == 0) return false;
    if (held_by_exiting.contains(socket.inode)) return true;
    // When the second look failed or wasn't needed, `listed` is absent and nothing is removed on
    // its account.
    return listed && !std::binary_search(listed->begin(), listed->end(), socket.inode);
  });
}

// `directories_` is built from the member `proc_root_`, because the parameter of similar name has
// been moved from by then. This needs `proc_root_` to be declared first.
OwnerFinder::OwnerFinder(std::string proc_root, std::chrono::steady_clock::duration full_walk_interval)
    : proc_root_(std::move(proc_root)), full_walk_interval_(full_walk_interval), directories_(proc_root_) {}

// Fills in `pids` for each socket. The quick way confirms the remembered descriptors and walks
// only new processes, and the full way walks every process. The state kept for the next call is
// replaced only after one of the two has finished.
std::expected<void, SystemError> OwnerFinder::attach(std::vector<Socket>& sockets) {
  base::UniqueFd proc{::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!proc.valid()) return std::unexpected(SystemError::with_message(errno, kListProcessesFailed));
  std::vector<std::uint32_t> pids;
  const bool listed = for_each_entry(proc.get(), process_entries_, [&](std::string_view name) {
    if (const auto pid = pid_of(name)) pids.push_back(*pid);
  });
  if (!listed) return std::unexpected(SystemError::with_message(errno, kListProcessesFailed));
  // The order is needed when this list is compared with the next one, and it makes a full walk add
  // holders grouped by pid.
  std::sort(pids.begin(), pids.end());

  HolderMap wanted;
  for (const Socket& socket : sockets) {
    // The keys of `wanted` limit the search: walking a process adds holders to these inodes and
    // never adds an inode.
    if (socket.inode != 0) wanted.try_emplace(socket.inode);
  }
  const auto now = std::chrono::steady_clock::now();
  // The quick way needs every inode to be known from the last look and a recent full walk. A known
  // socket passed to a process that was already running goes unnoticed by it, so the interval
  // bounds how long that can last.
  const bool reuse = last_full_walk_ && now - *last_full_walk_ < full_walk_interval_ &&
                     std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) { return holders_.contains(w.first); });
  if (!reuse || !extend_known(proc.get(), pids, wanted)) {
    // A quick attempt that gave up has already copied old holders into `wanted`; without clearing
    // them, stale owners would mix with the new ones.
    for (auto& [inode, holders] : wanted) holders.clear();
    for (const std::uint32_t pid : pids) walk_process(proc.get(), pid, wanted);
    // Only a full walk sets the time, so a run of quick looks can't put off the next full one.
    last_full_walk_ = now;
  }

  // Must run before `holders_` is replaced, as it compares the previous holders with the new ones.
  remember_departed(wanted);
  holders_ = std::move(wanted);
  known_pids_ = std::move(pids);
  keep_owner_directories();
  for (Socket& socket : sockets) {
    socket.pids.clear();
    const auto found = holders_.find(socket.inode);
    if (socket.inode == 0 || found == holders_.end()) continue;
    for (const Holder& holder : found->second) {
      // Holders of one inode are grouped by pid, so comparing with the last pid is enough to avoid
      // repeats: descriptors 3 and 5 of process 7 and descriptor 4 of process 9 give 7, 9.
      if (socket.pids.empty() || socket.pids.back() != holder.pid) socket.pids.push_back(holder.pid);
    }
  }
  return {};
}

void OwnerFinder::keep_owner_directories() {
  owners_.clear();
  for (const auto& [inode, holders] : holders_) {
    for (const Holder& holder : holders) owners_.push_back(holder.pid);
  }
  // `keep_only` searches the list by bisection, so it must be sorted, and one process often holds
  // several sockets: 9, 7, 9 becomes 7, 9.
  std::sort(owners_.begin(), owners_.end());
  owners_.erase(std::unique(owners_.begin(), owners_.end()), owners_.end());
  directories_.keep_only(owners_);
}

// Remembers, for each socket that has no holder now, the pids that held it last. They come from
// the previous look, or from `departed_` when the socket had no holder then either. The map is
// built anew, so sockets that are gone or have a holder again drop out of it.
void OwnerFinder::remember_departed(const HolderMap& now) {
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> departed;
  for (const auto& [inode, holders] : now) {
    if (!holders.empty()) continue;
    std::vector<std::uint32_t> last;
    if (const auto before = holders_.find(inode); before != holders_.end() && !before->second.empty()) {
      for (const Holder& holder : before->second) {
        if (std::find(last.begin(), last.end(), holder.pid) == last.end()) last.push_back(holder.pid);
      }
    } else if (const auto kept = departed_.find(inode); kept != departed_.end()) {
      last = std::move(kept->second);
    }
    if (!last.empty()) departed.emplace(inode, std::move(last));
  }
  departed_ = std::move(departed);
}

// Picks the ownerless sockets of which at least one last holder is still exiting. It reads what
// the latest `attach` remembered, so it belongs after that call and on the same sockets. If /proc
// can't be opened the result is empty, and no socket counts as explained.
std::unordered_set<std::uint64_t> OwnerFinder::held_by_exiting(const std::vector<Socket>& sockets) {
  std::unordered_set<std::uint64_t> explained;
  if (departed_.empty()) return explained;
  base::UniqueFd proc{::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!proc.valid()) return explained;
  for (const Socket& socket : sockets) {
    if (!socket.pids.empty() || socket.inode == 0) continue;
    const auto departed = departed_.find(socket.inode);
    if (departed == departed_.end()) continue;
    if (std::any_of(departed->second.begin(), departed->second.end(),
                    [&](std::uint32_t pid) { return process_ending(proc.get(), pid); })) {
      explained.insert(socket.inode);
    }
  }
  return explained;
}

// Every thread of the process is exiting or done; false for a process that is gone altogether
// (its descriptors were closed before it could be reaped) and for one with a thread still running.
bool OwnerFinder::process_ending(int proc, std::uint32_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "%u/task", pid);
  base::UniqueFd tasks{::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!tasks.valid()) return false;
  // Without this flag, a process whose threads all vanished during the listing would count as
  // ending, since none of them was seen running.
  bool any = false;
  bool all_ending = true;
  char text[1024];
  for_each_entry(tasks.get(), descriptor_entries_, [&](std::string_view task) {
    // The visitor can't stop the listing, so once a running thread is found the remaining entries
    // are passed over without opening them.
    if (!all_ending) return;
    std::snprintf(path, sizeof path, "%.*s/stat", static_cast<int>(task.size()), task.data());
    base::UniqueFd stat{::openat(tasks.get(), path, O_RDONLY | O_CLOEXEC)};
    if (!stat.valid()) return;  // a thread reaped meanwhile
    const ssize_t got = ::read(stat.get(), text, sizeof text);
    if (got <= 0) return;
    const auto fields = parse_stat(std::string_view{text, static_cast<std::size_t>(got)});
    if (!fields) return;
    any = true;
    if (!task_ending(*fields)) all_ending = false;
  });
  return any && all_ending;
}

// Whether each descriptor of one process still holds its socket: through the process's kept
// directory when there is one (`kept`, else -1), else through its descriptor directory, opened
// once for several.
bool OwnerFinder::still_held(int proc, int kept, std::span<const Check> checks) {
  char path[64];
  char link[64];
  char expected[40];
  base::UniqueFd descriptors;
  // A single descriptor is reached by its full path in one call; opening the directory pays off
  // only from the second on.
  if (kept < 0 && checks.size() > 1) {
    std::snprintf(path, sizeof path, "%u/fd", checks.front().pid);
    descriptors.reset(::openat(proc, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!descriptors.valid()) return false;
  }
  for (const Check& check : checks) {
    int directory = proc;
    if (kept >= 0) {
      directory = kept;
      std::snprintf(path, sizeof path, "fd/%d", check.fd);
    } else if (descriptors.valid()) {
      directory = descriptors.get();
      std::snprintf(path, sizeof path, "%d", check.fd);
    } else {
      std::snprintf(path, sizeof path, "%u/fd/%d", check.pid, check.fd);
    }
    const int expected_length =
        std::snprintf(expected, sizeof expected, "socket:[%llu]", static_cast<unsigned long long>(check.inode));
    const ssize_t length = ::readlinkat(directory, path, link, sizeof link);
    // `readlinkat` writes no NUL, so the lengths are compared first. This also catches its -1
    // before that could become a huge size for `memcmp`. A descriptor number reused for another
    // socket shows a different inode and fails here as well.
    if (length != expected_length || std::memcmp(link, expected, static_cast<std::size_t>(length)) != 0) return false;
  }
  return true;
}

// Returns false as soon as one remembered descriptor no longer holds its socket, and the caller
// then walks everything. `wanted` is left partly filled in that case.
bool OwnerFinder::extend_known(int proc, const std::vector<std::uint32_t>& pids, HolderMap& wanted) {
  // Every remembered descriptor, by process, each process's checked together (`still_held`).
  checks_.clear();
  for (auto& [inode, holders] : wanted) {
    // `at` would throw for an unknown inode; the caller has checked that each one is in
    // `holders_`.
    const auto& known = holders_.at(inode);
    for (const Holder& holder : known) checks_.push_back(Check{holder.pid, holder.fd, inode});
    holders = known;
  }
  // Sorting by pid brings the checks of one process together, so that each directory is looked up
  // once: pids 7, 7, 9 make one group of two and one of one.
  std::sort(checks_.begin(), checks_.end(), [](const Check& a, const Check& b) { return a.pid < b.pid; });
  for (std::size_t first = 0; first < checks_.size();) {
    std::size_t end = first + 1;
    while (end < checks_.size() && checks_[end].pid == checks_[first].pid) ++end;
    const std::uint32_t pid = checks_[first].pid;
    // The callback runs under the lock of `directories_`, so the descriptor can't be closed while
    // it is in use. `forget` takes the same lock and therefore has to wait until `with` has
    // returned.
    const bool held = directories_.with(pid, [&](const ProcessDirectories::Kept* kept) {
      return still_held(proc, kept ? kept->directory.get() : -1, std::span{checks_}.subspan(first, end - first));
    });
    if (!held) {
      directories_.forget(pid);  // it may be the directory of a process gone since
      return false;
    }
    first = end;
  }
  // Processes started since the last look: they may hold known sockets (inherited or passed).
  std::vector<std::uint32_t> started;
  // Both lists must be sorted: with 3, 5 known and 3, 5, 8 now, only 8 is walked.
  std::set_difference(pids.begin(), pids.end(), known_pids_.begin(), known_pids_.end(), std::back_inserter(started));
  for (const std::uint32_t pid : started) walk_process(proc, pid, wanted);
  for (auto& [inode, holders] : wanted) {
    // New processes were appended at the end, whatever their pid. Sorting restores the grouping by
    // pid that `attach` relies on.
    std::sort(holders.begin(), holders.end(),
              [](const Holder& a, const Holder& b) { return a.pid != b.pid ? a.pid < b.pid : a.fd < b.fd; });
    holders.erase(std::unique(holders.begin(), holders.end(),
                              [](const Holder& a, const Holder& b) { return a.pid == b.pid && a.fd == b.fd; }),
                  holders.end());
  }
  return true;
}

// Adds a holder for each descriptor of the process that refers to a wanted socket. A process whose
// descriptors can't be read adds nothing and raises no error, so its sockets may end up without an
// owner.
void OwnerFinder::walk_process(int proc, std::uint32_t pid, HolderMap& wanted) {
  char path[32];
  char link[64];
  std::snprintf(path, sizeof path, "%u/fd", pid);
  base::UniqueFd descriptors{::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!descriptors.valid()) return;  // refused, or the process is gone
  for_each_entry(descriptors.get(), descriptor_entries_, [&](std::string_view descriptor) {
    // Passing `data()` as a C string works because the view covers a NUL-terminated name in the
    // directory buffer.
    const ssize_t length = ::readlinkat(descriptors.get(), descriptor.data(), link, sizeof link);
    if (length <= 0) return;  // closed meanwhile
    const auto inode = socket_inode(std::string_view{link, static_cast<std::size_t>(length)});
    if (!inode) return;
    const auto found = wanted.find(*inode);
    if (found == wanted.end()) return;
    int fd = 0;
    std::from_chars(descriptor.data(), descriptor.data() + descriptor.size(), fd);
    // The descriptor number is kept with the pid so that the next look can check this one link
    // instead of the whole process.
    found->second.push_back(Holder{pid, fd});
  });
}

std::expected<void, SystemError> attach_owners(std::vector<Socket>& sockets, const std::string& proc_root) {
  // A new finder has no earlier walk to build on, so this always walks every process.
  OwnerFinder finder{proc_root, std::chrono::steady_clock::duration::zero()};
  return finder.attach(sockets);
}

std::expected<std::vector<std::uint32_t>, SystemError> list_process_ids(const std::string& proc_root) {
  base::UniqueFd proc{::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!proc.valid()) return std::unexpected(SystemError::with_message(errno, kListProcessesFailed));
  std::vector<char> entries(32 * 1024);
  std::vector<std::uint32_t> pids;
  const bool listed = for_each_entry(proc.get(), entries, [&](std::string_view name) {
    if (const auto pid = pid_of(name)) pids.push_back(*pid);
  });
  if (!listed) return std::unexpected(SystemError::with_message(errno, kListProcessesFailed));
  // The pids are in the order the directory gave them; a caller that needs them sorted has to do
  // that itself.
  return pids;
}

std::expected<std::vector<Socket>, SystemError> read_socket_table(SocketSource source) {
  auto sockets = read_sockets(source);
  if (!sockets) return sockets;
  if (auto owners = attach_owners(*sockets); !owners) return std::unexpected(owners.error());
  // Runs after the owners are attached, or every socket would look ownerless. The set is empty
  // because the finder used here lived for one look and remembers no departed holders, so the
  // second look alone decides.
  drop_closing(*sockets, {}, source);
  return sockets;
}

}  // namespace kelvane::platform::procfs
