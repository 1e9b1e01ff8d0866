// Runs with LC_ALL set to a locale; checks the language chosen before main.
#include "shell/LocalizedTexts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

TEST(UiLanguageSelection, StaticInitialisationFollowsInterfaceLanguage) {
    const std::string expectedUi = Env("TAVURON_EXPECTED_UI_LANGUAGE");
    const std::string expectedCode = Env("TAVURON_EXPECTED_LANGUAGE");
    ASSERT_FALSE(expectedUi.empty()) << "TAVURON_EXPECTED_UI_LANGUAGE not set";
    ASSERT_FALSE(expectedCode.empty()) << "TAVURON_EXPECTED_LANGUAGE not set";

    // Precondition: the environment really gives this interface language.
    ASSERT_EQ(::GetUserDefaultUILanguage(), static_cast<LANGID>(std::stoul(expectedUi, nullptr, 16)))
        << "LC_ALL=" << Env("LC_ALL");

    const std::wstring code(expectedCode.begin(), expectedCode.end());
    EXPECT_EQ(g_currentLanguage.code, code);

    const auto list = g_texts.find(code);
    ASSERT_NE(list, g_texts.end());
    for (const auto& entry : list->second) {
        EXPECT_STREQ(GetLocalizedText(entry.first), entry.second.c_str())
            << "id " << static_cast<int>(entry.first);
    }
}

}  // namespace
