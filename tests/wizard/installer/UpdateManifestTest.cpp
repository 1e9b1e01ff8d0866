/*
 * Checks which installer entry is selected from an update manifest, and which file names are
 * allowed for it. Most manifest rules are rows of one table; each row is written to a file and
 * selected from there, then selected again from the same text in memory. Separate tests cover
 * unreadable paths, a non-ASCII folder and byte-exact values. The name rule is driven by an
 * outside table found through an environment variable, and each of its names is tried both
 * directly and wrapped in a manifest, so the two routes must agree.
 */
#include "installer/UpdateManifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "wizard/installer/ScratchFolder.h"

namespace {

using installertest::ScratchFolder;

// An empty expected value means the selection must give nothing. The name also becomes part of the
// test's name and of its scratch folder's name, so keep it unique and to letters, digits and
// underscores.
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

// The path goes in unescaped, so that rows can pass references such as "&amp;" for the parser to
// decode. A bare double quote would end the attribute early.
std::string WithPath(const std::string& path) {
    return Wrap(R"(<SwUpdate Arch="x64" Version="2" Path=")" + path + R"(" SHA256CheckSum="cc"/>)");
}

// An x64 entry whose content nests `levels` elements, each opened with `open`.
std::string Nested(int levels, const std::string& open, bool closed = true) {
    // The levels are counted inside SwUpdate, which itself sits in SwUpdates, so 250 levels make a
    // document 252 elements deep. Each closing tag is "</a>", so `open` must leave exactly one
    // element named a open.
    std::string content;
    for (int i = 0; i < levels; ++i) content += open;
    if (closed) {
        for (int i = 0; i < levels; ++i) content += "</a>";
    }
    return Wrap(R"(<SwUpdate Arch="x64" Path="a.exe" SHA256CheckSum="b">)" + content + "</SwUpdate>");
}

// One level whose attributes, comment, CDATA, instruction, DOCTYPE and text all look
// like closing tags without being any.
const char kFakeClosings[] = R"(<a x="</a>" y='/>'><!-- </a> --><![CDATA[</a>]]><?p </a>?><!DOCTYPE [</a>]>t/>)";

// Taken together the rows fix the search order. The first SwUpdate under the root starts the walk,
// and from there sibling elements of other names count too: an Other entry before it is skipped,
// one after it can win. Comments and blanks between entries are passed over, while text, CDATA or
// an element without Arch ends the search with nothing. The first entry with Arch "x64" decides,
// so a missing Path or checksum there gives nothing, and faults in later entries don't matter.
std::vector<ManifestCase> Cases() {
    const std::optional<ManifestEntry> none;
    // Path rows expect the name check to see decoded text: "&#46;&#46;&#x5C;setup.exe" becomes
    // "..\setup.exe" and is refused, while "a&amp;b&#x41;&#66;.exe" becomes "a&bAB.exe" and is
    // accepted. Likewise "x&#54;4" matches x64. The depth rows only pin the limit between 250 and
    // 100000 levels; the fake closings make sure that depth isn't miscounted from text that merely
    // resembles a closing tag.
    return {
        {"plain", kPlain, Entry("setup64.exe", "bb")},
        {"bom", "\xEF\xBB\xBF" + kPlain, Entry("setup64.exe", "bb")},
        {"prolog",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- list -->\n<!DOCTYPE SwUpdates>\n<?pi x?>\n" + kPlain + "\n",
         Entry("setup64.exe", "bb")},
        {"root_not_first", "<Other Arch=\"x64\"/>\n" + kPlain, Entry("setup64.exe", "bb")},
        {"root_nested", "<Outer>" + kPlain + "</Outer>", none},
        {"no_root", R"(<Updates><SwUpdate Arch="x64" Path="a.exe" SHA256CheckSum="b"/></Updates>)", none},
        {"no_entry", Wrap(R"(<Other Arch="x64" Path="a.exe" SHA256CheckSum="b"/>)"), none},
        {"lower_case_arch_name", Wrap(R"(<SwUpdate arch="x64" Path="a.exe" SHA256CheckSum="b"/>)"), none},
        {"upper_case_value", Wrap(R"(<SwUpdate Arch="X64" Path="a.exe" SHA256CheckSum="b"/>)"), none},
        {"leading_blank_value", Wrap(R"(<SwUpdate Arch=" x64" Path="a.exe" SHA256CheckSum="b"/>)"), none},
        {"trailing_blank_value", Wrap(R"(<SwUpdate Arch="x64 " Path="a.exe" SHA256CheckSum="b"/>)"), none},
        {"two_x64_first_wins",
         Wrap(R"(<SwUpdate Arch="x64" Path="first.exe" SHA256CheckSum="11"/>)"
              R"(<SwUpdate Arch="x64" Path="second.exe" SHA256CheckSum="22"/>)"),
         Entry("first.exe", "11")},
        {"duplicate_attribute_first_wins",
         Wrap(R"(<SwUpdate Arch="x64" Path="first.exe" Path="second.exe" SHA256CheckSum="11"/>)"),
         Entry("first.exe", "11")},
        {"entity_in_path", WithPath("a&amp;b&#x41;&#66;.exe"), Entry("a&bAB.exe", "cc")},
        {"char_ref_in_arch", Wrap(R"(<SwUpdate Arch="x&#54;4" Path="a.exe" SHA256CheckSum="b"/>)"), Entry("a.exe", "b")},
        {"content_and_closing_tag_ignored",
         Wrap(R"(<SwUpdate Arch="x64" Path="a.exe" SHA256CheckSum="b">text</Mismatch>)"), Entry("a.exe", "b")},
        {"no_version_needed", Wrap(R"(<SwUpdate Arch="x64" Path="a.exe" SHA256CheckSum="b"/>)"), Entry("a.exe", "b")},
        {"other_element_after_first_entry",
         Wrap(R"(<SwUpdate Arch="x86" Path="a.exe" SHA256CheckSum="1"/><Other Arch="x64" Path="o.exe" SHA256CheckSum="2"/>)"),
         Entry("o.exe", "2")},
        {"other_element_before_first_entry_skipped",
         Wrap(R"(<Other Arch="x64" Path="o.exe" SHA256CheckSum="2"/><SwUpdate Arch="x64" Path="s.exe" SHA256CheckSum="3"/>)"),
         Entry("s.exe", "3")},
        {"comment_and_blanks_between_entries",
         Wrap("<SwUpdate Arch=\"x86\"/>\n  <!-- next -->\n\t<SwUpdate Arch=\"x64\" Path=\"a.exe\" SHA256CheckSum=\"b\"/>"),
         Entry("a.exe", "b")},
        {"text_between_entries", Wrap(R"(<SwUpdate Arch="x86"/>text<SwUpdate Arch="x64" Path="a.exe" SHA256CheckSum="b"/>)"),
         none},
        {"cdata_between_entries",
         Wrap(R"(<SwUpdate Arch="x86"/><![CDATA[x]]><SwUpdate Arch="x64" Path="a.exe" SHA256CheckSum="b"/>)"), none},
        {"visited_without_arch",
         Wrap(R"(<SwUpdate Version="1"/><SwUpdate Arch="x64" Path="a.exe" SHA256CheckSum="b"/>)"), none},
        {"match_without_path", Wrap(R"(<SwUpdate Arch="x64" SHA256CheckSum="b"/>)"), none},
        {"match_without_checksum", Wrap(R"(<SwUpdate Arch="x64" Path="a"/>)"), none},
        {"later_entry_not_examined",
         Wrap(R"(<SwUpdate Arch="x64" Path="a.exe" SHA256CheckSum="b"/><SwUpdate Version="no arch"/>)"), Entry("a.exe", "b")},
        {"empty", "", none},
        {"blanks_only", " \r\n\t ", none},
        {"bom_only", "\xEF\xBB\xBF", none},
        {"text_before_root", "x" + kPlain, none},
        {"truncated_tag", R"(<SwUpdates><SwUpdate Arch="x64" Path="a.exe" SHA256CheckSum="b")", none},
        {"unclosed_root", R"(<SwUpdates><SwUpdate Arch="x64" Path="a.exe" SHA256CheckSum="b"/>)", none},
        {"unquoted_value", R"(<SwUpdates><SwUpdate Arch=x64 Path="a.exe" SHA256CheckSum="b"/></SwUpdates>)", none},
        {"bad_char_ref", WithPath("a&#xZZ;"), none},
        // The parser recurses per level; a deep document must not exhaust the stack.
        {"nested_within_limit", Nested(250, "<a>"), Entry("a.exe", "b")},
        {"nested_beyond_limit", Nested(100000, "<a>"), none},
        {"nested_unclosed", Nested(100000, "<a>", false), none},
        {"fake_closings_within_limit", Nested(250, kFakeClosings), Entry("a.exe", "b")},
        {"nested_behind_fake_closings", Nested(100000, kFakeClosings), none},
        // The Path becomes a file name in the download folder: it must stay there, and be
        // a program (the name table below covers the name rule row by row).
        {"path_subfolder", WithPath("sub/setup.exe"), none},
        {"path_dots_inside_name", WithPath("a..b.exe"), Entry("a..b.exe", "cc")},
        {"path_single_dot", WithPath("./setup.exe"), none},
        {"path_not_a_program", WithPath("setup.hta"), none},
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
    // The row's name is part of the folder name, so rows don't ask for the same folder.
    ScratchFolder folder(L"manifest-" + installertest::Wide(c.name));
    const std::wstring file = folder.File(L"sw_updates_v1.xml");
    installertest::WriteBytes(file, c.xml);

    const std::optional<ManifestEntry> entry = SelectInstallerEntry(installertest::Utf8(file));
    // This has to be an ASSERT: it leaves the test when only one side has a value, and the lines
    // below read the expected entry without checking it.
    ASSERT_EQ(entry.has_value(), c.expected.has_value());
    if (entry) {
        EXPECT_EQ(entry->path, c.expected->path);
        EXPECT_EQ(entry->checksum, c.expected->checksum);
    }
    // The same bytes in memory give the same answer.
    EXPECT_EQ(SelectInstallerEntryFromText(c.xml).has_value(), c.expected.has_value());
}

// The last argument names each test after its row instead of its index, so a failure report shows
// which manifest went wrong.
INSTANTIATE_TEST_SUITE_P(UpdateManifest, UpdateManifestCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ManifestCase>& info) { return info.param.name; });

// Three paths that can't be opened must give an empty result rather than an exception: an absent
// file, an empty path, and bytes that can't be UTF-8, since 0xFF never occurs in it.
TEST(UpdateManifest, MissingFileGivesNone) {
    ScratchFolder folder(L"manifest-missing");
    EXPECT_FALSE(SelectInstallerEntry(installertest::Utf8(folder.File(L"absent.xml"))).has_value());
    EXPECT_FALSE(SelectInstallerEntry("").has_value());
    EXPECT_FALSE(SelectInstallerEntry("\xFF\xFE not utf-8").has_value());
}

TEST(UpdateManifest, ReadsFromNonAsciiFolder) {
    // An accented letter, a Chinese character and a check mark together make the test fail if the
    // UTF-8 path is read in a legacy code page.
    ScratchFolder folder(L"manifest-\u00E9\u4E2D\u2713");
    const std::wstring file = folder.File(L"sw_updates_v1.xml");
    installertest::WriteBytes(file, kPlain);
    const std::optional<ManifestEntry> entry = SelectInstallerEntry(installertest::Utf8(file));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, "setup64.exe");
}

// A conforming XML parser would normalise the line break in the attribute to a blank. Here the
// value must come back as written, including the blanks around the checksum and the two bytes C3
// A9 of the accented letter.
TEST(UpdateManifest, BytesPassUntranscoded) {
    // Raw UTF-8 and CR LF inside a value are kept byte for byte.
    const std::optional<ManifestEntry> entry = SelectInstallerEntryFromText(
        Wrap("<SwUpdate Arch=\"x64\" Path=\"caf\xC3\xA9 .exe\" SHA256CheckSum=\" A\r\nB \"/>"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, "caf\xC3\xA9 .exe");
    EXPECT_EQ(entry->checksum, " A\r\nB ");
}

// The rows shared with the publishing tool's tests (TAVURON_INSTALLER_NAMES names the file).
struct NameRow {
    // True for "accept" and "wizard" rows, false for "refuse" rows.
    bool accept;
    // The bytes after escapes are decoded, so it can hold control characters.
    std::string name;
    // Counted from 1 over every line of the file, comments and blank lines included, so that it
    // matches what an editor shows.
    int line;
};

// Gives 0 to 15, or -1 for anything else, which lets the caller use it both as a test and as a
// conversion: 'b' gives 11, 'g' gives -1.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each row is a verdict, a tab and a name. An unset variable or a file that can't be opened yields
// no rows and no failure here; the test that uses the table catches it by its size check.
std::vector<NameRow> ReadNameTable() {
    const char* unixPath = std::getenv("TAVURON_INSTALLER_NAMES");
    if (unixPath == nullptr) return {};
    // The variable holds a Unix path, but this program opens files by Windows paths:
    // "/srv/names.txt" becomes "Z:\srv\names.txt".
    std::string path = std::string("Z:") + unixPath;
    for (char& c : path) c = (c == '/') ? '\\' : c;
    // Binary mode keeps the bytes as they are, so a carriage return before the line end would
    // count as part of the name.
    std::ifstream in(path, std::ios::binary);
    std::vector<NameRow> rows;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        // A broken row fails the test but doesn't stop the reading, so one run reports all such
        // rows.
        if (tab == std::string::npos) {
            ADD_FAILURE() << "line " << number << " has no tab: " << line;
            continue;
        }
        const std::string verdict = line.substr(0, tab);
        EXPECT_TRUE(verdict == "accept" || verdict == "refuse" || verdict == "wizard") << "line " << number;
        std::string name;
        for (size_t i = tab + 1; i < line.size(); ++i) {
            // Only a backslash, an x and two hex digits form an escape; anything less is copied as
            // it stands. The length check comes first so that the digits are read inside the line.
            // For "\x2F" the result is 2 * 16 + 15 = 47, a slash.
            if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x' && HexDigit(line[i + 2]) >= 0 &&
                HexDigit(line[i + 3]) >= 0) {
                name.push_back(static_cast<char>(HexDigit(line[i + 2]) * 16 + HexDigit(line[i + 3])));
                // Together with the loop's own step this passes the four characters of the escape.
                i += 3;
            } else {
                name.push_back(line[i]);
            }
        }
        rows.push_back({verdict != "refuse", name, number});
    }
    return rows;
}

// The name as a manifest writes it: markup characters and control bytes as references.
std::string AsAttributeValue(const std::string& name) {
    std::string text;
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the "below 0x20"
        // test. The unsigned copy keeps them out, so UTF-8 names go through raw.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '&') {
            text += "&amp;";
        } else if (c == '<') {
            text += "&lt;";
        } else if (c == '"') {
            text += "&quot;";
        } else if (byte < 0x20 || byte == 0x7F) {
            // A tab becomes "&#9;". Written raw, control bytes could be rejected or altered by the
            // parser before the name rule saw them.
            text += "&#" + std::to_string(byte) + ";";
        } else {
            text.push_back(c);
        }
    }
    return text;
}

TEST(InstallerNames, SharedTableRowsAreAcceptedOrRefusedAsListed) {
    const std::vector<NameRow> rows = ReadNameTable();
    // Without a minimum, a missing or nearly empty table would let the loop below pass having
    // checked little or nothing.
    ASSERT_GE(rows.size(), 12u) << "no name table; TAVURON_INSTALLER_NAMES names installer-names.txt";
    for (const NameRow& row : rows) {
        SCOPED_TRACE("installer-names.txt line " + std::to_string(row.line) + ": " + row.name);
        // First the rule alone, then the same name through the parser: a difference between the
        // two points to the escaping or decoding, not to the rule.
        EXPECT_EQ(IsAllowedInstallerName(row.name), row.accept);
        const std::optional<ManifestEntry> entry = SelectInstallerEntryFromText(WithPath(AsAttributeValue(row.name)));
        // A mismatch here ends the whole test, so later rows aren't tried, whereas the EXPECT
        // above lets the loop go on.
        ASSERT_EQ(entry.has_value(), row.accept);
        if (entry) {
            EXPECT_EQ(entry->path, row.name);
        }
    }
}

}  // namespace
