/*
 * Gives controller tests a window that is never shown, with a progress bar inside it, and turns
 * what is posted to the window into a string they can compare. Pump moves messages from the
 * thread's queue into that string, and the waiting calls repeat it until a wanted text appears or
 * time runs out. Position messages to the bar are counted separately by a subclass procedure.
 * Windows queues belong to threads, so construct, pump and destroy the object on one thread. The
 * rest redirects the temporary folder, locates the test setup program and waits for files.
 */
#include "wizard/installer/WizardStandIn.h"

#include <commctrl.h>

#include <stdexcept>
#include <thread>

#include "installer/InstallerController.h"

namespace installertest {

namespace {

const wchar_t kClassName[] = L"TavuronInstallerTestWindow";

// The first call counts the terminator and the second doesn't: a value of 4 characters gives 5,
// then 4. An empty variable therefore gives 1 and counts as present, while 0 is taken as absent.
std::wstring ReadVariable(const wchar_t* name, bool& present) {
    const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
    present = needed != 0;
    if (!present) return {};
    std::wstring value(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, &value[0], needed);
    value.resize(length);
    return value;
}

}  // namespace

WizardStandIn::WizardStandIn() {
    // Loads the progress bar's window class, which must exist before the bar is created.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &::DefWindowProcW;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClassName;
    ::RegisterClassW(&windowClass);  // fails harmlessly when already registered

    window_ = ::CreateWindowExW(0, kClassName, L"Installer test", WS_OVERLAPPEDWINDOW, 0, 0, 400, 200, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!window_) throw std::runtime_error("test window not created");
    progressBar_ = ::CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 10, 10, 300, 20, window_,
                                     nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!progressBar_) throw std::runtime_error("progress bar not created");
    // The object's address travels with the subclass, so the object has to stay where it is while
    // the bar exists.
    if (!::SetWindowSubclass(progressBar_, &WizardStandIn::CountBarMessages, 1, reinterpret_cast<DWORD_PTR>(this)))
        throw std::runtime_error("progress bar not subclassed");
}

LRESULT CALLBACK WizardStandIn::CountBarMessages(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                                 DWORD_PTR self) {
    // Counts and then passes the message on, so the bar still moves and BarPosition reads a real
    // value.
    if (message == PBM_SETPOS) ++reinterpret_cast<WizardStandIn*>(self)->barPositionSends_;
    return ::DefSubclassProc(window, message, wParam, lParam);
}

WizardStandIn::~WizardStandIn() {
    // The subclass goes first, so no message sent during destruction reaches this object.
    // Destroying the window also destroys its child, the bar.
    if (progressBar_) ::RemoveWindowSubclass(progressBar_, &WizardStandIn::CountBarMessages, 1);
    if (window_) ::DestroyWindow(window_);
}

int WizardStandIn::BarPosition() const { return static_cast<int>(::SendMessageW(progressBar_, PBM_GETPOS, 0, 0)); }

void WizardStandIn::Pump() {
    MSG msg;
    // No window filter, so messages for the bar and other windows of this thread are handled too.
    // The call also lets messages sent from other threads be delivered.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Posted messages are taken here, before dispatch: a posted WM_DESTROY must not
        // reach the window procedure as if the window were going away.
        if (msg.hwnd == window_ && msg.message == WM_INSTALLER_STATUS) {
            // A status with wParam 1 and lParam 8 adds "(1,8)".
            sequence_ += "(" + std::to_string(msg.wParam) + "," + std::to_string(msg.lParam) + ")";
            continue;
        }
        if (msg.hwnd == window_ && msg.message == WM_DESTROY) {
            sequence_ += "D";
            continue;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

// The unused parameter gives it the signature PumpUntil expects. It searches everything recorded
// since the last ClearSequence, so clear before waiting for a second run.
bool WizardStandIn::HasRunEnded(const std::string&) const {
    return sequence_.find("(2,0)") != std::string::npos;
}

bool WizardStandIn::HasText(const std::string& text) const { return sequence_.find(text) != std::string::npos; }

// Pumps and tests before looking at the clock, so even a zero timeout handles what is already
// queued.
bool WizardStandIn::PumpUntil(bool (WizardStandIn::*done)(const std::string&) const, const std::string& text,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Pump();
        if ((this->*done)(text)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Waits for new input for at most 50 ms, or for the remaining time if that is shorter: 20
        // ms left waits 20.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left < 50 ? left : 50), QS_ALLINPUT);
    }
}

bool WizardStandIn::WaitForRunEnd(std::chrono::milliseconds timeout) {
    return PumpUntil(&WizardStandIn::HasRunEnded, std::string(), timeout);
}

bool WizardStandIn::WaitForSequence(const std::string& text, std::chrono::milliseconds timeout) {
    return PumpUntil(&WizardStandIn::HasText, text, timeout);
}

// The old values are read before either variable is overwritten, for the destructor to put back.
TemporaryFolderOverride::TemporaryFolderOverride(const std::wstring& folder) {
    oldTmp_ = ReadVariable(L"TMP", hadTmp_);
    oldTemp_ = ReadVariable(L"TEMP", hadTemp_);
    ::SetEnvironmentVariableW(L"TMP", folder.c_str());
    ::SetEnvironmentVariableW(L"TEMP", folder.c_str());
}

// A null value removes the variable, so one that was absent before is absent again instead of left
// empty.
TemporaryFolderOverride::~TemporaryFolderOverride() {
    ::SetEnvironmentVariableW(L"TMP", hadTmp_ ? oldTmp_.c_str() : nullptr);
    ::SetEnvironmentVariableW(L"TEMP", hadTemp_ ? oldTemp_.c_str() : nullptr);
}

std::wstring TestSetupProgram() {
    // The size less one leaves out the literal's terminator. Each byte becomes one wide character,
    // which suits ASCII paths only.
    std::wstring path = L"Z:" + std::wstring(TEST_SETUP_PROGRAM, TEST_SETUP_PROGRAM + sizeof(TEST_SETUP_PROGRAM) - 1);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

// Success means the name exists, not that its writer has finished.
bool WaitForFile(const std::wstring& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace installertest
