// The run as the person gets it, and the last of its peers.
//   bench_whole_run.exe wizard PROGRAM TITLE INSTALLER_NAME
//     starts the wizard, presses its download button once the window is visible and
//     reports the time from the press until the installer process runs; then waits for
//     the wizard to end and deletes the downloaded installer from the temporary folder.
//   bench_whole_run.exe retry PROGRAM TITLE INSTALLER_NAME SERVED_FILE PERCENT
//     leaves the first PERCENT % of SERVED_FILE where a cut download of the wizard leaves
//     it (its partial file in the download folder), then measures as "wizard" does.
//   bench_whole_run.exe launch FILE
//     starts FILE as the wizard does (ShellExecuteA, default action) and reports the
//     time until the installer process runs.
//   bench_whole_run.exe clear INSTALLER_NAME...
//     deletes what an earlier benchmark left in the download folder (the installers and
//     their partial files); fails when one cannot be deleted.
//   bench_whole_run.exe leave-installer INSTALLER_NAME SERVED_FILE
//     leaves SERVED_FILE as an earlier run's downloaded installer (the benchmark's own
//     check: the next run must fail instead of starting it without a download).
// A run fails when the installer or its partial file is already there before the press
// (the wizard would start a verified installer without downloading it), and when the
// downloaded installer cannot be deleted after the run.
// The installer (bench_installer.exe, padded) sets a named event as soon as it runs.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "WholeRunEvent.h"
#include "installer/DownloadFolder.h"

namespace {

constexpr int DownloadButtonId = 1004;  // the wizard's download button
constexpr DWORD RunLimitMs = 600000;

tavuron::unique_handle CreateStartedEvent() {
    tavuron::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, bench::InstallerStartedEvent));
    if (!event) bench::Fail("cannot create the event: error %lu", ::GetLastError());
    if (::GetLastError() == ERROR_ALREADY_EXISTS) bench::Fail("another benchmark holds the event");
    return event;
}

// Waits for the installer's event. The wizard ends on its own once the shell has started
// the installer, which may run its first line only after that: `watched` ending first
// only shortens the wait.
void AwaitInstaller(HANDLE event, HANDLE watched) {
    HANDLE handles[2] = {event, watched};
    DWORD wait = ::WaitForMultipleObjects(watched ? 2 : 1, handles, FALSE, RunLimitMs);
    if (wait == WAIT_OBJECT_0 + 1) wait = ::WaitForSingleObject(event, 30000);
    if (wait == WAIT_OBJECT_0) return;
    bench::Fail(watched ? "the wizard ended and no installer started" : "the installer did not start");
}

// Where the wizard downloads its installer: the only place the benchmark names it.
std::wstring DownloadFolder() {
    std::wstring temp(MAX_PATH + 1, L'\0');
    temp.resize(::GetTempPathW(static_cast<DWORD>(temp.size()), &temp[0]));
    const std::wstring folder = temp + kDownloadFolderName;
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder + L"\\";
}
std::wstring DownloadedInstaller(const std::wstring& installerName) { return DownloadFolder() + installerName; }
std::wstring PartialInstaller(const std::wstring& installerName) { return DownloadedInstaller(installerName) + L".part"; }

bool FileBytes(const std::wstring& path, unsigned long long& bytes) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    bytes = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

// Before a press: no installer, and a partial file only as the retry left it.
void ExpectNothingDownloaded(const std::wstring& installerName, unsigned long long kept) {
    unsigned long long bytes = 0;
    if (FileBytes(DownloadedInstaller(installerName), bytes))
        bench::Fail("an installer is already there before the press (%llu bytes): the run would not download", bytes);
    const bool partial = FileBytes(PartialInstaller(installerName), bytes);
    if (kept == 0 && partial) bench::Fail("a partial installer is already there before the press (%llu bytes)", bytes);
    if (kept != 0 && (!partial || bytes != kept))
        bench::Fail("the partial installer is not the %llu bytes the retry left", kept);
}

// The installer may still be closing its image for a moment; a file left would let the
// next run start it without a download.
void Delete(const std::wstring& path) {
    for (int i = 0; i < 100 && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) {
        if (::DeleteFileW(path.c_str())) break;
        ::Sleep(50);
    }
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        bench::Fail("cannot delete %ls: error %lu", path.c_str(), ::GetLastError());
}

