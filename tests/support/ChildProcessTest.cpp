/*
 * Checks ChildProcess by having this program start itself again in different roles. The ChildProbe
 * tests are the roles for children judged by a GoogleTest result file, and the --marked-child
 * modes in main() are those for children judged by a marker. The parent tests compare the
 * resulting verdicts, including their exact text for most cases.
 */
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

namespace {

// Run only as children of the tests below.
TEST(ChildProbe, DISABLED_Passes) { EXPECT_TRUE(true); }
// Fails on purpose; the DISABLED_ prefix keeps it out of an ordinary run.
TEST(ChildProbe, DISABLED_Fails) { EXPECT_TRUE(false); }
// Leaves with exit code 0 before GoogleTest can write its result file.
TEST(ChildProbe, DISABLED_EndsTheProcessWithZero) { ::ExitProcess(0); }
TEST(ChildProbe, DISABLED_Skips) { GTEST_SKIP() << "skipped on purpose"; }

std::wstring OwnPath() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

TEST(ChildProcess, TestChildPassesOnlyWhenItsResultFileShowsItsEnd) {
    struct Row {
        const wchar_t* filter;
        bool passes;
        bool skipped;
        const char* verdict;
    };
    // An unmatched filter still exits with 0, so only the count of tests run reveals it. In the
    // last row 2 tests run and 1 is skipped, which remains a pass.
    const Row rows[] = {
        {L"ChildProbe.DISABLED_Passes", true, false, "passed"},
        {L"ChildProbe.DISABLED_EndsTheProcessWithZero", false, false, "died part-way (exit code 0, no result file)"},
        {L"ChildProbe.DISABLED_Fails", false, false, "failures (1 in 1 tests; exit code 1)"},
        {L"NoSuchSuite.*", false, false, "no tests matched (exit code 0)"},
        // A child whose every test skipped proved nothing: skipped, not passed.
        {L"ChildProbe.DISABLED_Skips", false, true, "skipped (all 1 tests: ChildProbe.DISABLED_Skips)"},
        {L"ChildProbe.DISABLED_Passes:ChildProbe.DISABLED_Skips", true, false,
         "passed (1 of 2 tests skipped: ChildProbe.DISABLED_Skips)"},
    };
    for (const Row& row : rows) {
        const testsupport::ChildOutcome child =
            testsupport::RunTestChild(row.filter, 60000, L"--gtest_also_run_disabled_tests");
        // Adds the child's verdict to each failure below, which shows the row concerned.
        SCOPED_TRACE(child.verdict);
        EXPECT_TRUE(child.started && child.ended);
        EXPECT_EQ(child.Passed(), row.passes);
        EXPECT_EQ(child.Skipped(), row.skipped);
        EXPECT_EQ(child.verdict, row.verdict);
    }
}

TEST(ChildProcess, MarkedChildPassesOnlyWithItsMarker) {
    const testsupport::ChildOutcome finished = testsupport::RunMarkedChild(OwnPath(), L"--marked-child finish", 60000);
    EXPECT_TRUE(finished.Passed()) << finished.verdict;

    // This child returns 3 from main(), so it passes only when 3 is the expected code.
    const testsupport::ChildOutcome atExit = testsupport::RunMarkedChild(OwnPath(), L"--marked-child at-exit", 60000);
    EXPECT_TRUE(atExit.Passed(3)) << atExit.verdict;

    const testsupport::ChildOutcome stopped = testsupport::RunMarkedChild(OwnPath(), L"--marked-child stop", 60000);
    EXPECT_TRUE(stopped.ended);
    EXPECT_EQ(stopped.exitCode, 0u);
    EXPECT_FALSE(stopped.Passed());
    EXPECT_EQ(stopped.verdict, "died part-way (exit code 0, no completion marker)");
}

TEST(ChildProcess, ChildThatDoesNotEndIsEndedAndFails) {
    // Keeps the object instead of calling RunMarkedChild(), because the process handle is needed
    // after the wait.
    testsupport::ChildProcess child = testsupport::ChildProcess::StartMarkedChild(OwnPath(), L"--marked-child hang");
    ASSERT_TRUE(child.Started());
    const testsupport::ChildOutcome outcome = child.Wait(500);
    EXPECT_FALSE(outcome.Passed());
    EXPECT_EQ(outcome.verdict, "did not end within 500 ms");
    // A zero timeout succeeds only if the process is already gone when Wait() returns.
    EXPECT_EQ(::WaitForSingleObject(child.Process(), 0), WAIT_OBJECT_0) << "the child was left running";
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before GoogleTest starts; otherwise a marked child would run the whole suite and
    // start children of its own. The parent puts the marker argument after these two.
    if (argc >= 3 && std::strcmp(argv[1], "--marked-child") == 0) {
        const std::string how = argv[2];
        // After writing the marker, this mode falls through to ExitProcess(0) below.
        if (how == "finish") testsupport::MarkCompleted();
        if (how == "at-exit") {
            testsupport::MarkCompletedAtExit();
            // Has to return from main() so that the exit handlers run and write the marker.
            return 3;
        }
        if (how == "hang") ::Sleep(INFINITE);
        ::ExitProcess(0);  // "stop": ends before any marker
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
