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
    // Tokens: every token answers this elevation (the real answer under Wine: elevated).
    std::optional<bool> elevated;
    // Our own process token answers that it is the system's.
    bool ownTokenIsSystem = false;
    std::optional<DWORD> failLinkedToken, failOpenThreadToken, failSetThreadToken, failCreateWithToken;
    // The shell on our desktop is this process (Wine has no shell window without a desktop).
    std::optional<DWORD> shellProcess;
    bool noShell = false;
    // The secondary logon honours its token, as on Windows (Wine's ignores it): the start
    // goes to the real start as the user with the same token.
    bool withTokenHonoursToken = false;

    // Calls seen.
    int enumerate = 0, freeMemory = 0, queryToken = 0, duplicate = 0, impersonate = 0, revert = 0,
        environment = 0, environmentBuilt = 0, destroyEnvironment = 0, createAsUser = 0, create = 0,
        knownFolderCalls = 0, snapshot = 0;
    int openThreadToken = 0, restore = 0, linkedToken = 0, shell = 0, createWithToken = 0;
    // Whether the token each start was given (as the user, through the secondary logon) was elevated.
    std::vector<bool> startTokenElevated;
    DWORD queriedSession = 0xFFFFFFFF;
    HANDLE duplicatedToken = nullptr;
    std::set<void*> liveLists;

    static FakeSystemCalls* active;

    // Whether a token is our own process's token (the same object).
    bool IsOwnToken(HANDLE token) const;

private:
    SystemCalls table_;
    HANDLE ownToken_ = nullptr;
};

}  // namespace coinsttest