int RunWizard(const std::wstring& program, const std::wstring& title, const std::wstring& installerName,
              const char* side = "wizard", unsigned long long kept = 0) {
    if (::FindWindowW(nullptr, title.c_str())) bench::Fail("a window with that title already exists");
    ExpectNothingDownloaded(installerName, kept);
    tavuron::unique_handle event = CreateStartedEvent();
    bench::ProcessHandles wizard;
    if (!bench::StartProcess({program}, wizard, false))
        bench::Fail("cannot start %ls: error %lu", program.c_str(), ::GetLastError());
    HWND window = nullptr;
    const double launched = bench::NowMs();
    while (!(window = ::FindWindowW(nullptr, title.c_str())) || !::IsWindowVisible(window)) {
        if (::WaitForSingleObject(wizard.process.get(), 0) == WAIT_OBJECT_0) bench::Fail("the wizard ended early");
        if (bench::NowMs() - launched > 60000) bench::Fail("no visible wizard window within 60 s");
        ::Sleep(5);
    }
    HWND button = ::GetDlgItem(window, DownloadButtonId);
    if (!button) bench::Fail("the wizard has no download button");

    ExpectNothingDownloaded(installerName, kept);
    const double pressed = bench::NowMs();
    ::PostMessageW(button, BM_CLICK, 0, 0);
    AwaitInstaller(event.get(), wizard.process.get());
    const double started = bench::NowMs();

    // A successful launch ends the wizard.
    if (::WaitForSingleObject(wizard.process.get(), 60000) != WAIT_OBJECT_0) {
        ::TerminateProcess(wizard.process.get(), 1);
        bench::Fail("the wizard did not end after starting the installer");
    }
    DWORD exitCode = 1;
    ::GetExitCodeProcess(wizard.process.get(), &exitCode);
    const double ended = bench::NowMs();

    const std::wstring downloaded = DownloadedInstaller(installerName);
    unsigned long long bytes = 0;
    if (!FileBytes(downloaded, bytes)) bench::Fail("the downloaded installer is missing");
    Delete(downloaded);
    Delete(PartialInstaller(installerName));

    bench::Result("side=%s bytes=%llu kept=%llu seconds=%.3f exit=%lu exit_after_ms=%.0f", side, bytes, kept,
                  (started - pressed) / 1000.0, exitCode, ended - started);
    return exitCode == 0 ? 0 : 1;
}

// The first `percent` % of `served` as `target`; the bytes left.
unsigned long long LeaveBeginning(const std::wstring& served, const std::wstring& target, int percent) {
    tavuron::unique_hfile in(::CreateFileW(served.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) bench::Fail("cannot open %ls: error %lu", served.c_str(), ::GetLastError());
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(in.get(), &size)) bench::Fail("cannot size %ls", served.c_str());
    const unsigned long long keep = static_cast<unsigned long long>(size.QuadPart) * percent / 100;
    const std::wstring& partial = target;
    tavuron::unique_hfile out(
        ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) bench::Fail("cannot create %ls: error %lu", partial.c_str(), ::GetLastError());
    std::string buffer(1 << 20, '\0');
    for (unsigned long long left = keep; left > 0;) {
        const DWORD want = static_cast<DWORD>(left < buffer.size() ? left : buffer.size());
        DWORD got = 0, written = 0;
        if (!::ReadFile(in.get(), &buffer[0], want, &got, nullptr) || got != want ||
            !::WriteFile(out.get(), buffer.data(), got, &written, nullptr) || written != got)
            bench::Fail("cannot copy into %ls: error %lu", partial.c_str(), ::GetLastError());
        left -= got;
    }
    return keep;
}

int Launch(const std::wstring& file) {
    // As the wizard's worker thread does before it starts the installer.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::string narrow = bench::Narrow(file);
    tavuron::unique_handle event = CreateStartedEvent();
    const double before = bench::NowMs();
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteA(nullptr, nullptr, narrow.c_str(), nullptr, nullptr, SW_SHOWDEFAULT));
    if (result <= 32) bench::Fail("ShellExecuteA failed: %lld", static_cast<long long>(result));
    AwaitInstaller(event.get(), nullptr);
    const double started = bench::NowMs();
    ::CoUninitialize();
    bench::Result("side=launch seconds=%.3f", (started - before) / 1000.0);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"wizard" && argc == 5) return RunWizard(argv[2], argv[3], argv[4]);
    if (mode == L"launch" && argc == 3) return Launch(argv[2]);
    if (mode == L"retry" && argc == 7) {
        const int percent = static_cast<int>(std::wcstol(argv[6], nullptr, 10));
        if (percent <= 0 || percent >= 100) bench::Fail("PERCENT must be between 1 and 99");
        const unsigned long long kept = LeaveBeginning(argv[5], PartialInstaller(argv[4]), percent);
        return RunWizard(argv[2], argv[3], argv[4], "retry", kept);
    }
    if (mode == L"clear" && argc >= 3) {
        for (int i = 2; i < argc; ++i) {
            Delete(DownloadedInstaller(argv[i]));
            Delete(PartialInstaller(argv[i]));
        }
        return 0;
    }
    if (mode == L"leave-installer" && argc == 4) {
        LeaveBeginning(argv[3], DownloadedInstaller(argv[2]), 100);
        return 0;
    }
    bench::Fail("usage: bench_whole_run wizard PROGRAM TITLE INSTALLER_NAME | launch FILE | "
                "retry PROGRAM TITLE INSTALLER_NAME SERVED_FILE PERCENT | clear INSTALLER_NAME... | "
                "leave-installer INSTALLER_NAME SERVED_FILE");
}
