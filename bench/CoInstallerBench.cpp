// Time of one co-installer export call for the end of a new-device installation while
// about 200 other processes run, against the bare chain of the system calls that call
// makes here, and against a bare walk of a process snapshot (the largest of them).
//   bench_coinstaller.exe SLEEPERS CALLS COINSTALLER_DLL
// The companion application must be absent ("HomeDir" missing) so that the whole decision
// chain runs, and nothing may exist at the wizard's path, so that the final process start
// fails at once instead of starting a wizard on every call.
#include <windows.h>
#include <setupapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

using CoInstallerEntry = DWORD(CALLBACK*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

struct RegCloseKeyFn {
    void operator()(HKEY key) const noexcept { ::RegCloseKey(key); }
};
using unique_hkey = tavuron::unique_any<HKEY, RegCloseKeyFn>;

struct FreeLibraryFn {
    void operator()(HMODULE module) const noexcept { ::FreeLibrary(module); }
};
using unique_module = tavuron::unique_any<HMODULE, FreeLibraryFn>;

struct CoTaskMemFreeFn {
    void operator()(PWSTR text) const noexcept { ::CoTaskMemFree(text); }
};
using unique_cotaskmem_string = tavuron::unique_any<PWSTR, CoTaskMemFreeFn>;

bool CompanionInstalled() {
    unique_hkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Orv\\TavuronENGINE", 0, KEY_READ | KEY_WOW64_64KEY,
                        key.put()) != ERROR_SUCCESS) {
        key.release();
        return false;
    }
    return ::RegQueryValueExW(key.get(), L"HomeDir", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::wstring WizardPath() {
    unique_cotaskmem_string folder;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramFilesX64, KF_FLAG_DEFAULT_PATH, nullptr, folder.put())))
        bench::Fail("program files folder unknown");
    return std::wstring(folder.get()) + L"\\Orv\\TavuronAI\\TavuronAIApp.exe";
}

struct EnvironmentBlockFn {
    void operator()(LPVOID block) const noexcept { ::DestroyEnvironmentBlock(block); }
};
using unique_environment_block = tavuron::unique_any<LPVOID, EnvironmentBlockFn>;

// Walks a snapshot of all processes; counts the ones named `image` (all when null).
int WalkProcesses(const wchar_t* image) {
    tavuron::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) bench::Fail("CreateToolhelp32Snapshot failed: error %lu", ::GetLastError());
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    int count = 0;
    if (!::Process32FirstW(snapshot.get(), &entry)) return 0;
    do {
        if (image == nullptr || ::lstrcmpW(entry.szExeFile, image) == 0) ++count;
    } while (::Process32NextW(snapshot.get(), &entry));
    return count;
}

bool TokenIsElevated(HANDLE token) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } user{};
    if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) ||
        !::GetTokenInformation(token, TokenUser, &user, sizeof(user), &size))
        bench::Fail("GetTokenInformation failed: error %lu", ::GetLastError());
    return elevation.TokenIsElevated != 0;
}

// The system calls of one export call in this process, in their order, with nothing of the
// co-installer's own: the session list, the companion's key and the three declining
// choices, the snapshot walk, the program files folder, our token and the linked
// unelevated one, the user's environment block and the start at the wizard's path, which
// fails since nothing is there.
void BareChain(const std::wstring& wizard) {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count))
        bench::Fail("WTSEnumerateSessions failed: error %lu", ::GetLastError());
    ::WTSFreeMemory(sessions);
    if (count == 0) (void)::WTSGetActiveConsoleSessionId();  // Wine lists no sessions
    DWORD ownSession = 0;
    (void)::ProcessIdToSessionId(::GetCurrentProcessId(), &ownSession);

    static const wchar_t* const keys[] = {L"Software\\Orv\\TavuronENGINE", L"SOFTWARE\\Policies\\Orv\\Tavuron",
                                          L"SOFTWARE\\Policies\\Microsoft\\Windows\\Device Metadata",
                                          L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Device Metadata"};
    for (const wchar_t* path : keys) {
        unique_hkey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS)
            key.release();
        else
            (void)::RegQueryValueExW(key.get(), L"PreventDeviceMetadataFromNetwork", nullptr, nullptr, nullptr, nullptr);
    }

    if (WalkProcesses(L"TavuronAIApp.exe") != 0) bench::Fail("a wizard runs: the export would stop at its walk");

    unique_cotaskmem_string folder;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramFilesX64, KF_FLAG_DEFAULT_PATH, nullptr, folder.put())))
        bench::Fail("program files folder unknown");

    tavuron::unique_handle own;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, own.put())) bench::Fail("OpenProcessToken failed");
    tavuron::unique_handle token;
    if (TokenIsElevated(own.get())) {
        tavuron::unique_handle linked;
        DWORD size = 0;
        if (!::GetTokenInformation(own.get(), TokenLinkedToken, linked.put(), sizeof(TOKEN_LINKED_TOKEN), &size))
            bench::Fail("no linked token: error %lu (the export would take the shell's token)", ::GetLastError());
        constexpr DWORD access = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_IMPERSONATE |
                                 TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
        if (!::DuplicateTokenEx(linked.get(), access, nullptr, SecurityImpersonation, TokenPrimary, token.put()))
            bench::Fail("DuplicateTokenEx failed: error %lu", ::GetLastError());
        if (TokenIsElevated(token.get())) bench::Fail("the linked token is elevated too");
    }
    // The user's block only with the user's token, as the export builds it.
    unique_environment_block environment;
    if (token && !::CreateEnvironmentBlock(environment.put(), token.get(), FALSE)) environment.release();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    std::wstring commandLine = L"\"" + wizard + L"\"";
    PROCESS_INFORMATION started{};
    const BOOL ok = token ? ::CreateProcessAsUserW(token.get(), wizard.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                                                   CREATE_UNICODE_ENVIRONMENT, environment.get(), nullptr, &startup,
                                                   &started)
                          : ::CreateProcessW(wizard.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                                             CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &started);
    if (ok) bench::Fail("a wizard process was started by the bare chain");
}

