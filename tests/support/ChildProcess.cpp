/*
 * Starts a child process that must leave a proof file, then judges the child by that file together
 * with its exit code. The constructor picks a fresh temporary path and passes it on the command
 * line, either as GoogleTest's XML output or as a completion marker. Wait() collects the exit code
 * and then parses the XML or checks that the marker exists. The ChildProcess object owns the
 * process handle and the proof file, so Wait() has to finish before it is destroyed.
 * MarkCompleted() is the child's side of the marker agreement.
 */
#include "support/ChildProcess.h"

#include "support/ProcessStart.h"
#include "support/TextConvert.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace testsupport {

namespace {

// Used by both sides: the parent appends it and MarkCompleted() looks for it as a prefix. The path
// starts right after the equals sign.
constexpr wchar_t kMarkerFlag[] = L"--completion-marker=";

std::wstring OwnPath() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// The process id separates test programs running at the same time, and the interlocked counter
// separates threads and repeated calls: tavuron-child-1234-1.xml, then tavuron-child-1234-2.xml.
std::wstring UniqueTempFile(const wchar_t* kind) {
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    static LONG counter = 0;
    return std::wstring(folder) + L"tavuron-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::InterlockedIncrement(&counter)) + L"." + kind;
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A missing file reads as empty text, so JudgeTestResult() reports both as "no result file".
std::string ReadAll(const std::wstring& path) {
    std::string text;
    if (FILE* file = _wfopen(path.c_str(), L"rb")) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

// Counts matches that do not overlap. `what` must not be empty, because the search moves on by its
// length.
int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// The value of `name="..."` inside one tag, empty when absent.
std::string Attribute(const std::string& tag, const std::string& name) {
    // The leading space matters: without it, a search for name=" would also match inside
    // classname=".
    const std::string key = " " + name + "=\"";
    const size_t at = tag.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    const size_t to = tag.find('"', from);
    return to == std::string::npos ? std::string() : tag.substr(from, to - from);
}

// The rule of scripts/wine-test.sh, on GoogleTest's XML result file.
void JudgeTestResult(const std::wstring& file, ChildOutcome& outcome) {
    const std::string text = ReadAll(file);
    const std::string code = std::to_string(outcome.exitCode);
    // The closing root tag comes last in the file, so without it the child stopped before or
    // during writing, even if it exited with 0.
    if (text.find("</testsuites>") == std::string::npos) {
        outcome.verdict = "died part-way (exit code " + code + (text.empty() ? ", no result file)" : ", result file cut)");
        return;
    }
    // Provisional: the last lines of this function take it back unless the verdict starts with
    // "passed" or "skipped".
    outcome.ranToEnd = true;
    int ran = 0, failures = 0;
    std::string skippedNames;
    for (size_t at = text.find("<testcase "); at != std::string::npos; at = text.find("<testcase ", at + 1)) {
        const size_t tagEnd = text.find('>', at);
        const std::string tag = text.substr(at, tagEnd == std::string::npos ? std::string::npos : tagEnd - at);
        // Tests that are listed but did not run, such as disabled ones, count neither as run nor
        // as skipped.
        if (Attribute(tag, "status") != "run") continue;
        // The test's own elements reach up to its closing tag; a self-closed one has none.
        const bool selfClosed = tagEnd != std::string::npos && tagEnd > 0 && text[tagEnd - 1] == '/';
        // Searching for a closing tag after a self-closed test would find the next test's, and
        // that test's failures would be counted twice.
        const size_t close = selfClosed ? tagEnd : text.find("</testcase>", at);
        const std::string body = text.substr(at, close == std::string::npos ? std::string::npos : close - at);
        // Counted before nameless entries are dropped, so a failed set-up still fails the child
        // without raising `ran`. One test with two failed checks counts as 2.
        failures += CountOf(body, "<failure ");
        // A failure outside any test (an environment's set-up) comes as a test without a name.
        const std::string name = Attribute(tag, "name");
        if (name.empty()) continue;
        ++ran;
        // Either sign of a skip is enough: the result attribute or a <skipped element in the body.
        if (Attribute(tag, "result") == "skipped" || body.find("<skipped") != std::string::npos) {
            ++outcome.skipped;
            skippedNames += (skippedNames.empty() ? "" : ", ") + Attribute(tag, "classname") + "." + name;
        }
    }
    outcome.ran = ran;
    // The order decides the verdict. Failures come first, and the check for no tests must precede
    // the skip check, because 0 skipped of 0 run would look like all skipped. Three good tests
    // with exit code 1 give "exit code 1 after 3 tests passed", which is no pass.
    if (failures > 0)
        outcome.verdict = "failures (" + std::to_string(failures) + " in " + std::to_string(ran) + " tests; exit code " + code + ")";
    else if (ran <= 0)
        outcome.verdict = "no tests matched (exit code " + code + ")";
    else if (outcome.exitCode != 0)
        outcome.verdict = "exit code " + code + " after " + std::to_string(ran) + " tests passed";
    else if (outcome.skipped == ran)
        outcome.verdict = "skipped (all " + std::to_string(ran) + " tests: " + skippedNames + ")";
    else if (outcome.skipped > 0)
        outcome.verdict = "passed (" + std::to_string(outcome.skipped) + " of " + std::to_string(ran) +
                          " tests skipped: " + skippedNames + ")";
    else
        outcome.verdict = "passed";
    // Only a pass or a skip counts as a run to the end: the caller's Passed() then needs exit code 0.
    if (outcome.verdict.compare(0, 6, "passed") != 0 && outcome.verdict.compare(0, 7, "skipped") != 0)
        outcome.ranToEnd = false;
}

}  // namespace

// Starts the child at once. A failed start does not throw; its error is kept for Wait() to report.
// The proof path is deleted first, since a file left by an earlier process with the same id would
// pass as this child's proof.
ChildProcess::ChildProcess(Proof proof, const std::wstring& program, const std::wstring& arguments)
    : proof_(proof), proofFile_(UniqueTempFile(proof == Proof::TestResult ? L"xml" : L"done")) {
    ::DeleteFileW(proofFile_.c_str());
    // Only the program path is quoted here; `arguments` goes in as it stands, so the caller must
    // quote parts that contain spaces.
    std::wstring commandLine = L"\"" + program + L"\"";
    if (!arguments.empty()) commandLine += L" " + arguments;
    // The quotes enclose flag and path together, so a temporary folder with spaces still arrives
    // as one argument.
    commandLine += proof == Proof::TestResult ? L" \"--gtest_output=xml:" + proofFile_ + L"\""
                                              : L" \"" + std::wstring(kMarkerFlag) + proofFile_ + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // The label is the bare file name. Without a separator, npos + 1 wraps to 0 and the whole
    // string is used. CreateProcessW may write to the command line, hence the mutable data().
    if (StartTryingAgainOn1359(Utf8(program.substr(program.find_last_of(L"\\/") + 1)) + " as a child", [&] {
            return ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &info);
        })) {
        ::CloseHandle(info.hThread);
        // Holding the handle keeps the exit code readable after the child has ended; the
        // destructor closes it.
        process_ = info.hProcess;
        pid_ = info.dwProcessId;
    } else {
        startError_ = ::GetLastError();
    }
}

ChildProcess ChildProcess::StartTestChild(const std::wstring& filter, const std::wstring& moreArguments) {
    // The whole filter is quoted as one argument, so further flags belong in moreArguments.
    std::wstring arguments = L"\"--gtest_filter=" + filter + L"\"";
    if (!moreArguments.empty()) arguments += L" " + moreArguments;
    return ChildProcess(Proof::TestResult, OwnPath(), arguments);
}

ChildProcess ChildProcess::StartMarkedChild(const std::wstring& program, const std::wstring& arguments) {
    return ChildProcess(Proof::Marker, program, arguments);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : proof_(other.proof_),
      proofFile_(std::move(other.proofFile_)),
      process_(other.process_),
      pid_(other.pid_),
      startError_(other.startError_) {
    // Emptied so that the moved-from object's destructor neither ends the child nor deletes the
    // proof file that now belong to the new object.
    other.process_ = nullptr;
    other.proofFile_.clear();
}

ChildProcess::~ChildProcess() {
    if (process_) {
        // A zero timeout only asks whether the child still runs. Termination is asynchronous, so
        // the wait after it gives the child up to 5 seconds to go before its file is deleted.
        if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_, 99);
            ::WaitForSingleObject(process_, 5000);
        }
        ::CloseHandle(process_);
    }
    if (!proofFile_.empty()) ::DeleteFileW(proofFile_.c_str());
}

