#include "SessionLaunch.h"

#include <strsafe.h>

#include "ExceptionGuard.h"
#include "SystemCalls.h"

namespace {

struct CoTaskMemFreeFn {
    void operator()(PWSTR text) const noexcept { Sys().CoTaskMemFree(text); }
};
using unique_cotaskmem_string = released_on_fault<tavuron::unique_any<PWSTR, CoTaskMemFreeFn>>;

struct DestroyEnvironmentBlockFn {
    void operator()(LPVOID block) const noexcept { Sys().DestroyEnvironmentBlock(block); }
};
using unique_environment_block = released_on_fault<tavuron::unique_any<LPVOID, DestroyEnvironmentBlockFn>>;
using unique_handle = released_on_fault<tavuron::unique_handle>;

// Both handles of a started process; the wizard is never waited for.
void CloseStartedProcess(PROCESS_INFORMATION& info) {
    unique_handle process(info.hProcess);
    unique_handle thread(info.hThread);
}

}  // namespace

WizardCommandLine QuotedCommandLine(const wchar_t* path) {
    WizardCommandLine line{};
    if (FAILED(StringCchPrintfW(line.data(), line.size(), L"\"%ls\"", path ? path : L""))) line.fill(L'\0');
    return line;
}

bool RetrieveCurrentInteractiveUserToken(RunWizData* pRunWizData) {
    DebugTrace(L"OrvTavuronCoInstaller: RetrieveCurrentInteractiveUserToken");
    if (pRunWizData == nullptr) return false;

    unique_handle sessionToken;
    if (!Sys().WTSQueryUserToken(pRunWizData->SessionId, sessionToken.put())) {
        RecordWizError(pRunWizData, ::GetLastError(), L"WTSQueryUserToken");
        return false;
    }
    if (!Sys().DuplicateTokenEx(sessionToken.get(), TOKEN_ALL_ACCESS, nullptr, SecurityDelegation, TokenPrimary,
                                pRunWizData->UserToken.put())) {
        RecordWizError(pRunWizData, ::GetLastError(), L"DuplicateTokenEx");
        return false;
    }
    return true;
}

bool RunWizardApp(RunWizData* pRunWizData) {
    DebugTrace(L"OrvTavuronCoInstaller: RunWizardApp");
    if (pRunWizData == nullptr) return false;
    pRunWizData->ErrorCode = 0;

    if (!GetWizardAppPath(pRunWizData)) return false;
    if (pRunWizData->OtherSession) return RunInteractiveWizardProcess(pRunWizData);
    return RunWizardProcess(pRunWizData);
}

bool GetWizardAppPath(RunWizData* pRunWizData) {
    DebugTrace(L"OrvTavuronCoInstaller: GetWizardAppPath");
    if (pRunWizData == nullptr) return false;

    // With no token (same session) the folder is the calling user's.
    unique_cotaskmem_string folder;
    const HRESULT hr = Sys().SHGetKnownFolderPath(FOLDERID_ProgramFilesX64, KF_FLAG_DEFAULT_PATH,
                                                  pRunWizData->UserToken.get(), folder.put());
    if (SUCCEEDED(hr) && folder) {
        // A longer path is cut here; process creation then fails with the system's error.
        (void)StringCchPrintfW(pRunWizData->WizardExePath, ARRAYSIZE(pRunWizData->WizardExePath),
                               L"%ls\\%ls\\%ls", folder.get(), L"Orv\\TavuronAI", L"TavuronAIApp.exe");
    } else {
        RecordWizError(pRunWizData, ERROR_PATH_NOT_FOUND, L"SHGetKnownFolderPath");
    }
    return pRunWizData->ErrorCode == 0;
}

bool RunWizardProcess(RunWizData* pRunWizData) {
    DebugTrace(L"OrvTavuronCoInstaller: RunWizardProcess");
    if (pRunWizData == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DebugTrace(L"OrvTavuronCoInstaller: RunWizardProcess pRunWizData->WizardExePath %ls",
               pRunWizData->WizardExePath);
    if (pRunWizData->WizardExePath[0] == L'\0') {
        pRunWizData->ErrorCode = ERROR_BAD_PATHNAME;
        return false;
    }
    pRunWizData->ErrorCode = 0;

    // No desktop named: the wizard gets ours.
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    SECURITY_ATTRIBUTES processAttributes{};
    processAttributes.nLength = sizeof(processAttributes);
    processAttributes.bInheritHandle = FALSE;
    WizardCommandLine commandLine = QuotedCommandLine(pRunWizData->WizardExePath);
    PROCESS_INFORMATION started{};
    if (Sys().CreateProcessW(pRunWizData->WizardExePath, commandLine.data(), &processAttributes, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &started))
        CloseStartedProcess(started);
    else
        pRunWizData->ErrorCode = ::GetLastError();
    return pRunWizData->ErrorCode == 0;
}

bool RunInteractiveWizardProcess(RunWizData* pRunWizData) {
    DebugTrace(L"OrvTavuronCoInstaller: RunInteractiveWizardProcess");
    if (pRunWizData == nullptr) return false;
    if (pRunWizData->WizardExePath[0] == L'\0') {
        RecordWizError(pRunWizData, ERROR_BAD_PATHNAME, L"WizardExePath");
        return false;
    }
    pRunWizData->ErrorCode = 0;

    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.lpDesktop = desktop;

    // Without the user's block the wizard still starts, with our environment.
    unique_environment_block environment;
    if (!Sys().CreateEnvironmentBlock(environment.put(), pRunWizData->UserToken.get(), FALSE)) {
        RecordWizError(pRunWizData, ::GetLastError(), L"CreateEnvironmentBlock");
        (void)environment.release();  // nothing was built
    }

    WizardCommandLine commandLine = QuotedCommandLine(pRunWizData->WizardExePath);
    PROCESS_INFORMATION started{};
    if (Sys().CreateProcessAsUserW(pRunWizData->UserToken.get(), pRunWizData->WizardExePath, commandLine.data(),
                                   nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, environment.get(), nullptr,
                                   &startup, &started)) {
        DebugTrace(L"OrvTavuronCoInstaller: CreateProcessAsUserW Ok");
        CloseStartedProcess(started);
    } else {
        const DWORD error = ::GetLastError();  // the trace below may change it
        DebugTrace(L"OrvTavuronCoInstaller: CreateProcessAsUserW Failed");
        RecordWizError(pRunWizData, error, L"CreateProcessAsUserW");
    }
    return pRunWizData->ErrorCode == 0;
}
