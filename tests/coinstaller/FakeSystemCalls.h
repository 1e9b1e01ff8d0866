// A system-call table for the co-installer that passes every call to the real system
// unless a test sets a failure or a replacement; it counts every call.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SystemCalls.h"

namespace coinsttest {

struct FakeSession {
    DWORD id;
    WTS_CONNECTSTATE_CLASS state;
};

class FakeSystemCalls {
public:
    FakeSystemCalls();  // installs itself
    ~FakeSystemCalls();
    FakeSystemCalls(const FakeSystemCalls&) = delete;
    FakeSystemCalls& operator=(const FakeSystemCalls&) = delete;

    // Failures: the call sets this last error (or result) and fails.
    std::optional<DWORD> failEnumerate, failQueryToken, failDuplicate, failImpersonate, failEnvironment,
        failCreateAsUser, failCreate, failSnapshot, failProcessFirst;
    std::optional<HRESULT> failKnownFolder;
    // Replacements.
    std::optional<std::vector<FakeSession>> sessions;
    std::optional<DWORD> ownSession;
    bool ownSessionFails = false;
    std::optional<DWORD> consoleSession;
    // Hands out this process's own token instead (querying needs a system service on Windows).
    bool ownTokenForSession = false;
    std::optional<std::wstring> knownFolder;
    // Runs inside the call before it does anything (for injected faults).
    std::function<void()> onCreateAsUser, onCreate;

    // Calls seen.
    int enumerate = 0, freeMemory = 0, queryToken = 0, duplicate = 0, impersonate = 0, revert = 0,
        environment = 0, environmentBuilt = 0, destroyEnvironment = 0, createAsUser = 0, create = 0,
        knownFolderCalls = 0, snapshot = 0;
    DWORD queriedSession = 0xFFFFFFFF;
    HANDLE duplicatedToken = nullptr;
    std::set<void*> liveLists;

    static FakeSystemCalls* active;

private:
    SystemCalls table_;
};

}  // namespace coinsttest
