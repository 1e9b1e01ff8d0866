// Polls a condition until it holds or the time is up.
#pragma once

#include <windows.h>

namespace testsupport {

template <typename Condition>
bool WaitUntil(DWORD ms, Condition condition) {
    const ULONGLONG until = ::GetTickCount64() + ms;
    while (!condition()) {
        if (::GetTickCount64() >= until) return false;
        ::Sleep(20);
    }
    return true;
}

}  // namespace testsupport
