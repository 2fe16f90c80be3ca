// Whether bytes are still arriving on a socket's pipes, read from the
// kernel's side of their connections. The settling close uses it to wait
// for a message that is still arriving instead of closing in the middle.
#pragma once

#include <nng/nng.h>

#include <cstdint>
#include <span>
#include <vector>

namespace pairlink {

class PipeProgress {
 public:
  // Finds the descriptors of `pipes` among this process's sockets by their
  // addresses. Pipes without one (inproc) are not watched: they read no
  // message in steps.
  explicit PipeProgress(std::span<const nng_pipe> pipes);

  // Looks at the watched connections once: a TCP connection counts the
  // bytes it received; a Unix-domain one has no such count, and a change in
  // the bytes waiting to be read stands in.
  void sample();

  // Whether a sample since the last call saw bytes arrive.
  bool moved();

 private:
  struct Watched {
    int fd;
    std::uint64_t received;
  };
  std::vector<Watched> tcp_;
  std::vector<Watched> unixDomain_;  // `received`: the bytes waiting at the last look
  bool moved_ = false;
};

}  // namespace pairlink