class Sleepers {
public:
    explicit Sleepers(int count) {
        eventName_ = L"TavuronBenchSleepers-" + std::to_wstring(::GetCurrentProcessId());
        release_.reset(::CreateEventW(nullptr, TRUE, FALSE, eventName_.c_str()));
        if (!release_) bench::Fail("CreateEvent failed: error %lu", ::GetLastError());
        const std::wstring program = bench::ProgramFolder() + L"bench_sleeper.exe";
        for (int i = 0; i < count; ++i) {
            bench::ProcessHandles child;
            if (!bench::StartProcess({program, eventName_}, child, false))
                bench::Fail("cannot start sleeper %d: error %lu", i, ::GetLastError());
            children_.push_back(std::move(child.process));
        }
    }
    ~Sleepers() {
        ::SetEvent(release_.get());
        const double deadline = bench::NowMs() + 60000;
        for (tavuron::unique_handle& child : children_) {
            const double left = deadline - bench::NowMs();
            if (::WaitForSingleObject(child.get(), left > 0 ? static_cast<DWORD>(left) : 0) != WAIT_OBJECT_0)
                ::TerminateProcess(child.get(), 1);
        }
    }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;

private:
    std::wstring eventName_;
    tavuron::unique_handle release_;
    std::vector<tavuron::unique_handle> children_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) bench::Fail("usage: bench_coinstaller SLEEPERS CALLS COINSTALLER_DLL");
    const int sleeperCount = _wtoi(argv[1]);
    const int calls = _wtoi(argv[2]);
    if (sleeperCount < 0 || calls < 1) bench::Fail("bad arguments");

    if (CompanionInstalled()) bench::Fail("\"HomeDir\" is set in this prefix: the decision chain would stop early");
    const std::wstring wizard = WizardPath();
    if (::GetFileAttributesW(wizard.c_str()) != INVALID_FILE_ATTRIBUTES)
        bench::Fail("something exists at the wizard path; every call would start it");

    unique_module dll(::LoadLibraryW(argv[3]));
    if (!dll) bench::Fail("cannot load %ls: error %lu", argv[3], ::GetLastError());
    const auto entry =
        reinterpret_cast<CoInstallerEntry>(reinterpret_cast<void*>(::GetProcAddress(dll.get(), "OrvTavuronCoInstaller")));
    if (!entry) bench::Fail("export OrvTavuronCoInstaller missing");

    const double spawnStarted = bench::NowMs();
    Sleepers sleepers(sleeperCount);
    // Started is not yet listed: wait until the snapshot shows them all.
    while (WalkProcesses(L"bench_sleeper.exe") < sleeperCount) {
        if (bench::NowMs() - spawnStarted > 180000) bench::Fail("sleepers did not all appear");
        ::Sleep(50);
    }
    const double spawnSeconds = (bench::NowMs() - spawnStarted) / 1000.0;
    const int processes = WalkProcesses(nullptr);

    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // Warm-up: first-call costs (delay-loaded system libraries) are not what is measured.
    entry(DIF_NEWDEVICEWIZARD_FINISHINSTALL, nullptr, &device, nullptr);
    BareChain(wizard);
    WalkProcesses(nullptr);

    // Each call is paired with a bare chain right before or after it (the order turns),
    // and with a bare walk.
    std::vector<double> exportMs, chainMs, walkMs, chainRatios, walkRatios;
    for (int i = 0; i < calls; ++i) {
        const auto callExport = [&] {
            const double t = bench::NowMs();
            const DWORD result = entry(DIF_NEWDEVICEWIZARD_FINISHINSTALL, nullptr, &device, nullptr);
            exportMs.push_back(bench::NowMs() - t);
            if (result != NO_ERROR) bench::Fail("export returned %lu", result);
        };
        const auto callChain = [&] {
            const double t = bench::NowMs();
            BareChain(wizard);
            chainMs.push_back(bench::NowMs() - t);
        };
        if (i % 2 == 0) {
            callExport();
            callChain();
        } else {
            callChain();
            callExport();
        }
        const double t = bench::NowMs();
        WalkProcesses(nullptr);
        walkMs.push_back(bench::NowMs() - t);
        chainRatios.push_back(chainMs.back() > 0 ? exportMs.back() / chainMs.back() : 0.0);
        walkRatios.push_back(walkMs.back() > 0 ? exportMs.back() / walkMs.back() : 0.0);
    }
    const int wizards = WalkProcesses(L"TavuronAIApp.exe");
    if (wizards != 0) bench::Fail("a wizard process was started");
    bench::Result("summary=coinstaller processes=%d sleepers=%d spawn_seconds=%.1f calls=%d export_ms=%.3f chain_ms=%.3f "
                  "walk_ms=%.3f export_min_ms=%.3f chain_min_ms=%.3f walk_min_ms=%.3f ratio_chain=%.3f ratio_walk=%.3f",
                  processes, sleeperCount, spawnSeconds, calls, bench::Median(exportMs), bench::Median(chainMs),
                  bench::Median(walkMs), *std::min_element(exportMs.begin(), exportMs.end()),
                  *std::min_element(chainMs.begin(), chainMs.end()), *std::min_element(walkMs.begin(), walkMs.end()),
                  bench::Median(chainRatios), bench::Median(walkRatios));
    return 0;
}
