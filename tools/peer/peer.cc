// pairlink-peer: a small pair1 listener to talk to from scripts, tests, the
// demo and benchmarks. It prints one line when it listens, so callers wait on
// that line instead of sleeping.
#include "core/bound_url.h"
#include "raw_stream.h"

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs one pair1 socket in the mode named on the command line and reports progress as lines on
// stdout. main strips the flags, checks the mode's argument count, opens the socket, registers the
// pipe callbacks and only then dials or listens. Control then passes to a mode loop; burst and
// fill send first and afterwards hand the socket to the echo or silent loop. The pipe callbacks
// run on NNG's threads and set a shared connected flag, which burst and fill wait on. Stream mode
// branches off to plain sockets before an NNG socket is opened.
constexpr const char* kUsage =
    "usage: pairlink-peer [--dial] [--cert FILE] URL MODE [ARGS]\n"
    "  --dial               dial URL (redialing until it answers) instead of listening\n"
    "  --cert FILE          listen over TLS (wss://, tls+tcp://) with the certificate and\n"
    "                       unencrypted key in FILE, PEM, one after the other\n"
    "modes:\n"
    "  echo                 answer every message with its own body\n"
    "  silent               receive and never answer\n"
    "  late MS              answer every message after MS milliseconds\n"
    "  burst N SIZE GAP_US  once a peer is there, send N messages of SIZE bytes,\n"
    "                       GAP_US microseconds apart (0: back to back), then echo\n"
    "  fill SIZE MS         once a peer is there, send messages of SIZE bytes (as burst\n"
    "                       makes them) until one is not taken within MS milliseconds,\n"
    "                       print 'filled N' with the N taken, then receive silently\n"
    "  drop                 close after the first message\n"
    "  crash                kill itself (SIGKILL) after the first message, unanswered\n"
    "  script               read commands from stdin: 'send HEX', 'burst N SIZE GAP_US',\n"
    "                       'quit'; print 'recv HEX' for each message received\n"
    "  service              a command-and-event service: 'ping TEXT' answers 'pong TEXT',\n"
    "                       'subscribe N' answers 'subscribed N' and then pushes 'tick 0'..\n"
    "                       'tick N-1', 1 ms apart, while it goes on taking commands;\n"
    "                       'bye' answers 'bye' once every tick is out, then exits\n"
    "  stream SIZE GAP_US   send every peer SIZE-byte messages, GAP_US microseconds apart\n"
    "                       (0: as fast as it takes them), until it goes away; ipc and\n"
    "                       tcp only, written on plain sockets rather than NNG\n"
    "lines printed: 'listening URL' (or 'dialing URL'), 'connected', 'disconnected', 'sent', "
    "'replied' (late),\n"
    "'burst-done N SECONDS', 'filled N', 'dropped'\n";

// Guards peerConnected, which NNG's callback threads write and waitForPeer reads.
std::mutex connectedLock;
std::condition_variable connectedChanged;
bool peerConnected = false;

// Called from several threads. The newline is joined on first so that a line goes out in a single
// fputs call and cannot be split by another thread's line. The flush matters when stdout is a
// pipe: it is then block-buffered, and a caller waiting for the line would not see it.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// For NNG error codes only, since the text comes from nng_strerror. Exits with 1, while usage
// errors in main return 2.
[[noreturn]] void die(const char* what, int code) {
  std::fprintf(stderr, "pairlink-peer: %s: %s\n", what, nng_strerror(code));
  std::exit(1);
}

// Registered for ADD_POST and REM_POST only, so an event that is not ADD_POST means the peer has
// gone. The lock is released before waking waiters and printing, so neither holds up a thread that
// needs the flag.
void onPipeEvent(nng_pipe, nng_pipe_ev event, void*) {
  {
    const std::lock_guard guard(connectedLock);
    peerConnected = event == NNG_PIPE_EV_ADD_POST;
  }
  connectedChanged.notify_all();
  say(event == NNG_PIPE_EV_ADD_POST ? "connected" : "disconnected");
}

