/*
 * Tells whether a thread sleeps in a condition variable by reading the system call the kernel
 * lists for it. threadWaitOf fetches the line and threadWaitFromSyscallLine judges it field by
 * field: first the call number, then the futex operation. The answer is a snapshot, and the thread
 * may have moved on by the time it is returned.
 */
#include "core/thread_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

namespace pairlink {

namespace {

// The next space-separated field of `rest`, taken off its front.
std::string_view nextField(std::string_view& rest) {
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = rest.find(' ');
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& number, int base) {
  // from_chars does not accept a "0x" prefix, so it is removed first.
  if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
  // The whole field must be used up: "12x" fails although 12 was read.
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

ThreadWait threadWaitFromSyscallLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  std::string_view rest = line;
  const std::string_view call = nextField(rest);
  if (call == "running") return ThreadWait::Other;
  long number = 0;
  // A thread outside any system call shows "-1", which parses as a number and then falls to Other
  // below.
  if (!parseNumber(call, number, 10)) return ThreadWait::Unknown;
  if (number != SYS_futex) return ThreadWait::Other;
  nextField(rest);  // the futex word's address
  unsigned long operation = 0;
  if (!parseNumber(nextField(rest), operation, 16)) return ThreadWait::Unknown;
  // The mask strips the private and realtime-clock flags: 0x189 becomes 9, which is
  // FUTEX_WAIT_BITSET, while a plain private wait, 0x80, becomes 0 and counts as Other.
  return (operation & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET ? ThreadWait::ConditionWait
                                                           : ThreadWait::Other;
}

ThreadWait threadWaitOf(pid_t thread) {
  if (thread <= 0) return ThreadWait::Unknown;
  const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return ThreadWait::Unknown;
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  return read ? threadWaitFromSyscallLine(line) : ThreadWait::Unknown;
}

}  // namespace pairlink