ChildOutcome ChildProcess::Wait(DWORD ms) {
    ChildOutcome outcome;
    outcome.started = process_ != nullptr;
    if (!outcome.started) {
        outcome.verdict = "did not start, error " + std::to_string(startError_);
        return outcome;
    }
    // A failed wait lands here as well as a timeout. `ended` stays false, so the outcome cannot
    // pass even if a proof file exists.
    if (::WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) {
        ::TerminateProcess(process_, 99);
        ::WaitForSingleObject(process_, 5000);
        outcome.verdict = "did not end within " + std::to_string(ms) + " ms";
        return outcome;
    }
    outcome.ended = true;
    ::GetExitCodeProcess(process_, &outcome.exitCode);
    if (proof_ == Proof::TestResult) {
        JudgeTestResult(proofFile_, outcome);
    } else {
        // Only the marker's existence counts, not its content. The exit code is left to
        // Passed(expected), so a child meant to exit with 3 can still pass.
        outcome.ranToEnd = Exists(proofFile_);
        outcome.verdict = outcome.ranToEnd ? "ran to its end, exit code " + std::to_string(outcome.exitCode)
                                           : "died part-way (exit code " + std::to_string(outcome.exitCode) +
                                                 ", no completion marker)";
    }
    return outcome;
}

ChildOutcome RunTestChild(const std::wstring& filter, DWORD ms, const std::wstring& moreArguments) {
    // The temporary ChildProcess lives until the full expression ends, so the result file is
    // judged before the destructor removes it.
    return ChildProcess::StartTestChild(filter, moreArguments).Wait(ms);
}

ChildOutcome RunMarkedChild(const std::wstring& program, const std::wstring& arguments, DWORD ms) {
    return ChildProcess::StartMarkedChild(program, arguments).Wait(ms);
}

// Fetches the command line itself instead of taking arguments, so that it can also serve as an
// exit handler.
void MarkCompleted() {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!args) return;
    const size_t flagLength = std::wcslen(kMarkerFlag);
    for (int i = 1; i < count; ++i) {
        if (std::wcsncmp(args[i], kMarkerFlag, flagLength) == 0) {
            // An empty file is enough. CREATE_ALWAYS accepts one that is already there.
            const HANDLE file = ::CreateFileW(args[i] + flagLength, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
        }
    }
    ::LocalFree(args);
}

// Exit handlers run in reverse order of registration, so the earliest registered runs last. A
// child that ends through abort() skips them and leaves no marker.
void MarkCompletedAtExit() { std::atexit(&MarkCompleted); }

}  // namespace testsupport
