// The peer's `stream` mode, which does not use NNG.
#pragma once

#include <cstddef>
#include <string>

// Listens on an ipc:// or tcp:// URL and sends every pair1 peer that
// connects SIZE-byte messages, GAP_US microseconds apart (0: as fast as the
// connection takes them), until it goes away. Prints through `say`; never
// returns.
[[noreturn]] void runRawStream(const std::string& url, std::size_t size, long gapUs,
                               void (*say)(const std::string&));
