// The clock of SocketCore's settling close: when its pipe last went back to
// reading, noted by the receives and the pipe events (any thread).
#pragma once

#include <atomic>
#include <cstdint>

namespace pairlink {

std::int64_t nowNs();

void noteReadingNow(std::atomic<std::int64_t>& since);

}  // namespace pairlink
