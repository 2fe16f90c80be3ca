// What a thread of this process is blocked in, as the kernel reports it in
// /proc/self/task/TID/syscall. NNG gives no sign that a dialer's
// blocking start has set up its attempt; the start thread sleeping in a
// condition variable wait is that sign, since the start waits on one only
// once its attempt is under way (with glibc, a mutex wait uses another futex
// operation; elsewhere the caller's time bound decides).
#pragma once

#include <sys/types.h>

#include <string_view>

namespace pairlink {

enum class ThreadWait {
  ConditionWait,  // asleep in a condition variable (FUTEX_WAIT_BITSET)
  Other,          // running, or blocked in anything else
  Unknown,        // no such thread, or the kernel does not say
};

// The calling thread's id, as /proc/self/task names it.
pid_t currentThreadId();

// What `thread` is blocked in now.
ThreadWait threadWaitOf(pid_t thread);

// One line of a /proc/.../syscall file: "running", "-1 SP PC" (not in a
// system call), or "NR ARG1 ARG2 ... SP PC" in hexadecimal.
ThreadWait threadWaitFromSyscallLine(std::string_view line);

}  // namespace pairlink
