// When a pair socket may hand its one link over to a newly arrived pipe.
//
// NNG 1.5.2's pair protocols schedule the next send from a finished send's
// callback on whichever pipe is the socket's current one, not on the pipe
// whose send finished. A link that goes while its last send completes
// therefore sends on its successor if the successor started meanwhile,
// while that pipe is in the middle of a send of its own, and NNG aborts the
// process ("assert err: !nni_aio_list_active(aio)"). A server whose clients
// come and go while it streams meets it within seconds. The gap closes if
// no pipe starts while the link that went is still stopping: PipeHandover
// keeps that order from the socket's pipe events.
//
// NNG reports a removal (REM_POST) on its one reaper thread just before it
// stops the pipe there, and announces nothing afterwards. So the removal
// hands the reaper a marker of its own (an aio put to sleep, then reaped):
// the reaper takes its items one after the other, so when it reaches the
// marker and cancels the sleep, the pipe has stopped.
#pragma once

#include <nng/nng.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace pairlink {

class PipeHandover {
 public:
  enum class Admission : std::uint8_t { Admit, AwaitStop, Refuse };

  PipeHandover();

  // The first event of a pipe: refused while another pipe holds the link
  // (the protocol would refuse it too, unless the link stops meanwhile),
  // told to wait while a link that went may still be stopping, unless it
  // comes from that link's own dialer, which redials only once the link
  // has stopped.
  Admission arrived(nng_pipe pipe);
  // The protocol took the pipe (its ADD_POST). `stillListed` says whether
  // its removal has been reported already, which NNG may do first.
  void attached(nng_pipe pipe, bool stillListed);
  // Its removal (REM_POST), which NNG reports before it stops the pipe.
  void removed(nng_pipe pipe);
  // Until every link that went has stopped, or `cancelled()`, or 500 ms: a
  // stop that NNG itself never finishes must not hold the thread that
  // started the pipe for good.
  void awaitStopped(const std::function<bool()>& cancelled);

 private:
  // Shared with the markers, which may be reaped after the socket is gone.
  struct State {
    std::mutex lock;
    std::condition_variable stopped;
    int linked = 0;          // the id of the pipe that holds the link, 0 for none
    int linkedDialer = 0;    // the id of its dialer, 0 for a listener's pipe
    int stopping = 0;        // links that went whose marker the reaper has not reached
    int stoppingDialer = 0;  // the dialer of the last of them
  };
  static void onMarkerReaped(void* share);
  void followStop(int dialer);

  std::shared_ptr<State> state_;
};

}  // namespace pairlink
