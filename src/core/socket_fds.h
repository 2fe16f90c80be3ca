// The socket descriptors of this process with their two addresses, and how
// they compare with the addresses NNG reports for its pipes. NNG does not
// hand out the descriptors of its connections: the close and the settling
// wait find them this way.
#pragma once

#include <nng/nng.h>

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pairlink {

struct SocketFd {
  int number = -1;  // the descriptor as the process knows it
  int fd = -1;      // a duplicate of it, open while `each` runs
  unsigned long inode = 0;
  bool stream = false;     // SOCK_STREAM
  bool listening = false;  // SO_ACCEPTCONN
  sockaddr_storage local{};
  socklen_t localLength = 0;
  sockaddr_storage remote{};
  socklen_t remoteLength = 0;  // 0: not connected (a listening socket)
};

// Calls `each` for every socket descriptor of this process, as it is now.
// It looks through a duplicate, so a number that NNG closes and another
// thread reuses meanwhile is never mistaken for the socket it was.
void forEachSocketFd(const std::function<void(const SocketFd&)>& each);

// The two ends of a pipe, as NNG reports them.
struct PipeAddresses {
  nng_sockaddr local{};
  nng_sockaddr remote{};
};

// The addresses of each of `pipes` that NNG reports both ends of.
std::vector<PipeAddresses> pipeAddressesOf(std::span<const nng_pipe> pipes);

// Whether `each` is the connection of a pipe with these (IPv4 or IPv6) ends.
bool sameConnection(const PipeAddresses& pipe, const SocketFd& each);

struct InetText {
  std::string address;  // as inet_ntop writes it
  std::uint16_t port = 0;
};

// An IPv4 or IPv6 address of NNG's as text and port; none for any other.
std::optional<InetText> inetText(const nng_sockaddr& address);

// The same IPv4 or IPv6 address and port.
bool sameInet(const nng_sockaddr& want, const sockaddr_storage& have);

// The port of an IPv4 or IPv6 address, in host order; 0 for anything else.
std::uint16_t inetPort(const sockaddr_storage& address);

// A Unix-domain address that names `path` (not an unnamed one).
bool namesUnixPath(const sockaddr_storage& address, socklen_t length, const char* path);

// A Unix-domain address with no name: the side that connected.
bool isUnnamedUnix(const sockaddr_storage& address, socklen_t length);

}  // namespace pairlink
