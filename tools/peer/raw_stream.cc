// The peer's `stream` mode: a pair1 sender that speaks the SP wire format
// over plain sockets, so a stream meant to outlive hundreds of receivers
// that close under it costs and risks nothing of NNG's on the sending side.
#include "raw_stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint16_t kPair1 = 0x11;

struct Endpoint {
  bool ipc = false;
  std::string path;  // ipc
  std::string host;  // tcp
  std::string port;  // tcp
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pairlink-peer: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

Endpoint parse(const std::string& url) {
  Endpoint endpoint;
  if (url.rfind("ipc://", 0) == 0) {
    endpoint.ipc = true;
    endpoint.path = url.substr(6);
    return endpoint;
  }
  if (url.rfind("tcp://", 0) == 0) {
    const std::string rest = url.substr(6);
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
      endpoint.host = rest.substr(0, colon);
      endpoint.port = rest.substr(colon + 1);
      return endpoint;
    }
  }
  std::fprintf(stderr, "pairlink-peer: stream mode serves ipc:// and tcp:// only\n");
  std::exit(2);
}

// Listens and returns the URL as bound (a TCP port 0 replaced by the real one).
int listenOn(const Endpoint& endpoint, std::string& bound) {
  if (endpoint.ipc) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (endpoint.path.size() >= sizeof(address.sun_path)) fail("ipc path too long");
    std::memcpy(address.sun_path, endpoint.path.c_str(), endpoint.path.size() + 1);
    unlink(endpoint.path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fail("bind");
    if (listen(fd, 64) != 0) fail("listen");
    bound = "ipc://" + endpoint.path;
    return fd;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found) != 0) {
    fail("getaddrinfo");
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) fail("bind");
  freeaddrinfo(found);
  if (listen(fd, 64) != 0) fail("listen");
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  bound = "tcp://" + endpoint.host + ":" + std::to_string(ntohs(address.sin_port));
  return fd;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool readAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// One framed pair1 message: the transport's length prefix (IPC adds a
// message-type byte), the hop count a pair1 sender puts in its header, the body.
std::vector<std::uint8_t> frame(bool ipc, std::size_t size) {
  std::vector<std::uint8_t> out;
  if (ipc) out.push_back(1);
  const std::uint64_t length = 4 + size;
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  for (std::uint8_t byte : {0, 0, 0, 1}) out.push_back(byte);
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

void serveConnection(int fd, bool ipc, std::size_t size, long gapUs,
                     void (*say)(const std::string&)) {
  const std::uint8_t hello[8] = {0, 'S', 'P', 0, kPair1 >> 8, kPair1 & 0xff, 0, 0};
  std::uint8_t theirs[8] = {};
  if (!writeAll(fd, hello, sizeof(hello)) || !readAll(fd, theirs, sizeof(theirs))) {
    close(fd);
    return;
  }
  say("connected");
  // Whatever the receiver sends is read and dropped, so it never blocks.
  std::thread reader([fd] {
    std::uint8_t sink[4096];
    while (recv(fd, sink, sizeof(sink), 0) > 0) {
    }
  });
  const std::vector<std::uint8_t> one = frame(ipc, size);
  std::vector<std::uint8_t> batch;
  const int copies = gapUs > 0 ? 1 : 64;
  for (int i = 0; i < copies; ++i) batch.insert(batch.end(), one.begin(), one.end());
  while (writeAll(fd, batch.data(), batch.size())) {
    if (gapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
  }
  // Shutting the socket down ends the reader's recv before fd is closed.
  shutdown(fd, SHUT_RDWR);
  reader.join();
  close(fd);
  say("disconnected");
}

}  // namespace

void runRawStream(const std::string& url, std::size_t size, long gapUs,
                  void (*say)(const std::string&)) {
  const Endpoint endpoint = parse(url);
  std::string bound;
  const int listener = listenOn(endpoint, bound);
  say("listening " + bound);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      fail("accept");
    }
    if (!endpoint.ipc) {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    std::thread(serveConnection, fd, endpoint.ipc, size, gapUs, say).detach();
  }
}
