// What a socket's close ends at the kernel before nng_close, for its
// WebSocket endpoints: NNG 1.5.2 cannot close those while a handshake is
// under way. Its ws_listener_close holds the listener's lock while it waits
// for the HTTP connections to go, and a connection whose upgrade request
// has just been read waits for that lock in ws_handler: neither ever ends,
// and NNG's reaper with them. Likewise a dialer's handshake (NNG redials a
// lost link on its own) that the close interrupts between two steps stays
// pending, and the reaper waits for it in ws_dialer_free.
//
// So the close first shuts down the listening socket (a refused client
// tries again later), then every connection of the endpoints that is not
// (yet) a pipe, in both directions: a handshake under way fails at its next
// read or write and ends by its error path, with nothing left for the close
// to interrupt. The pipes themselves are left to nng_close and the settling
// wait before it.
//
// Only connections that are certainly this socket's are cut: an accepted
// one by the port its listener bound, unless another socket of this process
// listens on that port (NNG shares one HTTP server among them); one it
// dialed by the address it dials (a numeric or localhost host and its
// port), only while no other socket of the process dials that address. The
// ipc and tcp transports are left alone: interrupted there, NNG 1.5.2 loses
// track of connections in their handshake and keeps their descriptors.
#pragma once

#include <nng/nng.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pairlink {

struct UrlHost {
  std::string host;  // a bracketed IPv6 host without its brackets
  unsigned port = 0;
};

// The host and port of "scheme://host:port/...". None for a URL without a
// port, with an unbracketed IPv6 host or a port past 65535.
std::optional<UrlHost> hostAndPort(std::string_view url);

// The addresses `host` stands for without resolving anything, with `port`:
// a numeric IPv4 or IPv6 address, or localhost (both loopbacks); none for
// any other name.
std::vector<nng_sockaddr> numericAddresses(const std::string& host, unsigned port);

class ConnectionCut {
 public:
  ConnectionCut() = default;
  ~ConnectionCut();
  ConnectionCut(const ConnectionCut&) = delete;
  ConnectionCut& operator=(const ConnectionCut&) = delete;

  // A dialer of `url` was created; any thread. Only WebSocket URLs
  // (isWebSocketUrl) are noted; hosts given by name other than localhost are not resolved
  // here, so those dialers are not cut. A dialer whose first attempt failed
  // stays noted: NNG 1.5.2 can keep that attempt's connection (a TLS
  // handshake timed out on a silent server) until the socket's close.
  void noteDialing(std::string_view url);
  // A listener of `url` started, on `boundPort`; any thread. Only WebSocket
  // URLs with a numeric, localhost or wildcard host are noted.
  void noteListening(std::string_view url, int boundPort);

  // What a cut found: the descriptors it shut down, each with the inode
  // that tells it from a later one of the same number.
  struct Cut {
    int fd = -1;
    unsigned long inode = 0;
  };

  // Shuts down the listening sockets of the endpoints noted, and their
  // connections that are none of `pipes`: handshakes.
  std::vector<Cut> cut(std::span<const nng_pipe> pipes);

  // Whether NNG has closed the descriptor of `cut` since.
  static bool gone(const Cut& cut);

  // Gives back what this socket noted, so another socket may cut them;
  // called once its NNG socket is closed (and by the destructor).
  void forget();

 private:
  struct Dialed {
    std::vector<nng_sockaddr> addresses;  // the host's, with the port
  };
  struct Listening {
    std::uint16_t port = 0;
    bool wildcard = false;                // every address of the host
    std::vector<nng_sockaddr> addresses;  // otherwise the one it bound
  };

  std::mutex lock_;
  std::vector<Listening> listening_;
  std::vector<Dialed> dialed_;
};

}  // namespace pairlink
