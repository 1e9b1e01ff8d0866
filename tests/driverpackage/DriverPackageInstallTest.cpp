// The tested driver package installed the way pnputil and devcon install one: a root
// device with the package's hardware id, then UpdateDriverForPlugAndPlayDevicesW. Setup,
// not this test, copies the files, registers and calls the co-installer, which starts the
// wizard that setup put into Program Files.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "RootDevice.h"
#include "UniqueAny.h"
#include "coinstaller/CoInstallerTestSupport.h"
#include "support/DebugCapture.h"

namespace {

using namespace std::chrono_literals;

constexpr wchar_t kHardwareId[] = L"Root\\OrvTavuronTestDevice";
constexpr wchar_t kInfName[] = L"tavuron-test-device.inf";
constexpr wchar_t kDllName[] = L"TavuronAICoInstaller.dll";
constexpr wchar_t kWizardName[] = L"TavuronAIApp.exe";
constexpr wchar_t kWizardTitle[] = L"Orv TavuronAI";

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::vector<char> FileBytes(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool SameContent(const std::wstring& a, const std::wstring& b) {
    const std::vector<char> bytes = FileBytes(a);
    return !bytes.empty() && bytes == FileBytes(b);
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring SystemFolder() {
    wchar_t dir[MAX_PATH] = {};
    ::GetSystemDirectoryW(dir, MAX_PATH);
    return dir;
}

// The package folder as a device maker ships it: the INF and the two files beside it.
class PackageFolder {
public:
    PackageFolder() {
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        dir_ = std::wstring(temp) + L"tavuron-driver-package-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        const std::wstring inf = coinsttest::WindowsPathFromEnv("TAVURON_SOURCE_DIR") + L"\\docs\\integrators\\" + kInfName;
        ok_ = Copy(inf, kInfName) && Copy(DllSource(), kDllName) && Copy(WizardSource(), kWizardName);
    }
    ~PackageFolder() {
        for (const wchar_t* name : {kInfName, kDllName, kWizardName}) ::DeleteFileW((dir_ + L"\\" + name).c_str());
        ::RemoveDirectoryW(dir_.c_str());
    }
    bool Ok() const { return ok_; }
    std::wstring Inf() const { return dir_ + L"\\" + kInfName; }
    static std::wstring DllSource() { return coinsttest::WindowsPathFromEnv("TAVURON_COINSTALLER_DLL"); }
    static std::wstring WizardSource() { return coinsttest::WindowsPathFromEnv("TAVURON_WIZARD_EXE"); }

private:
    bool Copy(const std::wstring& from, const wchar_t* name) {
        const bool copied = ::CopyFileW(from.c_str(), (dir_ + L"\\" + name).c_str(), FALSE) != FALSE;
        if (!copied) ADD_FAILURE() << "cannot copy " << Narrow(from) << ": error " << ::GetLastError();
        return copied;
    }
    std::wstring dir_;
    bool ok_ = false;
};

struct Process {
    DWORD pid = 0;
    DWORD parent = 0;
};

std::vector<Process> ProcessesNamed(const wchar_t* image) {
    std::vector<Process> found;
    const tavuron::unique_snapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        if (::lstrcmpW(entry.szExeFile, image) == 0) found.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
    return found;
}

std::wstring ImagePath(HANDLE process) {
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    return ::QueryFullProcessImageNameW(process, 0, path, &size) ? std::wstring(path, size) : std::wstring();
}

struct WindowSearch {
    DWORD pid;
    const wchar_t* title;
    HWND found;
};

HWND VisibleWindowOf(DWORD pid, const wchar_t* title) {
    WindowSearch search{pid, title, nullptr};
    ::EnumWindows(
        [](HWND wnd, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<WindowSearch*>(param);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(wnd, &owner);
            wchar_t text[64] = {};
            ::GetWindowTextW(wnd, text, 64);
            if (owner != s->pid || !::IsWindowVisible(wnd) || ::lstrcmpW(text, s->title) != 0) return TRUE;
            s->found = wnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Function codes in the order the co-installer traced them.
std::vector<int> TracedFunctionCodes(const std::vector<std::wstring>& lines) {
    const std::wstring marker = L"OrvTavuronCoInstaller DI_FUNCTION: ";
    std::vector<int> codes;
    for (const auto& line : lines)
        if (line.rfind(marker, 0) == 0) codes.push_back(std::stoi(line.substr(marker.size())));
    return codes;
}

size_t IndexOf(const std::vector<std::wstring>& lines, const std::wstring& text, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::wstring::npos) return i;
    return lines.size();
}

std::string Joined(const std::vector<std::wstring>& lines) {
    std::string out;
    for (const auto& line : lines) out += "  " + Narrow(line) + "\n";
    return out;
}

class DriverPackageInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!coinsttest::RunningUnderWine())
            GTEST_SKIP() << "On Windows setup installs the device in its own process (DrvInst.exe, session 0), "
                            "needs administrator rights and a signed catalog; install the package with pnputil there";
        ASSERT_TRUE(ProcessesNamed(kWizardName).empty()) << "a wizard already runs in this prefix";
        unsigned removed = 0;
        const road::SetupResult r = road::RemoveDevices(kHardwareId, &removed);
        ASSERT_TRUE(r) << "removing an earlier test device: " << Narrow(r.step) << " " << r.error;
        // What an earlier run installed must not count as arriving now.
        ::DeleteFileW(installedDll_.c_str());
        ::DeleteFileW(installedWizard_.c_str());
        ASSERT_FALSE(Exists(installedDll_));
        ASSERT_FALSE(Exists(installedWizard_));
    }

    void TearDown() override {
        for (const Process& p : ProcessesNamed(kWizardName)) {
            const tavuron::unique_handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.pid));
            if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
                ::TerminateProcess(process.get(), 1);
                ::WaitForSingleObject(process.get(), 5000);
            }
        }
        unsigned removed = 0;
        road::RemoveDevices(kHardwareId, &removed);
    }

    const std::wstring installedDll_ = SystemFolder() + L"\\" + kDllName;
    const std::wstring installedWizard_ = coinsttest::WizardInstallPath();
};

