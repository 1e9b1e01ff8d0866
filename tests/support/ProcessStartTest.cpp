#include "support/ProcessStart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int LinesWith(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(ProcessStart, OnlyError1359IsTriedAgainAtMostThreeTimesInAllAndEachRetryIsPrinted) {
    struct Row {
        const char* name;
        std::vector<DWORD> errors;  // one per try; 0 = the try succeeds
        BOOL result;
        int tries;
        DWORD lastError;  // after a failure
    };
    const Row rows[] = {
        {"first try", {0}, TRUE, 1, 0},
        {"1359 then success", {ERROR_INTERNAL_ERROR, 0}, TRUE, 2, 0},
        {"1359 twice then success", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, TRUE, 3, 0},
        {"1359 three times", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, FALSE, 3,
         ERROR_INTERNAL_ERROR},
        {"other error", {ERROR_FILE_NOT_FOUND, 0}, FALSE, 1, ERROR_FILE_NOT_FOUND},
        {"1359 then another error", {ERROR_INTERNAL_ERROR, ERROR_ACCESS_DENIED, 0}, FALSE, 2, ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        int tries = 0;
        ::testing::internal::CaptureStdout();
        const BOOL result = testsupport::StartTryingAgainOn1359(
            "probe",
            [&] {
                const DWORD error = row.errors[static_cast<size_t>(tries++)];
                if (error == 0) return TRUE;
                ::SetLastError(error);
                return FALSE;
            },
            1);
        const DWORD lastError = ::GetLastError();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, row.result) << row.name;
        // Every try but the last failed with 1359 and was tried again; a start that still
        // failed after a retry says so last.
        const int finalLine = !result && row.tries > 1 ? 1 : 0;
        EXPECT_EQ(LinesWith(printed, "with error 1359; trying again"), row.tries - 1) << row.name << ": " << printed;
        EXPECT_EQ(LinesWith(printed, "starting probe failed at try"), row.tries - 1 + finalLine)
            << row.name << ": " << printed;
        EXPECT_EQ(tries, row.tries) << row.name;
        if (!result) {
            EXPECT_EQ(lastError, row.lastError) << row.name;
        }
    }
}

}  // namespace