void waitForPeer() {
  std::unique_lock guard(connectedLock);
  // The predicate returns at once if a peer is already there and absorbs spurious wakeups. It
  // tests the present state: a peer that left again before this thread woke leaves it waiting for
  // the next.
  connectedChanged.wait(guard, [] { return peerConnected; });
}

// The URL as bound: a TCP or WebSocket port 0 is replaced by the real port.
// The URL a client dials, made the way the non-blocking Socket's listen()
// reports it.
std::string boundUrl(const std::string& url, nng_listener listener) {
  int port = 0;
  // A listener that has no TCP port to report, such as an ipc one, keeps its URL unchanged.
  if (nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port) != 0) return url;
  return pairlink::dialableUrl(url, port);
}

void sendBytes(nng_socket socket, const void* data, std::size_t size) {
  nng_msg* message = nullptr;
  if (int rv = nng_msg_alloc(&message, size); rv != 0) die("nng_msg_alloc", rv);
  // An empty vector may hand over a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (size > 0) std::memcpy(nng_msg_body(message), data, size);
  // A successful send passes ownership of the message to NNG; after a failed one it still belongs
  // to the caller and must be freed here.
  if (int rv = nng_sendmsg(socket, message, 0); rv != 0) {
    nng_msg_free(message);
    die("nng_sendmsg", rv);
  }
}

// Message `seq` of a burst: the sequence number (little endian) in the first
// four bytes, then a pattern that depends on it, so receivers can check
// every byte.
std::vector<std::uint8_t> burstBody(std::uint32_t seq, std::size_t size) {
  std::vector<std::uint8_t> body(size);
  for (std::size_t j = 0; j < size; ++j) {
    // For example, seq 258 with size 6 gives 02 01 00 00 and then 06 07, since (258 + 4) & 0xff is
    // 6. A size below 4 simply cuts the sequence number short.
    body[j] = j < 4 ? static_cast<std::uint8_t>(seq >> (8 * j))
                    : static_cast<std::uint8_t>((seq + j) & 0xff);
  }
  return body;
}

void burst(nng_socket socket, std::uint32_t count, std::size_t size, long gapUs) {
  waitForPeer();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (std::uint32_t seq = 0; seq < count; ++seq) {
    if (gapUs > 0) {
      // Due times count from the start, not from the previous send, so one late message does not
      // shift the rest. With a gap of 1000, message 3 is due 3000 microseconds after the start:
      // the thread sleeps until 2900 and spins for the last 100, because a sleep may overrun. When
      // 200 microseconds or less remain it only spins.
      const auto due = start + std::chrono::microseconds(gapUs) * seq;
      if (due - Clock::now() > std::chrono::microseconds(200)) {
        std::this_thread::sleep_until(due - std::chrono::microseconds(100));
      }
      while (Clock::now() < due) {
      }
    }
    const auto body = burstBody(seq, size);
    sendBytes(socket, body.data(), body.size());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::ostringstream line;
  line << "burst-done " << count << " " << seconds;
  say(line.str());
}

// How many messages a receiver that stops reading lets through: each send
// has `timeoutMs` to be taken, and the first that is not ends the fill (it
// is never sent).
void fill(nng_socket socket, std::size_t size, int timeoutMs) {
  waitForPeer();
  // Set after the wait for a peer, so the timeout measures a peer that is not taking messages. It
  // stays set on the socket, but the silent loop that follows sends nothing.
  nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, timeoutMs);
  std::uint32_t taken = 0;
  for (;; ++taken) {
    const auto body = burstBody(taken, size);
    nng_msg* message = nullptr;
    if (int rv = nng_msg_alloc(&message, size); rv != 0) die("nng_msg_alloc", rv);
    if (size > 0) std::memcpy(nng_msg_body(message), body.data(), size);
    const int rv = nng_sendmsg(socket, message, 0);
    // The continue runs ++taken, so only accepted messages count: if sends 0, 1 and 2 succeed and
    // the next times out, the result is 3.
    if (rv == 0) continue;
    nng_msg_free(message);
    if (rv != NNG_ETIMEDOUT) die("nng_sendmsg", rv);
    break;
  }
  say("filled " + std::to_string(taken));
}

