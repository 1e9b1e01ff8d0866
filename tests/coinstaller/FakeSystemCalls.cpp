#include "coinstaller/FakeSystemCalls.h"

#include <stdexcept>

namespace coinsttest {
namespace {

FakeSystemCalls& F() { return *FakeSystemCalls::active; }
const SystemCalls& Real() { return RealSystemCalls(); }

BOOL WINAPI Enumerate(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* list, DWORD* count) {
    ++F().enumerate;
    if (F().failEnumerate) {
        ::SetLastError(*F().failEnumerate);
        return FALSE;
    }
    if (!F().sessions) return Real().WTSEnumerateSessionsW(server, reserved, version, list, count);
    static wchar_t name[] = L"Console";
    const auto& fake = *F().sessions;
    auto* entries = new WTS_SESSION_INFOW[fake.size() + 1]{};
    for (size_t i = 0; i < fake.size(); ++i) entries[i] = {fake[i].id, name, fake[i].state};
    F().liveLists.insert(entries);
    *list = entries;
    *count = static_cast<DWORD>(fake.size());
    return TRUE;
}

void WINAPI FreeMemory(PVOID memory) {
    ++F().freeMemory;
    if (F().liveLists.erase(memory)) {
        delete[] static_cast<WTS_SESSION_INFOW*>(memory);
        return;
    }
    Real().WTSFreeMemory(memory);
}

DWORD WINAPI ConsoleSession() {
    return F().consoleSession ? *F().consoleSession : Real().WTSGetActiveConsoleSessionId();
}

BOOL WINAPI OwnSession(DWORD pid, DWORD* session) {
    if (F().ownSessionFails) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (F().ownSession) {
        *session = *F().ownSession;
        return TRUE;
    }
    return Real().ProcessIdToSessionId(pid, session);
}

BOOL WINAPI QueryToken(ULONG session, PHANDLE token) {
    ++F().queryToken;
    F().queriedSession = session;
    if (F().failQueryToken) {
        ::SetLastError(*F().failQueryToken);
        return FALSE;
    }
    if (F().ownTokenForSession) return ::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, token);
    return Real().WTSQueryUserToken(session, token);
}

BOOL WINAPI Duplicate(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes, SECURITY_IMPERSONATION_LEVEL level,
                      TOKEN_TYPE type, PHANDLE result) {
    ++F().duplicate;
    if (F().failDuplicate) {
        ::SetLastError(*F().failDuplicate);
        return FALSE;
    }
    const BOOL ok = Real().DuplicateTokenEx(token, access, attributes, level, type, result);
    if (ok) F().duplicatedToken = *result;
    return ok;
}

BOOL WINAPI Impersonate(HANDLE token) {
    ++F().impersonate;
    if (F().failImpersonate) {
        ::SetLastError(*F().failImpersonate);
        return FALSE;
    }
    return Real().ImpersonateLoggedOnUser(token);
}

BOOL WINAPI Revert() {
    ++F().revert;
    return Real().RevertToSelf();
}

BOOL WINAPI Environment(LPVOID* block, HANDLE token, BOOL inherit) {
    ++F().environment;
    if (F().failEnvironment) {
        ::SetLastError(*F().failEnvironment);
        return FALSE;
    }
    const BOOL ok = Real().CreateEnvironmentBlock(block, token, inherit);
    if (ok) ++F().environmentBuilt;
    return ok;
}

BOOL WINAPI DestroyEnvironment(LPVOID block) {
    ++F().destroyEnvironment;
    return Real().DestroyEnvironmentBlock(block);
}

BOOL WINAPI CreateAsUser(HANDLE token, LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                         LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR directory,
                         LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
    ++F().createAsUser;
    if (F().onCreateAsUser) F().onCreateAsUser();
    if (F().failCreateAsUser) {
        ::SetLastError(*F().failCreateAsUser);
        return FALSE;
    }
    return Real().CreateProcessAsUserW(token, application, commandLine, process, thread, inherit, flags, environment,
                                       directory, startup, info);
}

BOOL WINAPI Create(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES process,
                   LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR directory,
                   LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
    ++F().create;
    if (F().onCreate) F().onCreate();
    if (F().failCreate) {
        ::SetLastError(*F().failCreate);
        return FALSE;
    }
    return Real().CreateProcessW(application, commandLine, process, thread, inherit, flags, environment, directory,
                                 startup, info);
}

HRESULT WINAPI KnownFolder(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
    ++F().knownFolderCalls;
    if (F().failKnownFolder) {
        *path = nullptr;
        return *F().failKnownFolder;
    }
    if (F().knownFolder) {
        const size_t bytes = (F().knownFolder->size() + 1) * sizeof(wchar_t);
        *path = static_cast<PWSTR>(::CoTaskMemAlloc(bytes));
        if (*path == nullptr) return E_OUTOFMEMORY;
        memcpy(*path, F().knownFolder->c_str(), bytes);
        return S_OK;
    }
    return Real().SHGetKnownFolderPath(id, flags, token, path);
}

HANDLE WINAPI Snapshot(DWORD flags, DWORD pid) {
    ++F().snapshot;
    if (F().failSnapshot) {
        ::SetLastError(*F().failSnapshot);
        return INVALID_HANDLE_VALUE;
    }
    return Real().CreateToolhelp32Snapshot(flags, pid);
}

BOOL WINAPI ProcessFirst(HANDLE snapshot, LPPROCESSENTRY32W entry) {
    if (F().failProcessFirst) {
        ::SetLastError(*F().failProcessFirst);
        return FALSE;
    }
    return Real().Process32FirstW(snapshot, entry);
}

}  // namespace

FakeSystemCalls* FakeSystemCalls::active = nullptr;

FakeSystemCalls::FakeSystemCalls() {
    if (active) throw std::logic_error("only one FakeSystemCalls at a time");
    table_ = RealSystemCalls();
    table_.WTSEnumerateSessionsW = &Enumerate;
    table_.WTSFreeMemory = &FreeMemory;
    table_.WTSGetActiveConsoleSessionId = &ConsoleSession;
    table_.ProcessIdToSessionId = &OwnSession;
    table_.WTSQueryUserToken = &QueryToken;
    table_.DuplicateTokenEx = &Duplicate;
    table_.ImpersonateLoggedOnUser = &Impersonate;
    table_.RevertToSelf = &Revert;
    table_.CreateEnvironmentBlock = &Environment;
    table_.DestroyEnvironmentBlock = &DestroyEnvironment;
    table_.CreateProcessAsUserW = &CreateAsUser;
    table_.CreateProcessW = &Create;
    table_.SHGetKnownFolderPath = &KnownFolder;
    table_.CreateToolhelp32Snapshot = &Snapshot;
    table_.Process32FirstW = &ProcessFirst;
    active = this;
    SetSystemCalls(&table_);
}

FakeSystemCalls::~FakeSystemCalls() {
    SetSystemCalls(nullptr);
    for (void* list : liveLists) delete[] static_cast<WTS_SESSION_INFOW*>(list);
    active = nullptr;
}

}  // namespace coinsttest