TEST_F(DriverPackageInstall, SetupCopiesRegistersAndCallsTheCoInstallerWhichStartsTheWizard) {
    PackageFolder package;
    ASSERT_TRUE(package.Ok());
    coinsttest::CompanionKey key;  // nothing installed
    key.SetDword(L"Flags", 0x10);  // the co-installer traces; read when setup loads it
    testsupport::DebugCapture capture;

    bool reboot = true;
    const road::SetupResult installed = road::InstallRootDevice(package.Inf(), kHardwareId, &reboot);
    ASSERT_TRUE(installed) << Narrow(installed.step) << " failed with " << installed.error;
    EXPECT_FALSE(reboot);
    const std::vector<std::wstring> traces = capture.Lines();

    // Setup copied both files from the package.
    EXPECT_TRUE(SameContent(installedDll_, PackageFolder::DllSource())) << "not the built DLL: " << Narrow(installedDll_);
    EXPECT_TRUE(SameContent(installedWizard_, PackageFolder::WizardSource()))
        << "not the built wizard: " << Narrow(installedWizard_);

    // ... registered the co-installer in the device's driver key ...
    std::vector<std::wstring> coinstallers;
    DWORD type = REG_NONE;
    const road::SetupResult read = road::ReadDriverValue(kHardwareId, L"CoInstallers32", &coinstallers, &type);
    ASSERT_TRUE(read) << Narrow(read.step) << " failed with " << read.error;
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(coinstallers, std::vector<std::wstring>{L"TavuronAICoInstaller.dll,OrvTavuronCoInstaller"});
    // Hardware ids match whatever their letter case, as setup matches them.
    std::vector<std::wstring> sameValue;
    EXPECT_TRUE(road::ReadDriverValue(L"ROOT\\orvtavurontestdevice", L"CoInstallers32", &sameValue, &type));
    EXPECT_EQ(sameValue, coinstallers);

    // ... and called it in this process, the end of the installation included.
    const std::vector<int> codes = TracedFunctionCodes(traces);
    ASSERT_NE(std::find(codes.begin(), codes.end(), 0x1E), codes.end()) << "traces:\n" << Joined(traces);
    const size_t finish = IndexOf(traces, L"OrvTavuronCoInstaller DI_FUNCTION: 30");
    const size_t decided = IndexOf(traces, L"OrvTavuronCoInstaller: NEWDEVICEWIZARD_FINISHINSTALL", finish);
    const size_t started = IndexOf(traces,
                                   L"OrvTavuronCoInstaller: RunWizardProcess pRunWizData->WizardExePath " +
                                       installedWizard_,
                                   decided);
    EXPECT_LT(started, traces.size()) << "traces:\n" << Joined(traces);
    EXPECT_EQ(IndexOf(traces, L"Failed Error code"), traces.size()) << "traces:\n" << Joined(traces);
    std::printf("function codes setup passed to the co-installer:");
    for (int code : codes) std::printf(" %d", code);
    std::printf("\n");

    // The wizard runs from where setup put it, started by this process (setup called the
    // co-installer here), and shows its window.
    Process wizard;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    HWND window = nullptr;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto running = ProcessesNamed(kWizardName);
        if (!running.empty()) {
            wizard = running.front();
            window = VisibleWindowOf(wizard.pid, kWizardTitle);
            if (window) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(wizard.pid, 0u) << "no wizard process";
    EXPECT_EQ(wizard.parent, ::GetCurrentProcessId());
    const tavuron::unique_handle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, wizard.pid));
    ASSERT_TRUE(process);
    EXPECT_EQ(::CompareStringOrdinal(ImagePath(process.get()).c_str(), -1, installedWizard_.c_str(), -1, TRUE),
              CSTR_EQUAL)
        << Narrow(ImagePath(process.get()));
    ASSERT_NE(window, nullptr) << "the wizard showed no window";
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_EQ(::WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0) << "the wizard did not close";

    // Removing the device tells the co-installer too, and leaves no device behind.
    capture.Clear();
    unsigned removed = 0;
    ASSERT_TRUE(road::RemoveDevices(kHardwareId, &removed));
    EXPECT_EQ(removed, 1u);
    EXPECT_TRUE(capture.Contains(L"OrvTavuronCoInstaller DI_FUNCTION: 5"));
    EXPECT_EQ(road::ReadDriverValue(kHardwareId, L"CoInstallers32", &coinstallers, &type).error,
              static_cast<DWORD>(ERROR_NOT_FOUND));
}

}  // namespace