// Loops until the socket is closed; other receive errors are retried. Besides the modes it tests
// by name, it serves plain echo, which is also where burst ends up.
void serve(nng_socket socket, const std::string& mode, int delayMs) {
  for (;;) {
    nng_msg* message = nullptr;
    const int rv = nng_recvmsg(socket, &message, 0);
    if (rv == NNG_ECLOSED) return;
    if (rv != 0) continue;
    if (mode == "silent") {
      nng_msg_free(message);
      continue;
    }
    if (mode == "crash") {
      say("crashing");
      // SIGKILL cannot be caught, so no destructor or NNG shutdown runs and the peer sees the
      // connection break. The line above is already flushed by then.
      std::raise(SIGKILL);
    }
    if (mode == "drop") {
      nng_msg_free(message);
      nng_close(socket);
      say("dropped");
      std::exit(0);
    }
    // The delay holds up this one loop, so delays add up: with 100 ms, two messages arriving
    // together are answered after about 100 and 200 ms.
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // The received message itself is sent back, so the body needs no copy. It is freed here only
    // if the send fails.
    if (nng_sendmsg(socket, message, 0) != 0) {
      nng_msg_free(message);
    } else if (mode == "late") {
      say("replied");
    }
  }
}

void sendText(nng_socket socket, const std::string& text) {
  sendBytes(socket, text.data(), text.size());
}

