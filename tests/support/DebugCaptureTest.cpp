#include "support/DebugCapture.h"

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
