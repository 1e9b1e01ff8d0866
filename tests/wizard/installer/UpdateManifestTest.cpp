#include "installer/UpdateManifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wizard/installer/ScratchFolder.h"

namespace {

using installertest::ScratchFolder;

struct ManifestCase {
    const char* name;
    std::string xml;
    std::optional<ManifestEntry> expected;
};

ManifestEntry Entry(const char* path, const char* checksum) { return ManifestEntry{path, checksum}; }

std::string Wrap(const std::string& entries) { return "<SwUpdates>" + entries + "</SwUpdates>"; }

const std::string kPlain =
    Wrap(R"(<SwUpdate Arch="x86" Version="1.0" Path="setup32.exe" SHA256CheckSum="aa"/>)"
         R"(<SwUpdate Arch="x64" Version="1.0" Path="setup64.exe" SHA256CheckSum="bb"/>)");

std::string WithPath(const std::string& path) {
    return Wrap(R"(<SwUpdate Arch="x64" Version="2" Path=")" + path + R"(" SHA256CheckSum="cc"/>)");
}

// An x64 entry whose content nests `levels` elements, each opened with `open`.
std::string Nested(int levels, const std::string& open, bool closed = true) {
    std::string content;
    for (int i = 0; i < levels; ++i) content += open;
    if (closed) {
        for (int i = 0; i < levels; ++i) content += "</a>";
    }
    return Wrap(R"(<SwUpdate Arch="x64" Path="a" SHA256CheckSum="b">)" + content + "</SwUpdate>");
}

// One level whose attributes, comment, CDATA, instruction, DOCTYPE and text all look
// like closing tags without being any.
const char kFakeClosings[] = R"(<a x="</a>" y='/>'><!-- </a> --><![CDATA[</a>]]><?p </a>?><!DOCTYPE [</a>]>t/>)";

std::vector<ManifestCase> Cases() {
    const std::optional<ManifestEntry> none;
    return {
        {"plain", kPlain, Entry("setup64.exe", "bb")},
        {"bom", "\xEF\xBB\xBF" + kPlain, Entry("setup64.exe", "bb")},
        {"prolog",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- list -->\n<!DOCTYPE SwUpdates>\n<?pi x?>\n" + kPlain + "\n",
         Entry("setup64.exe", "bb")},
        {"root_not_first", "<Other Arch=\"x64\"/>\n" + kPlain, Entry("setup64.exe", "bb")},
        {"root_nested", "<Outer>" + kPlain + "</Outer>", none},
        {"no_root", R"(<Updates><SwUpdate Arch="x64" Path="a" SHA256CheckSum="b"/></Updates>)", none},
        {"no_entry", Wrap(R"(<Other Arch="x64" Path="a" SHA256CheckSum="b"/>)"), none},
        {"lower_case_arch_name", Wrap(R"(<SwUpdate arch="x64" Path="a" SHA256CheckSum="b"/>)"), none},
        {"upper_case_value", Wrap(R"(<SwUpdate Arch="X64" Path="a" SHA256CheckSum="b"/>)"), none},
        {"leading_blank_value", Wrap(R"(<SwUpdate Arch=" x64" Path="a" SHA256CheckSum="b"/>)"), none},
        {"trailing_blank_value", Wrap(R"(<SwUpdate Arch="x64 " Path="a" SHA256CheckSum="b"/>)"), none},
        {"two_x64_first_wins",
         Wrap(R"(<SwUpdate Arch="x64" Path="first.exe" SHA256CheckSum="11"/>)"
              R"(<SwUpdate Arch="x64" Path="second.exe" SHA256CheckSum="22"/>)"),
         Entry("first.exe", "11")},
        {"duplicate_attribute_first_wins",
         Wrap(R"(<SwUpdate Arch="x64" Path="first.exe" Path="second.exe" SHA256CheckSum="11"/>)"),
         Entry("first.exe", "11")},
        {"entity_in_path", WithPath("a&amp;b&#x41;&#66;.exe"), Entry("a&bAB.exe", "cc")},
        {"char_ref_in_arch", Wrap(R"(<SwUpdate Arch="x&#54;4" Path="a" SHA256CheckSum="b"/>)"), Entry("a", "b")},
        {"content_and_closing_tag_ignored",
         Wrap(R"(<SwUpdate Arch="x64" Path="a" SHA256CheckSum="b">text</Mismatch>)"), Entry("a", "b")},
        {"no_version_needed", Wrap(R"(<SwUpdate Arch="x64" Path="a" SHA256CheckSum="b"/>)"), Entry("a", "b")},
        {"other_element_after_first_entry",
         Wrap(R"(<SwUpdate Arch="x86" Path="a" SHA256CheckSum="1"/><Other Arch="x64" Path="o.exe" SHA256CheckSum="2"/>)"),
         Entry("o.exe", "2")},
        {"other_element_before_first_entry_skipped",
         Wrap(R"(<Other Arch="x64" Path="o.exe" SHA256CheckSum="2"/><SwUpdate Arch="x64" Path="s.exe" SHA256CheckSum="3"/>)"),
         Entry("s.exe", "3")},
        {"comment_and_blanks_between_entries",
         Wrap("<SwUpdate Arch=\"x86\"/>\n  <!-- next -->\n\t<SwUpdate Arch=\"x64\" Path=\"a\" SHA256CheckSum=\"b\"/>"),
         Entry("a", "b")},
        {"text_between_entries", Wrap(R"(<SwUpdate Arch="x86"/>text<SwUpdate Arch="x64" Path="a" SHA256CheckSum="b"/>)"),
         none},
        {"cdata_between_entries",
         Wrap(R"(<SwUpdate Arch="x86"/><![CDATA[x]]><SwUpdate Arch="x64" Path="a" SHA256CheckSum="b"/>)"), none},
        {"visited_without_arch",
         Wrap(R"(<SwUpdate Version="1"/><SwUpdate Arch="x64" Path="a" SHA256CheckSum="b"/>)"), none},
        {"match_without_path", Wrap(R"(<SwUpdate Arch="x64" SHA256CheckSum="b"/>)"), none},
        {"match_without_checksum", Wrap(R"(<SwUpdate Arch="x64" Path="a"/>)"), none},
        {"later_entry_not_examined",
         Wrap(R"(<SwUpdate Arch="x64" Path="a" SHA256CheckSum="b"/><SwUpdate Version="no arch"/>)"), Entry("a", "b")},
        {"empty", "", none},
        {"blanks_only", " \r\n\t ", none},
        {"bom_only", "\xEF\xBB\xBF", none},
        {"text_before_root", "x" + kPlain, none},
        {"truncated_tag", R"(<SwUpdates><SwUpdate Arch="x64" Path="a" SHA256CheckSum="b")", none},
        {"unclosed_root", R"(<SwUpdates><SwUpdate Arch="x64" Path="a" SHA256CheckSum="b"/>)", none},
        {"unquoted_value", R"(<SwUpdates><SwUpdate Arch=x64 Path="a" SHA256CheckSum="b"/></SwUpdates>)", none},
        {"bad_char_ref", WithPath("a&#xZZ;"), none},
        // The parser recurses per level; a deep document must not exhaust the stack.
        {"nested_within_limit", Nested(250, "<a>"), Entry("a", "b")},
        {"nested_beyond_limit", Nested(100000, "<a>"), none},
        {"nested_unclosed", Nested(100000, "<a>", false), none},
        {"fake_closings_within_limit", Nested(250, kFakeClosings), Entry("a", "b")},
        {"nested_behind_fake_closings", Nested(100000, kFakeClosings), none},
        // The Path becomes a file name in the temporary folder: it must stay there.
        {"path_subfolder", WithPath("sub/setup.exe"), Entry("sub/setup.exe", "cc")},
        {"path_dots_inside_name", WithPath("a..b.exe"), Entry("a..b.exe", "cc")},
        {"path_single_dot", WithPath("./setup.exe"), Entry("./setup.exe", "cc")},
        {"path_empty", WithPath(""), none},
        {"path_absolute_slash", WithPath("/setup.exe"), none},
        {"path_absolute_backslash", WithPath("\\setup.exe"), none},
        {"path_drive", WithPath("C:\\setup.exe"), none},
        {"path_drive_relative", WithPath("C:setup.exe"), none},
        {"path_unc", WithPath("\\\\server\\share\\setup.exe"), none},
        {"path_device", WithPath("\\\\?\\C:\\setup.exe"), none},
        {"path_parent", WithPath("../setup.exe"), none},
        {"path_parent_backslash", WithPath("sub\\..\\..\\setup.exe"), none},
        {"path_parent_last", WithPath("sub/.."), none},
        {"path_parent_trailing_dots", WithPath(".../setup.exe"), none},
        {"path_parent_trailing_blank", WithPath(".. /setup.exe"), none},
        {"path_stream", WithPath("setup.exe:payload"), none},
        {"path_encoded_parent", WithPath("&#46;&#46;&#x5C;setup.exe"), none},
        {"path_nul", WithPath("setup.exe&#0;x"), none},
    };
}

class UpdateManifestCases : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(UpdateManifestCases, SelectsFromFile) {
    const ManifestCase& c = GetParam();
    ScratchFolder folder(L"manifest-" + installertest::Wide(c.name));
    const std::wstring file = folder.File(L"sw_updates_v1.xml");
    installertest::WriteBytes(file, c.xml);

    const std::optional<ManifestEntry> entry = SelectInstallerEntry(installertest::Utf8(file));
    ASSERT_EQ(entry.has_value(), c.expected.has_value());
    if (entry) {
        EXPECT_EQ(entry->path, c.expected->path);
        EXPECT_EQ(entry->checksum, c.expected->checksum);
    }
    // The same bytes in memory give the same answer.
    EXPECT_EQ(SelectInstallerEntryFromText(c.xml).has_value(), c.expected.has_value());
}

INSTANTIATE_TEST_SUITE_P(UpdateManifest, UpdateManifestCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ManifestCase>& info) { return info.param.name; });

TEST(UpdateManifest, MissingFileGivesNone) {
    ScratchFolder folder(L"manifest-missing");
    EXPECT_FALSE(SelectInstallerEntry(installertest::Utf8(folder.File(L"absent.xml"))).has_value());
    EXPECT_FALSE(SelectInstallerEntry("").has_value());
    EXPECT_FALSE(SelectInstallerEntry("\xFF\xFE not utf-8").has_value());
}

TEST(UpdateManifest, ReadsFromNonAsciiFolder) {
    ScratchFolder folder(L"manifest-\u00E9\u4E2D\u2713");
    const std::wstring file = folder.File(L"sw_updates_v1.xml");
    installertest::WriteBytes(file, kPlain);
    const std::optional<ManifestEntry> entry = SelectInstallerEntry(installertest::Utf8(file));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, "setup64.exe");
}

TEST(UpdateManifest, BytesPassUntranscoded) {
    // Raw UTF-8 and CR LF inside a value are kept byte for byte.
    const std::optional<ManifestEntry> entry = SelectInstallerEntryFromText(
        Wrap("<SwUpdate Arch=\"x64\" Path=\"caf\xC3\xA9\r\n.exe\" SHA256CheckSum=\" AB \"/>"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, "caf\xC3\xA9\r\n.exe");
    EXPECT_EQ(entry->checksum, " AB ");
}

}  // namespace