// Commands and events on one link: replies come from this loop, events
// from a thread of their own, interleaved as they happen.
void runService(nng_socket socket) {
  std::vector<std::thread> pushers;
  for (;;) {
    nng_msg* message = nullptr;
    const int rv = nng_recvmsg(socket, &message, 0);
    if (rv == NNG_ECLOSED) break;
    if (rv != 0) continue;
    // Copied with its explicit length, because the body has no terminating null, and before the
    // message is freed.
    const std::string command(static_cast<const char*>(nng_msg_body(message)),
                              nng_msg_len(message));
    nng_msg_free(message);
    if (command.rfind("ping ", 0) == 0) {
      sendText(socket, "pong " + command.substr(5));
    } else if (command.rfind("subscribe ", 0) == 0) {
      // Skips the 10 characters of "subscribe ". Text that is not a number gives 0, hence
      // "subscribed 0" and no ticks.
      const long count = std::atol(command.c_str() + 10);
      // Sent before the pusher thread exists, so the confirmation is handed to NNG ahead of tick
      // 0.
      sendText(socket, "subscribed " + std::to_string(count));
      // Socket and count are captured by value, since the thread outlives this pass of the loop.
      pushers.emplace_back([socket, count] {
        for (long i = 0; i < count; ++i) {
          sendText(socket, "tick " + std::to_string(i));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    } else if (command == "bye") {
      // Answered once every tick is out; then the service ends, letting the
      // last message leave before the socket goes.
      for (std::thread& pusher : pushers) pusher.join();
      pushers.clear();
      sendText(socket, "bye");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    } else {
      sendText(socket, "unknown command");
    }
  }
  // Reached when the socket is closed. Destroying a thread that is still joinable would end the
  // process through std::terminate.
  for (std::thread& pusher : pushers) pusher.join();
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, so byte 0x3f becomes "3f".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Takes digits in pairs; a lone last digit is dropped, so "abc" yields the single byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void runScript(nng_socket socket) {
  // Receiving has its own thread because the command loop blocks on stdin. It is detached and ends
  // when main closes the socket and the receive returns NNG_ECLOSED.
  std::thread([socket] {
    for (;;) {
      nng_msg* message = nullptr;
      const int rv = nng_recvmsg(socket, &message, 0);
      if (rv == NNG_ECLOSED) return;
      if (rv != 0) continue;
      say("recv " +
          toHex(static_cast<const std::uint8_t*>(nng_msg_body(message)), nng_msg_len(message)));
      nng_msg_free(message);
    }
  }).detach();

  std::string line;
  // End of input ends the script just as "quit" does.
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "send") {
      std::string hex;
      words >> hex;
      const auto body = fromHex(hex);
      sendBytes(socket, body.data(), body.size());
      say("sent");
    } else if (command == "burst") {
      std::uint32_t count = 0;
      std::size_t size = 0;
      long gap = 0;
      words >> count >> size >> gap;
      burst(socket, count, size, gap);
    } else if (command == "quit") {
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool dial = false;
  std::string certKeyFile;
  for (;;) {
    const std::string flag = argc > 1 ? argv[1] : "";
    if (flag == "--dial") {
      dial = true;
    } else if (flag == "--cert" && argc > 2) {
      certKeyFile = argv[2];
      // Steps over the file name; the shared step below then passes the flag, so the URL always
      // ends up in argv[1].
      --argc;
      ++argv;
    } else {
      break;
    }
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string url = argv[1];
  const std::string mode = argv[2];
  // The counts include the program name, URL and mode, so burst with its three arguments needs 6.
  const bool known = mode == "echo" || mode == "silent" || mode == "drop" || mode == "crash" ||
                     mode == "script" || mode == "service" || (mode == "late" && argc >= 4) ||
                     (mode == "burst" && argc >= 6) || (mode == "fill" && argc >= 5) ||
                     (mode == "stream" && argc >= 5);
  if (!known) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Never returns, so nothing below runs in stream mode.
  if (mode == "stream") runRawStream(url, std::stoul(argv[3]), std::stol(argv[4]), say);

  nng_socket socket = NNG_SOCKET_INITIALIZER;
  if (int rv = nng_pair1_open(&socket); rv != 0) die("nng_pair1_open", rv);
  // No size limit, so the largest messages scripts send come back whole.
  nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, 0);
  // Both callbacks are registered before dialing or listening, otherwise an early peer could
  // connect unnoticed and waitForPeer would block.
  nng_pipe_notify(socket, NNG_PIPE_EV_ADD_POST, onPipeEvent, nullptr);
  nng_pipe_notify(socket, NNG_PIPE_EV_REM_POST, onPipeEvent, nullptr);

  if (dial) {
    // Nonblocking: the dialer keeps trying until a listener answers.
    if (int rv = nng_dial(socket, url.c_str(), nullptr, NNG_FLAG_NONBLOCK); rv != 0) {
      die("nng_dial", rv);
    }
    say("dialing " + url);
  } else {
    nng_listener listener = NNG_LISTENER_INITIALIZER;
    // Created and started in separate steps, because the certificate has to be set before the
    // listener starts.
    if (int rv = nng_listener_create(&listener, socket, url.c_str()); rv != 0) {
      die("nng_listener_create", rv);
    }
    if (!certKeyFile.empty()) {
      const int rv =
          nng_listener_set_string(listener, NNG_OPT_TLS_CERT_KEY_FILE, certKeyFile.c_str());
      if (rv != 0) die("NNG_OPT_TLS_CERT_KEY_FILE", rv);
    }
    if (int rv = nng_listener_start(listener, 0); rv != 0) die("nng_listen", rv);
    // Printed only after the start, when the port is bound and callers can connect.
    say("listening " + boundUrl(url, listener));
  }

  if (mode == "script") {
    runScript(socket);
  } else if (mode == "service") {
    runService(socket);
  } else if (mode == "burst") {
    burst(socket, static_cast<std::uint32_t>(std::stoul(argv[3])), std::stoul(argv[4]),
          std::stol(argv[5]));
    serve(socket, "echo", 0);
  } else if (mode == "fill") {
    fill(socket, std::stoul(argv[3]), std::atoi(argv[4]));
    serve(socket, "silent", 0);
  } else {
    serve(socket, mode, mode == "late" ? std::atoi(argv[3]) : 0);
  }
  nng_close(socket);
  return 0;
}
