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

  // Whether anything arrived on a watched pipe since the last call (or the
  // construction). TCP connections count their own bytes; a Unix-domain
  // connection has no such count, and the process's bytes read stand in.
  bool moved();

  bool watching() const { return !tcp_.empty() || unixDomain_; }

 private:
  struct Watched {
    int fd;
    std::uint64_t received;
  };
  std::vector<Watched> tcp_;
  bool unixDomain_ = false;
  std::uint64_t processRead_ = 0;
};

}  // namespace pairlink
