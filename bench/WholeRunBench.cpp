// The run as the person gets it, and the last of its peers.
//   bench_whole_run.exe wizard PROGRAM TITLE INSTALLER_NAME
//     starts the wizard, presses its download button once the window is visible and
//     reports the time from the press until the installer process runs; then waits for
//     the wizard to end and deletes the downloaded installer from the temporary folder.
//   bench_whole_run.exe retry PROGRAM TITLE INSTALLER_NAME SERVED_FILE PERCENT
//     leaves the first PERCENT % of SERVED_FILE where a cut download of the wizard leaves
//     it (its partial file in the temporary folder), then measures as "wizard" does.
//   bench_whole_run.exe launch FILE
//     starts FILE as the wizard does (ShellExecuteA, default action) and reports the
//     time until the installer process runs.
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

// Where the wizard downloads the installer to, made if it is not there yet.
std::wstring DownloadFolder() {
    std::wstring temp(MAX_PATH + 1, L'\0');
    temp.resize(::GetTempPathW(static_cast<DWORD>(temp.size()), &temp[0]));
    const std::wstring folder = temp + kDownloadFolderName;
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder + L"\\";
}

int RunWizard(const std::wstring& program, const std::wstring& title, const std::wstring& installerName,
              const char* side = "wizard", unsigned long long kept = 0) {
    if (::FindWindowW(nullptr, title.c_str())) bench::Fail("a window with that title already exists");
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

    const std::wstring downloaded = DownloadFolder() + installerName;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(downloaded.c_str(), GetFileExInfoStandard, &data))
        bench::Fail("the downloaded installer is missing");
    const unsigned long long bytes = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // The installer may still be closing its image for a moment.
    for (int i = 0; i < 100 && !::DeleteFileW(downloaded.c_str()); ++i) ::Sleep(50);

    bench::Result("side=%s bytes=%llu kept=%llu seconds=%.3f exit=%lu exit_after_ms=%.0f", side, bytes, kept,
                  (started - pressed) / 1000.0, exitCode, ended - started);
    return exitCode == 0 ? 0 : 1;
}

// The bytes a download cut at `percent` leaves: the file's beginning in its partial file.
unsigned long long LeavePartialFile(const std::wstring& served, const std::wstring& installerName, int percent) {
    tavuron::unique_hfile in(::CreateFileW(served.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) bench::Fail("cannot open %ls: error %lu", served.c_str(), ::GetLastError());
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(in.get(), &size)) bench::Fail("cannot size %ls", served.c_str());
    const unsigned long long keep = static_cast<unsigned long long>(size.QuadPart) * percent / 100;
    const std::wstring partial = DownloadFolder() + installerName + L".part";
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
        const unsigned long long kept = LeavePartialFile(argv[5], argv[4], percent);
        return RunWizard(argv[2], argv[3], argv[4], "retry", kept);
    }
    bench::Fail("usage: bench_whole_run wizard PROGRAM TITLE INSTALLER_NAME | launch FILE | "
                "retry PROGRAM TITLE INSTALLER_NAME SERVED_FILE PERCENT");
}
