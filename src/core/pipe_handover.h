// When a pair socket may hand its one link over to a newly arrived pipe.
//
// NNG 1.5.2's pair protocols schedule the next send from a finished send's
// callback on whichever pipe is the socket's current one, not on the pipe
// whose send finished. A link that goes while its last send completes
// therefore sends on its successor if the successor started meanwhile,
// while that pipe is in the middle of a send of its own, and an assertion
// in NNG's nni_aio_begin aborts the process. A server whose clients come and
// go while it streams meets it within seconds. The gap closes if no pipe
// starts while the link that went is still stopping: PipeHandover keeps
// that order from the socket's pipe events.
//
// NNG reports a removal (REM_POST) on its one reaper thread just before it
// stops the pipe there, and announces nothing afterwards. So the removal
// hands the reaper a marker of its own (an aio put to sleep, then reaped):
// the reaper takes its items one after the other, so when it reaches the
// marker and cancels the sleep, the pipe has stopped.
//
// A pipe that arrives in that moment is refused rather than held: its
// first event runs on one of NNG's few task threads, which the stop itself
// needs. Its peer redials, as it does when pair1 turns it away.
#pragma once

#include <nng/nng.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace pairlink {

class PipeHandover {
 public:
  PipeHandover();

  // The first event of a pipe (ADD_PRE): whether it may go on to the
  // protocol. Refused while another admitted pipe has not been removed (the
  // protocol would refuse it too, unless that pipe stops meanwhile), and
  // while a removed one may still be stopping, unless it comes from that
  // pipe's own dialer, which redials only once the pipe has stopped. A stop
  // not seen to end in 500 ms (NNG's reaper hangs) refuses no more pipes.
  bool admit(nng_pipe pipe);
  // Its removal (REM_POST), which NNG reports before it stops the pipe; an
  // admitted pipe is followed until it has stopped, whether the protocol
  // took it or not: NNG may report the removal before the addition.
  void removed(nng_pipe pipe);

 private:
  // Shared with the markers, which may be reaped after the socket is gone.
  struct State {
    std::mutex lock;
    int admitted = 0;        // the pipe admitted last, until its removal; 0 for none
    int admittedDialer = 0;  // its dialer, 0 for a listener's pipe
    int stopping = 0;        // removed pipes whose marker the reaper has not reached
    int stoppingDialer = 0;  // the dialer of the last of them
    std::chrono::steady_clock::time_point stoppingSince;
    std::uint64_t epoch = 0;  // a stop given up on forgets the markers before it
  };
  struct Marker {
    std::shared_ptr<State> state;
    std::uint64_t epoch;
  };
  static void onMarkerReaped(void* marker);
  // Called with the lock held; returns the aio to put to sleep and reap
  // once it is released, or null.
  nng_aio* followStopLocked(int dialer);

  std::shared_ptr<State> state_;
};

}  // namespace pairlink
