// Starts a process for a test's own scaffolding (a child, a stand-in, a host program).
//
// Wine now and then fails a start whose new process ended before it reported itself
// started, with no exit code of its own: CreateProcess* then fails with error 1359
// (ERROR_INTERNAL_ERROR). Such a start is tried again, at most kStartAttempts times in all,
// and every failed try is printed on standard output. Any other error ends at once.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace testsupport {

constexpr int kStartAttempts = 3;

// Calls `start` (one CreateProcess* call) until it succeeds or the rule above says stop.
// Returns its last result; after a failure GetLastError() is the last try's error.
// `what` names the process in the printed lines.
BOOL StartTryingAgainOn1359(const std::string& what, const std::function<BOOL()>& start,
                            DWORD pauseMs = 200);

}  // namespace testsupport
