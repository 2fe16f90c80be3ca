// pairlink-bench-native: the native side of the benchmarks. `rtt` makes the
// same NNG calls in the same order as Socket.send (the previous reply's
// message or a new one, copy in, send, receive, copy out, keep or free);
// `recv` is a bare receive
// loop like the subscription's, counting what arrives.
#include "core/nng_message.h"

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what, int code) {
  std::fprintf(stderr, "pairlink-bench-native: %s: %s\n", what, nng_strerror(code));
  std::exit(1);
}

nng_socket openAndDial(const char* url, int recvTimeoutMs) {
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  if (int rv = nng_pair1_open(&socket); rv != 0) die("nng_pair1_open", rv);
  nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, recvTimeoutMs);
  nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, 5000);
  if (int rv = nng_dial(socket, url, nullptr, 0); rv != 0) die("nng_dial", rv);
  return socket;
}

// The times of `count` round trips of `size` bytes, in nanoseconds. `spare`
// is the latest reply, which carries the next request when it has room.
std::vector<long long> timeRoundTrips(nng_socket socket, std::size_t size, int count,
                                      nng_msg*& spare) {
  std::vector<unsigned char> request(size, 0x2a);
  std::vector<unsigned char> reply;
  std::vector<long long> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    nng_msg* message = nullptr;
    if (spare != nullptr && nng_msg_capacity(spare) >= size) {
      message = spare;
      nng_msg_clear(message);
      if (int rv = nng_msg_append(message, request.data(), size); rv != 0) {
        die("nng_msg_append", rv);
      }
    } else {
      if (spare != nullptr) nng_msg_free(spare);
      if (int rv = nng_msg_alloc(&message, size); rv != 0) die("nng_msg_alloc", rv);
      if (size > 0) std::memcpy(nng_msg_body(message), request.data(), size);
    }
    spare = nullptr;
    if (int rv = nng_sendmsg(socket, message, 0); rv != 0) die("nng_sendmsg", rv);
    nng_msg* received = nullptr;
    if (int rv = nng_recvmsg(socket, &received, 0); rv != 0) die("nng_recvmsg", rv);
    reply.assign(static_cast<unsigned char*>(nng_msg_body(received)),
                 static_cast<unsigned char*>(nng_msg_body(received)) + nng_msg_len(received));
    if (nng_msg_capacity(received) <= pairlink::kSpareMessageBytes) {
      spare = received;
    } else {
      nng_msg_free(received);
    }
    times.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count());
  }
  return times;
}

// Prints the time of every round trip in nanoseconds, one number per line.
int roundTrips(const char* url, std::size_t size, int count) {
  const nng_socket socket = openAndDial(url, 5000);
  nng_msg* spare = nullptr;
  for (long long t : timeRoundTrips(socket, size, count, spare)) std::printf("%lld\n", t);
  if (spare != nullptr) nng_msg_free(spare);
  nng_close(socket);
  return 0;
}

// Stays connected and answers each stdin line "SIZE COUNT" with the median
// round trip of that batch in nanoseconds, so a benchmark can interleave
// batches with its own.
int serveBatches(const char* url) {
  const nng_socket socket = openAndDial(url, 10000);
  std::printf("ready\n");
  std::fflush(stdout);
  std::size_t size = 0;
  int count = 0;
  nng_msg* spare = nullptr;
  while (std::scanf("%zu %d", &size, &count) == 2) {
    std::vector<long long> times = timeRoundTrips(socket, size, count, spare);
    std::sort(times.begin(), times.end());
    std::printf("%lld\n", times[times.size() / 2]);
    std::fflush(stdout);
  }
  if (spare != nullptr) nng_msg_free(spare);
  nng_close(socket);
  return 0;
}

// Receives until `count` messages arrived or the peer has been quiet for
// `quietMs`; prints "received N cpu_seconds first_to_last_seconds".
int receiveLoop(const char* url, int count, int quietMs) {
  const nng_socket socket = openAndDial(url, quietMs);
  std::printf("ready\n");
  std::fflush(stdout);
  int received = 0;
  const std::clock_t cpuStart = std::clock();
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;
  while (received < count) {
    nng_msg* message = nullptr;
    const int rv = nng_recvmsg(socket, &message, 0);
    if (rv == NNG_ETIMEDOUT) break;
    if (rv != 0) die("nng_recvmsg", rv);
    std::vector<unsigned char> copy(
        static_cast<unsigned char*>(nng_msg_body(message)),
        static_cast<unsigned char*>(nng_msg_body(message)) + nng_msg_len(message));
    nng_msg_free(message);
    last = std::chrono::steady_clock::now();
    if (received++ == 0) first = last;
  }
  const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  std::printf("received %d %.6f %.6f\n", received, cpu,
              std::chrono::duration<double>(last - first).count());
  nng_close(socket);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "rtt") {
    return roundTrips(argv[2], std::stoul(argv[3]), std::stoi(argv[4]));
  }
  if (argc >= 3 && std::string(argv[1]) == "serve") return serveBatches(argv[2]);
  if (argc >= 5 && std::string(argv[1]) == "recv") {
    return receiveLoop(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  }
  std::fprintf(stderr,
               "usage: pairlink-bench-native rtt URL SIZE COUNT\n"
               "       pairlink-bench-native serve URL   (stdin: SIZE COUNT per batch)\n"
               "       pairlink-bench-native recv URL COUNT QUIET_MS\n");
  return 2;
}
