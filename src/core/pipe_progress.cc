#include "core/pipe_progress.h"

#include "core/socket_fds.h"

// linux/tcp.h has the byte counts of TCP_INFO that glibc's netinet/tcp.h
// lacks; the two cannot be included together.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <utility>

namespace pairlink {

namespace {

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
  return want.s_family == NNG_AF_IPC && namesUnixPath(have, length, want.s_ipc.sa_path);
}

}  // namespace

PipeProgress::PipeProgress(std::span<const nng_pipe> pipes) {
  const std::vector<PipeAddresses> wanted = pipeAddressesOf(pipes);
  if (wanted.empty()) return;

  forEachSocketFd([&](const SocketFd& each) {
    if (each.remoteLength == 0) return;
    for (const PipeAddresses& pipe : wanted) {
      if (sameConnection(pipe, each)) {
        tcp_.push_back({each.number, tcpBytesReceived(each.fd)});
        return;
      }
      // One side of a Unix-domain connection is named by the path; every
      // connection accepted on it shares that name, so each one counts.
      if (sameUnixPath(pipe.local, each.local, each.localLength) ||
          sameUnixPath(pipe.remote, each.remote, each.remoteLength)) {
        unixDomain_.push_back({each.number, bytesWaiting(each.fd)});
        return;
      }
    }
  });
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
