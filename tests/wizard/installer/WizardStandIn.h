// A real top-level window with a real progress bar that records what the installer
// controller posts to it, and helpers the controller tests share.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace installertest {

class WizardStandIn {
public:
    WizardStandIn();
    ~WizardStandIn();
    WizardStandIn(const WizardStandIn&) = delete;
    WizardStandIn& operator=(const WizardStandIn&) = delete;

    HWND Window() const { return window_; }
    HWND ProgressBar() const { return progressBar_; }
    int BarPosition() const;
    // PBM_SETPOS messages the progress bar has received.
    int BarPositionSends() const { return barPositionSends_; }

    // Pumps messages until the run-ended message (2, 0) arrives; false on timeout.
    bool WaitForRunEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Pumps until the given text appears in Sequence(); false on timeout.
    bool WaitForSequence(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Pumps whatever is queued now.
    void Pump();

    // "(1,1)(1,2)...D(1,8)(2,0)": status messages as (wParam,lParam), WM_DESTROY as D.
    std::string Sequence() const { return sequence_; }
    void ClearSequence() { sequence_.clear(); }

private:
    bool PumpUntil(bool (WizardStandIn::*done)(const std::string&) const, const std::string& text,
                   std::chrono::milliseconds timeout);
    bool HasRunEnded(const std::string&) const;
    bool HasText(const std::string& text) const;

    static LRESULT CALLBACK CountBarMessages(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                             DWORD_PTR self);

    HWND window_ = nullptr;
    HWND progressBar_ = nullptr;
    std::string sequence_;
    std::atomic<int> barPositionSends_{0};
};

// Points TMP and TEMP of this process (and so of the programs it starts) at a folder
// while it lives.
class TemporaryFolderOverride {
public:
    explicit TemporaryFolderOverride(const std::wstring& folder);
    ~TemporaryFolderOverride();
    TemporaryFolderOverride(const TemporaryFolderOverride&) = delete;
    TemporaryFolderOverride& operator=(const TemporaryFolderOverride&) = delete;

private:
    std::wstring oldTmp_, oldTemp_;
    bool hadTmp_ = false, hadTemp_ = false;
};

// The small installer stand-in program built with the tests, as a Windows path.
std::wstring TestSetupProgram();

// Waits for a file to appear; false on timeout.
bool WaitForFile(const std::wstring& path, std::chrono::milliseconds timeout);

}  // namespace installertest
