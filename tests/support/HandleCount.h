// Counts this process's kernel handles for leak checks in tests.
#pragma once

#include <cstddef>
#include <optional>

namespace testsupport {

// Handles of this process as the object manager lists them (files, tokens, keys, events,
// snapshots, processes, threads). Under Wine GetProcessHandleCount answers 0 whatever
// leaks, while this list is kept per process. Empty when the system does not answer.
std::optional<std::size_t> KernelHandleCount();

}  // namespace testsupport
