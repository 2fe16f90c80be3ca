// pairlink-bench-stream: the native ends of the streaming benchmark.
//   send dial|listen URL COUNT SIZE  once a peer is there, sends COUNT
//                                    messages back to back (burst bodies)
//   recv dial|listen URL COUNT       receives COUNT messages, checking order
//                                    and every byte
// Prints "ready URL" when it listens or dials, then "sent N SECONDS" or
// "received N SECONDS BAD" (SECONDS from the first message to the last;
// BAD counts messages out of order or corrupted). A receiver that hears
// nothing for 3 s reports what it has.
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex peerLock;
std::condition_variable peerArrived;
bool peerThere = false;

[[noreturn]] void die(const char* what, int code) {
  std::fprintf(stderr, "pairlink-bench-stream: %s: %s\n", what, nng_strerror(code));
  std::exit(1);
}

void onAttached(nng_pipe, nng_pipe_ev, void*) {
  {
    const std::lock_guard guard(peerLock);
    peerThere = true;
  }
  peerArrived.notify_all();
}

// Message `seq` of a stream, as the peer tool's burst makes it.
void fillBody(std::vector<unsigned char>& body, std::uint32_t seq) {
  for (std::size_t j = 0; j < body.size(); ++j) {
    body[j] = j < 4 ? static_cast<unsigned char>(seq >> (8 * j))
                    : static_cast<unsigned char>((seq + j) & 0xff);
  }
}

std::string open(nng_socket& socket, const std::string& how, const std::string& url) {
  if (int rv = nng_pair1_open(&socket); rv != 0) die("nng_pair1_open", rv);
  nng_pipe_notify(socket, NNG_PIPE_EV_ADD_POST, onAttached, nullptr);
  if (how == "dial") {
    if (int rv = nng_dial(socket, url.c_str(), nullptr, NNG_FLAG_NONBLOCK); rv != 0) {
      die("nng_dial", rv);
    }
    return url;
  }
  nng_listener listener = NNG_LISTENER_INITIALIZER;
  if (int rv = nng_listen(socket, url.c_str(), &listener, 0); rv != 0) die("nng_listen", rv);
  char* bound = nullptr;
  if (nng_listener_get_string(listener, NNG_OPT_URL, &bound) != 0) return url;
  std::string result = bound;
  nng_strfree(bound);
  return result;
}

int sendStream(nng_socket socket, std::uint32_t count, std::size_t size) {
  {
    std::unique_lock guard(peerLock);
    peerArrived.wait(guard, [] { return peerThere; });
  }
  std::vector<unsigned char> body(size);
  const auto start = Clock::now();
  for (std::uint32_t seq = 0; seq < count; ++seq) {
    fillBody(body, seq);
    nng_msg* message = nullptr;
    if (int rv = nng_msg_alloc(&message, size); rv != 0) die("nng_msg_alloc", rv);
    std::memcpy(nng_msg_body(message), body.data(), size);
    if (int rv = nng_sendmsg(socket, message, 0); rv != 0) die("nng_sendmsg", rv);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent %u %.6f\n", count, seconds);
  std::fflush(stdout);
  return 0;
}

int receiveStream(nng_socket socket, std::uint32_t count) {
  nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, 3000);
  std::vector<unsigned char> expected;
  std::uint32_t received = 0;
  std::uint32_t bad = 0;
  Clock::time_point first;
  Clock::time_point last;
  while (received < count) {
    nng_msg* message = nullptr;
    const int rv = nng_recvmsg(socket, &message, 0);
    if (rv == NNG_ETIMEDOUT) break;
    if (rv != 0) die("nng_recvmsg", rv);
    last = Clock::now();
    if (received == 0) first = last;
    expected.resize(nng_msg_len(message));
    fillBody(expected, received);
    if (std::memcmp(nng_msg_body(message), expected.data(), expected.size()) != 0) ++bad;
    nng_msg_free(message);
    ++received;
  }
  const double seconds = received > 1 ? std::chrono::duration<double>(last - first).count() : 0;
  std::printf("received %u %.6f %u\n", received, seconds, bad);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 5 || (mode != "send" && mode != "recv") || (mode == "send" && argc < 6)) {
    std::fputs(
        "usage: pairlink-bench-stream send dial|listen URL COUNT SIZE\n"
        "       pairlink-bench-stream recv dial|listen URL COUNT\n",
        stderr);
    return 2;
  }
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  std::printf("ready %s\n", open(socket, argv[2], argv[3]).c_str());
  std::fflush(stdout);
  const auto count = static_cast<std::uint32_t>(std::stoul(argv[4]));
  const int status = mode == "send" ? sendStream(socket, count, std::stoul(argv[5]))
                                    : receiveStream(socket, count);
  nng_close(socket);
  return status;
}
