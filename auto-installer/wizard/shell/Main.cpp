// Entry of the wizard program: single-instance rule, logging, language, COM, the dialog,
// the installer controller, the message loop and the fixed shutdown order.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <tlhelp32.h>

#include <cstring>
#include <memory>
#include <string>

#include "UniqueAny.h"
#include "InstallerSignerPins.h"  // generated from INSTALLER_SIGNER_PINS, _PRODUCT_NAME, _MIN_VERSION
#include "installer/InstallerController.h"
#include "runtime/LogClient.h"
#include "runtime/LogManager.h"
#include "shell/DelayLoadCheck.h"
#include "shell/LocalizedTexts.h"
#include "shell/WizardWindow.h"
#include "shell/resources/Resource.h"

// The end of each start-up step; only a build that defines this (the benchmark's traced
// copy of this program) records anything.
#ifndef STARTUP_STEP
#define STARTUP_STEP(name) ((void)0)
#endif


InstallerController* g_controller = nullptr;

namespace {

constexpr wchar_t ImageName[] = L"TavuronAIApp.exe";

// True when more than one process runs under our image name (we count ourselves).
// Only the name is compared, case-sensitively; an unreadable process list counts as none.
bool AnotherCopyIsRunning() {
    tavuron::unique_snapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok && count <= 1;
         ok = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.szExeFile[0] != L'\0' && ::lstrcmpW(entry.szExeFile, ImageName) == 0) ++count;
    }
    return count > 1;
}

void ConfigureLogging() {
    const std::wstring path = BuildLogFilePath();
    LogManager& logs = LogManager::Instance();
    if (!path.empty()) logs.SetLogFile(path, 25000000);
    LogManager::SetLevel(6);
    logs.SetDebugOutput(true);
    logs.Start(L"AutoInstaller");
}

void RegisterWindowClass(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WizardDialogProc;
    wc.hInstance = instance;
    wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
    wc.hIconSm = ::LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP));
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = g_windowClassName;
    ::RegisterClassExW(&wc);
}

// True when the delay-loaded DLLs and their functions are there.
// Checked before their first use, on the user-interface thread: a missing one ends the run
// with the notice instead of ending the process.
bool DelayLoadedDllsReady() {
    static bool allReady = false;
    if (allReady) return true;
    const std::string missing = FindMissingDelayImport(reinterpret_cast<const BYTE*>(::GetModuleHandleW(nullptr)),
                                                       g_delayImports, RealDelayLoadCalls(), nullptr);
    if (!missing.empty()) {
        if (LogManager::IsEnabled(LogLevel::Error))
            NX::LogE() << L"system library not available: " << std::wstring(missing.begin(), missing.end());
        return false;
    }
    allReady = true;
    return true;
}

// The window reaches the controller through these; they tolerate a missing controller.
WizardHooks ControllerHooks() {
    WizardHooks hooks;
    hooks.startRun = [] {
        if (!DelayLoadedDllsReady()) {
            ::PostMessageW(g_wizardWindow, WM_INSTALLER_STATUS, StatusFailure, 8);
            ::PostMessageW(g_wizardWindow, WM_INSTALLER_STATUS, StatusRunEnded, 0);
            return;
        }
        if (g_controller) g_controller->Start();
    };
    hooks.isRunning = [] { return g_controller && g_controller->IsRunning(); };
    hooks.cancelRun = [] {
        if (g_controller) g_controller->Cancel();
    };
    hooks.isCancelRequested = [] { return g_controller && g_controller->IsCancelRequested(); };
    hooks.shellExecute = [](HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                            INT show) -> HINSTANCE {
        if (!DelayLoadedDllsReady()) return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_DLLNOTFOUND));
        return ::ShellExecuteW(owner, verb, file, parameters, directory, show);
    };
    return hooks;
}

int RunMessageLoop(HACCEL accelerators) {
    MSG msg{};
    BOOL got;
    while ((got = ::GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (got == -1) break;
        if (::TranslateAcceleratorW(msg.hwnd, accelerators, &msg)) continue;
        // Tab, Enter, Space and Escape have their dialog meaning in the wizard.
        if (IsWizardDialogMessage(g_wizardWindow, &msg)) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return got == -1 ? 0 : static_cast<int>(msg.wParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
    // DLLs loaded from here on, the delay-loaded ones too, come from System32 only, never
    // from the program's folder or the current one.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    STARTUP_STEP("entry");
    if (AnotherCopyIsRunning()) return 0;
    STARTUP_STEP("single_instance");

    ConfigureLogging();
    STARTUP_STEP("logging");

    std::memset(g_appTitle, 0, sizeof(g_appTitle));
    std::memset(g_windowClassName, 0, sizeof(g_windowClassName));
    if (commandLine && commandLine[0] != L'\0') SelectLanguageFromCommandLine(commandLine);

    ::CoInitialize(nullptr);
    STARTUP_STEP("com");
    ::LoadStringW(instance, IDS_WINDOW_CLASS, g_windowClassName, 100);
    ::LoadStringW(instance, IDS_APP_TITLE, g_appTitle, 100);
    RegisterWindowClass(instance);
    STARTUP_STEP("window_class");
    g_instance = instance;
    ::InitCommonControls();
    STARTUP_STEP("common_controls");

    SetWizardHooks(ControllerHooks());
    g_wizardWindow = ::CreateDialogParamW(g_instance, MAKEINTRESOURCEW(IDD_WIZARD), nullptr, WizardDialogProc, 0);
    STARTUP_STEP("dialog");
    if (!g_wizardWindow) return 0;
    ::ShowWindow(g_wizardWindow, SW_SHOW);
    STARTUP_STEP("shown");
    // There is no accelerator table among the resources; the lookup yields none.
    HACCEL accelerators = ::LoadAcceleratorsW(g_instance, MAKEINTRESOURCEW(IDS_WINDOW_CLASS));

    std::unique_ptr<InstallerController> controller;
    // libcurl is set up at the first transfer, so no delay-loaded DLL is needed before the
    // first press; the press checks them all first.
    if (HWND progress = ::GetDlgItem(g_wizardWindow, IDC_PROGRESS)) {
        controller = std::make_unique<InstallerController>(
            progress, SignerPinsFromSetting(kInstallerSignerPins),
            InstallerIdentityFromSettings(kInstallerProductName, kInstallerMinVersion));
        g_controller = controller.get();
    }
    STARTUP_STEP("controller");

    const int exitCode = RunMessageLoop(accelerators);

    // Fixed order: the controller joins its worker, then logging writes its last batch,
    // then COM goes.
    g_controller = nullptr;
    controller.reset();
    LogManager::Instance().Stop();
    ::CoUninitialize();
    return exitCode;
}
