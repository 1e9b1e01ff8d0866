#include "support/ProcessStart.h"

#include <cstdio>

namespace testsupport {

BOOL StartTryingAgainOn1359(const std::string& what, const std::function<BOOL()>& start, DWORD pauseMs) {
    for (int attempt = 1;; ++attempt) {
        if (start()) {
            if (attempt > 1) std::printf("starting %s succeeded at try %d\n", what.c_str(), attempt);
            return TRUE;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
            if (attempt > 1) std::printf("starting %s failed at try %d, error %lu\n", what.c_str(), attempt, error);
            std::fflush(stdout);
            ::SetLastError(error);
            return FALSE;
        }
        std::printf("starting %s failed at try %d with error 1359; trying again\n", what.c_str(), attempt);
        std::fflush(stdout);
        ::Sleep(pauseMs);
    }
}

}  // namespace testsupport
