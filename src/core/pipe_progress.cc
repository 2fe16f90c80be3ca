#include "core/pipe_progress.h"

// linux/tcp.h has the byte counts of TCP_INFO that glibc's netinet/tcp.h
// lacks; the two cannot be included together.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace pairlink {

namespace {

struct PipeAddresses {
  nng_sockaddr local{};
  nng_sockaddr remote{};
};

bool sameInet(const nng_sockaddr& want, const sockaddr_storage& have) {
  if (want.s_family == NNG_AF_INET && have.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(have);
    return want.s_in.sa_port == in.sin_port && want.s_in.sa_addr == in.sin_addr.s_addr;
  }
  if (want.s_family == NNG_AF_INET6 && have.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(have);
    return want.s_in6.sa_port == in6.sin6_port &&
           std::memcmp(want.s_in6.sa_addr, &in6.sin6_addr, sizeof in6.sin6_addr) == 0;
  }
  return false;
}

std::uint64_t tcpBytesReceived(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_bytes_received;
}

std::uint64_t bytesWaiting(int fd) {
  int waiting = 0;
  return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<std::uint64_t>(waiting)
                                                           : 0;
}

bool sameUnixPath(const nng_sockaddr& want, const sockaddr_storage& have, socklen_t length) {
  if (want.s_family != NNG_AF_IPC || have.ss_family != AF_UNIX || want.s_ipc.sa_path[0] == '\0') {
    return false;
  }
  const auto& un = reinterpret_cast<const sockaddr_un&>(have);
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  if (length <= offset) return false;
  return std::strncmp(want.s_ipc.sa_path, un.sun_path, length - offset) == 0;
}

}  // namespace

PipeProgress::PipeProgress(std::span<const nng_pipe> pipes) {
  std::vector<PipeAddresses> wanted;
  for (const nng_pipe pipe : pipes) {
    PipeAddresses addresses;
    if (nng_pipe_get_addr(pipe, NNG_OPT_LOCADDR, &addresses.local) != 0) continue;
    if (nng_pipe_get_addr(pipe, NNG_OPT_REMADDR, &addresses.remote) != 0) continue;
    wanted.push_back(addresses);
  }
  if (wanted.empty()) return;

  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat status {};
    if (fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remoteLength) !=
            0) {
      continue;
    }
    for (const PipeAddresses& each : wanted) {
      if (sameInet(each.local, local) && sameInet(each.remote, remote)) {
        tcp_.push_back({static_cast<int>(fd), tcpBytesReceived(static_cast<int>(fd))});
        break;
      }
      // One side of a Unix-domain connection is named by the path; every
      // connection accepted on it shares that name, so each one counts.
      if (sameUnixPath(each.local, local, localLength) ||
          sameUnixPath(each.remote, remote, remoteLength)) {
        unixDomain_.push_back({static_cast<int>(fd), bytesWaiting(static_cast<int>(fd))});
        break;
      }
    }
  }
  closedir(dir);
}

void PipeProgress::sample() {
  for (Watched& each : tcp_) {
    const std::uint64_t now = tcpBytesReceived(each.fd);
    if (now != each.received) moved_ = true;
    each.received = now;
  }
  // Bytes that wait unread and do not change belong to a connection that
  // is not reading (another peer of the same ipc path, parked): only a
  // change shows a message on its way.
  for (Watched& each : unixDomain_) {
    const std::uint64_t now = bytesWaiting(each.fd);
    if (now != each.received) moved_ = true;
    each.received = now;
  }
}

bool PipeProgress::moved() {
  sample();
  return std::exchange(moved_, false);
}

}  // namespace pairlink
