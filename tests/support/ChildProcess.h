// Runs a program of ours as a child process and tells whether it ran to its end.
//
// An exit code is no evidence on its own: under Wine a program killed by a stack overflow
// can exit 0. A child therefore proves its end the way every test program proves it to
// CTest (scripts/wine-test.sh):
//   - a GoogleTest program (usually this test program again, with a filter) by its result
//     file, named on its command line: StartTestChild / RunTestChild. It passes only if it
//     exited 0 and the file shows at least one test run, no failure and not every test
//     skipped; a child whose every test skipped is Skipped(), never Passed().
//   - any other program of ours by a completion marker it writes as its very last act: the
//     parent adds `--completion-marker=PATH` to the command line (an argument, so the
//     child's own children do not inherit it) and the child calls MarkCompleted() last, or
//     MarkCompletedAtExit() first thing in main to have it written after the exit handlers.
//
// Example, in a test program that runs one of its own tests as a child:
//     const testsupport::ChildOutcome child =
//         testsupport::RunTestChild(L"Suite.DISABLED_RunsAlone --gtest_also_run_disabled_tests", 60000);
//     EXPECT_TRUE(child.Passed()) << child.verdict;
#pragma once

#include <windows.h>

#include <string>

namespace testsupport {

struct ChildOutcome {
    bool started = false;
    bool ended = false;             // ended by itself within the time given
    DWORD exitCode = STILL_ACTIVE;  // STILL_ACTIVE when it did not end
    bool ranToEnd = false;          // its result file or marker proves it reached its end
    int ran = 0;                    // test child: tests run, the skipped ones among them
    int skipped = 0;
    std::string verdict;            // "passed", "skipped (all 2 tests: A.b, A.c)", or why not:
                                    // "died part-way (exit code 0)", ...

    // Ended by itself with `expected` after running to its end; a test child whose every
    // test skipped has not passed.
    bool Passed(DWORD expected = 0) const {
        return started && ended && ranToEnd && exitCode == expected && !Skipped();
    }
    // A test child that ran to its end with every test skipped.
    bool Skipped() const { return ranToEnd && ran > 0 && skipped == ran; }
};

class ChildProcess {
public:
    // This test program again, running only the tests `filter` names, with a result file.
    static ChildProcess StartTestChild(const std::wstring& filter, const std::wstring& moreArguments = L"");
    // `program` with `arguments` and --completion-marker=PATH last.
    static ChildProcess StartMarkedChild(const std::wstring& program, const std::wstring& arguments = L"");

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();  // ends a child still running and removes its files

    bool Started() const { return process_ != nullptr; }
    HANDLE Process() const { return process_; }
    DWORD Pid() const { return pid_; }

    // Waits up to `ms` (ends the child after that) and judges how it ended.
    ChildOutcome Wait(DWORD ms);

private:
    enum class Proof { TestResult, Marker };
    ChildProcess(Proof proof, const std::wstring& program, const std::wstring& arguments);

    Proof proof_;
    std::wstring proofFile_;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    DWORD startError_ = 0;  // why it did not start
};

// Starts, waits up to `ms` and judges, as above.
ChildOutcome RunTestChild(const std::wstring& filter, DWORD ms, const std::wstring& moreArguments = L"");
ChildOutcome RunMarkedChild(const std::wstring& program, const std::wstring& arguments, DWORD ms);

// In the child: writes the marker named by --completion-marker= on the command line;
// does nothing without one. Call it as the last act.
void MarkCompleted();
// In the child, first thing in main: the marker is written after every exit handler and
// static destructor registered later (the logging of the process among them).
void MarkCompletedAtExit();

}  // namespace testsupport
