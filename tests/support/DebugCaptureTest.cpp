#include "support/DebugCapture.h"
#include "support/HandleCount.h"

#include <windows.h>

#include <gtest/gtest.h>

TEST(DebugCapture, RecordsWideAndAnsiOutput) {
    testsupport::DebugCapture capture;
    ::OutputDebugStringW(L"wide line \u00e9");
    ::OutputDebugStringA("ansi line");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], L"wide line \u00e9");
    EXPECT_EQ(lines[1], L"ansi line");
}

TEST(KernelHandleCount, FollowsHandlesOpenedAndClosed) {
    const auto before = testsupport::KernelHandleCount();
    ASSERT_TRUE(before.has_value()) << "the system lists no handles for this process";
    HANDLE events[10];
    for (HANDLE& e : events) e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto during = testsupport::KernelHandleCount();
    for (HANDLE e : events) ::CloseHandle(e);
    const auto after = testsupport::KernelHandleCount();
    ASSERT_TRUE(during && after);
    EXPECT_GE(*during, *before + 10);
    EXPECT_LE(*after, *before);
}
