/*
 * Detects incoming traffic by comparing byte counters between calls, without touching the data
 * itself. The constructor turns the pipes into address pairs, looks for sockets with the same
 * pairs under /proc/self/fd and stores a starting count for each match. From then on moved() reads
 * the counts again and leaves them as the baseline for its next call, so the answer depends on
 * when it was last called.
 */
#include "socket/pipe_progress.h"

// linux/tcp.h has the byte counts of TCP_INFO that glibc's netinet/tcp.h
// lacks; the two cannot be included together.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pairlink {

namespace {

// Both ends are needed: connections accepted by one listener share the local address and port, and
// only the remote end tells them apart.
struct PipeAddresses {
  nng_sockaddr local{};
  nng_sockaddr remote{};
};

// Values are compared raw because NNG and the kernel both keep ports and addresses in network byte
// order.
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
  // Zeroed first, so a kernel that fills in a shorter structure leaves the count at 0.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_bytes_received;
}

// The bytes this process has read from descriptors so far.
std::uint64_t processBytesRead() {
  std::FILE* file = std::fopen("/proc/self/io", "r");
  if (file == nullptr) return 0;
  unsigned long long bytes = 0;
  char line[128];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "rchar: %llu", &bytes) == 1) break;
  }
  std::fclose(file);
  return bytes;
}

}  // namespace

PipeProgress::PipeProgress(std::span<const nng_pipe> pipes) {
  std::vector<PipeAddresses> wanted;
  for (const nng_pipe pipe : pipes) {
    PipeAddresses addresses;
    if (nng_pipe_get_addr(pipe, NNG_OPT_LOCADDR, &addresses.local) != 0) continue;
    if (nng_pipe_get_addr(pipe, NNG_OPT_REMADDR, &addresses.remote) != 0) continue;
    if (addresses.local.s_family == NNG_AF_IPC || addresses.remote.s_family == NNG_AF_IPC) {
      unixDomain_ = true;
      continue;
    }
    // Addresses of other families get here too, but sameInet() matches none of them, so they add
    // nothing to tcp_.
    wanted.push_back(addresses);
  }
  if (unixDomain_) processRead_ = processBytesRead();
  if (wanted.empty()) return;

  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", where strtol consumes nothing, and the descriptor this walk itself has
    // open.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat status {};
    if (fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    // A listening socket has no peer, so getpeername() fails and it is passed over.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remoteLength) !=
            0) {
      continue;
    }
    for (const PipeAddresses& each : wanted) {
      if (sameInet(each.local, local) && sameInet(each.remote, remote)) {
        // Only the number is kept; NNG still owns the descriptor.
        tcp_.push_back({static_cast<int>(fd), tcpBytesReceived(static_cast<int>(fd))});
        break;
      }
    }
  }
  closedir(dir);
}

bool PipeProgress::moved() {
  bool moved = false;
  // No early return: each baseline has to advance. With 100 stored and 160 read the answer is
  // true, and a next reading of 160 gives false.
  for (Watched& each : tcp_) {
    const std::uint64_t now = tcpBytesReceived(each.fd);
    if (now != each.received) moved = true;
    each.received = now;
  }
  if (unixDomain_) {
    const std::uint64_t now = processBytesRead();
    if (now != processRead_) moved = true;
    processRead_ = now;
  }
  return moved;
}

}  // namespace pairlink
