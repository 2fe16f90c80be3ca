/*
 * Walks the process's own descriptor table to find its sockets, and compares their addresses with
 * those NNG gives for its pipes. forEachSocketFd fills one SocketFd at a time and hands it to the
 * callback; the address helpers then tell whether such a socket matches a pipe's ends or a Unix
 * path. Nothing is kept between calls, so a walk shows the descriptors only as they were while it
 * ran.
 */
#include "core/socket_fds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace pairlink {

void forEachSocketFd(const std::function<void(const SocketFd&)>& each) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    // The entries "." and ".." hold no number, and the directory stream's own descriptor is listed
    // as well; all three are skipped.
    if (end == entry->d_name || *end != '\0' || number == dirfd(dir)) continue;
    SocketFd found;
    found.number = static_cast<int>(number);
    found.fd = fcntl(found.number, F_DUPFD_CLOEXEC, 0);
    if (found.fd < 0) continue;
    struct stat status {};
    int type = 0;
    int accepting = 0;
    socklen_t length = sizeof type;
    found.localLength = sizeof found.local;
    if (fstat(found.fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
        getsockopt(found.fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
        getsockname(found.fd, reinterpret_cast<sockaddr*>(&found.local), &found.localLength) == 0) {
      found.inode = static_cast<unsigned long>(status.st_ino);
      found.stream = type == SOCK_STREAM;
      length = sizeof accepting;
      found.listening =
          getsockopt(found.fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting;
      found.remoteLength = sizeof found.remote;
      if (getpeername(found.fd, reinterpret_cast<sockaddr*>(&found.remote), &found.remoteLength) !=
          0) {
        // A failed getpeername leaves the buffer's full size here, so it is cleared to mark a
        // socket without a peer.
        found.remoteLength = 0;
      }
      each(found);
    }
    // Ends the duplicate only, so the callback must not keep `fd` past its return.
    close(found.fd);
  }
  closedir(dir);
}

std::vector<PipeAddresses> pipeAddressesOf(std::span<const nng_pipe> pipes) {
  std::vector<PipeAddresses> found;
  for (const nng_pipe pipe : pipes) {
    PipeAddresses addresses;
    if (nng_pipe_get_addr(pipe, NNG_OPT_LOCADDR, &addresses.local) == 0 &&
        nng_pipe_get_addr(pipe, NNG_OPT_REMADDR, &addresses.remote) == 0) {
      found.push_back(addresses);
    }
  }
  return found;
}

// Each end must match its own side. When both ends of a connection live in this process, one
// socket goes from port 5000 to 40000 and the other from 40000 to 5000, so the order tells them
// apart.
bool sameConnection(const PipeAddresses& pipe, const SocketFd& each) {
  return sameInet(pipe.local, each.local) && sameInet(pipe.remote, each.remote);
}

std::optional<InetText> inetText(const nng_sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.s_family == NNG_AF_INET &&
      inet_ntop(AF_INET, &address.s_in.sa_addr, text, sizeof text) != nullptr) {
    return InetText{text, ntohs(address.s_in.sa_port)};
  }
  if (address.s_family == NNG_AF_INET6 &&
      inet_ntop(AF_INET6, address.s_in6.sa_addr, text, sizeof text) != nullptr) {
    return InetText{text, ntohs(address.s_in6.sa_port)};
  }
  return std::nullopt;
}

bool sameInet(const nng_sockaddr& want, const sockaddr_storage& have) {
  if (want.s_family == NNG_AF_INET && have.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(have);
    // Both sides hold port and address in network byte order, so they compare without conversion.
    return want.s_in.sa_port == in.sin_port && want.s_in.sa_addr == in.sin_addr.s_addr;
  }
  if (want.s_family == NNG_AF_INET6 && have.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(have);
    return want.s_in6.sa_port == in6.sin6_port &&
           std::memcmp(want.s_in6.sa_addr, &in6.sin6_addr, sizeof in6.sin6_addr) == 0;
  }
  return false;
}

std::uint16_t inetPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

bool namesUnixPath(const sockaddr_storage& address, socklen_t length, const char* path) {
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  if (address.ss_family != AF_UNIX || path[0] == '\0' || length <= offset) return false;
  const auto& un = reinterpret_cast<const sockaddr_un&>(address);
  // The length bounds the search because sun_path may lack a terminating NUL. For "/tmp/a" bound
  // with its NUL, seven bytes are searched and six count as the name. An abstract name starts with
  // NUL, so it counts as zero long and cannot equal the non-empty path.
  const std::size_t named = strnlen(un.sun_path, length - offset);
  return named == std::strlen(path) && std::memcmp(path, un.sun_path, named) == 0;
}

bool isUnnamedUnix(const sockaddr_storage& address, socklen_t length) {
  return address.ss_family == AF_UNIX && length <= offsetof(sockaddr_un, sun_path);
}

}  // namespace pairlink
