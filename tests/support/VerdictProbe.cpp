// Tests of every outcome the verdict of scripts/wine-test.sh tells apart. Never run as an
// entry of its own: verdict_test.sh picks one outcome at a time with a filter.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

namespace {

// Each frame keeps a buffer the optimizer cannot drop, so the recursion reaches the guard page.
int Recurse(int depth) {
    volatile char frame[4096];
    frame[depth % sizeof(frame)] = static_cast<char>(depth);
    return Recurse(depth + 1) + frame[0];
}

TEST(VerdictProbe, Passes) { EXPECT_EQ(1 + 1, 2); }

TEST(VerdictProbe, Fails) { EXPECT_EQ(1 + 1, 3); }

TEST(VerdictProbe, Skips) { GTEST_SKIP() << "skipped on purpose"; }

TEST(VerdictProbe, OverflowsTheStack) { EXPECT_NE(Recurse(0), 0); }

TEST(VerdictProbe, WritesThroughNull) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

TEST(VerdictProbe, EndsTheProcessWithZero) { ::ExitProcess(0); }

}  // namespace

// Exits with VERDICT_PROBE_EXIT when set, whatever the tests did: a program that fails
// after its tests, in its own shutdown.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (const char* code = std::getenv("VERDICT_PROBE_EXIT")) return std::atoi(code);
    return result;
}
