// Time of one co-installer export call for the end of a new-device installation while
// about 200 other processes run, against a bare walk of a process snapshot.
//   bench_coinstaller.exe SLEEPERS CALLS COINSTALLER_DLL
// The companion application must be absent ("HomeDir" missing) so that the whole decision
// chain runs, and nothing may exist at the wizard's path, so that the final process start
// fails at once instead of starting a wizard on every call.
#include <windows.h>
#include <setupapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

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
    WalkProcesses(nullptr);

    std::vector<double> exportMs, walkMs, ratios;
    for (int i = 0; i < calls; ++i) {
        double t = bench::NowMs();
        const DWORD result = entry(DIF_NEWDEVICEWIZARD_FINISHINSTALL, nullptr, &device, nullptr);
        exportMs.push_back(bench::NowMs() - t);
        if (result != NO_ERROR) bench::Fail("export returned %lu", result);
        t = bench::NowMs();
        WalkProcesses(nullptr);
        walkMs.push_back(bench::NowMs() - t);
        ratios.push_back(walkMs.back() > 0 ? exportMs.back() / walkMs.back() : 0.0);
    }
    const int wizards = WalkProcesses(L"TavuronAIApp.exe");
    if (wizards != 0) bench::Fail("a wizard process was started");
    bench::Result("summary=coinstaller processes=%d sleepers=%d spawn_seconds=%.1f calls=%d export_ms=%.3f walk_ms=%.3f "
                  "export_min_ms=%.3f walk_min_ms=%.3f ratio=%.3f",
                  processes, sleeperCount, spawnSeconds, calls, bench::Median(exportMs), bench::Median(walkMs),
                  *std::min_element(exportMs.begin(), exportMs.end()), *std::min_element(walkMs.begin(), walkMs.end()),
                  bench::Median(ratios));
    return 0;
}
