#include "installer/UpdateManifest.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "rapidxml.hpp"

namespace {

using Node = rapidxml::xml_node<char>;
using Attribute = rapidxml::xml_attribute<char>;

bool ValueIs(const Attribute* attribute, const char* expected) {
    const std::size_t length = std::strlen(expected);
    return attribute->value_size() == length &&
           std::memcmp(attribute->value(), expected, length) == 0;
}

std::string ValueOf(const Attribute* attribute) {
    // value_size, not strlen: a decoded "&#0;" stays part of the value.
    return std::string(attribute->value(), attribute->value_size());
}

std::optional<ManifestEntry> SelectFromDocument(const rapidxml::xml_document<char>& document) {
    const Node* root = document.first_node("SwUpdates");
    if (!root) return std::nullopt;

    // After the first SwUpdate the walk follows plain siblings, whatever their name.
    for (const Node* candidate = root->first_node("SwUpdate"); candidate;
         candidate = candidate->next_sibling()) {
        if (candidate->type() != rapidxml::node_element) return std::nullopt;
        const Attribute* arch = candidate->first_attribute("Arch");
        if (!arch) return std::nullopt;
        if (!ValueIs(arch, "x64")) continue;

        const Attribute* path = candidate->first_attribute("Path");
        const Attribute* checksum = candidate->first_attribute("SHA256CheckSum");
        if (!path || !checksum) return std::nullopt;
        ManifestEntry entry{ValueOf(path), ValueOf(checksum)};
        if (!IsAllowedInstallerName(entry.path)) return std::nullopt;
        return entry;
    }
    return std::nullopt;
}

// rapidxml recurses once per element level, so a deeply nested document exhausts the
// stack. The manifest needs two levels; anything nested beyond this is refused.
constexpr int kMaxElementDepth = 256;

// Character classes of rapidxml's parser.
bool IsXmlSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsNodeNameChar(char c) { return c != '\0' && !IsXmlSpace(c) && c != '/' && c != '>' && c != '?'; }
bool IsAttributeNameChar(char c) { return IsNodeNameChar(c) && c != '<' && c != '=' && c != '!'; }

const char* SkipPast(const char* text, const char* terminator) {
    const char* found = std::strstr(text, terminator);
    return found ? found + std::strlen(terminator) : nullptr;
}

const char* SkipDoctype(const char* text) {
    while (*text != '>') {
        if (*text == '\0') return nullptr;
        if (*text != '[') {
            ++text;
            continue;
        }
        ++text;
        for (int depth = 1; depth > 0; ++text) {
            if (*text == '[') ++depth;
            if (*text == ']') --depth;
            if (*text == '\0') return nullptr;
        }
    }
    return text + 1;
}

// Walks the bytes as rapidxml (default flags) does, without recursing, and tells
// whether its element nesting stays within the limit. Where rapidxml would stop with
// an error the walk stops too: the parse never gets deeper than that point.
bool NestingWithinLimit(const char* text) {
    if (text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF') text += 3;
    int depth = 0;
    for (;;) {
        if (depth == 0) {
            while (IsXmlSpace(*text)) ++text;
            if (*text != '<') return true;
        } else {
            while (*text != '\0' && *text != '<') ++text;  // element text
            if (*text == '\0') return true;
        }
        ++text;

        if (*text == '/') {
            if (depth == 0) return true;
            ++text;
            while (IsNodeNameChar(*text)) ++text;
            while (IsXmlSpace(*text)) ++text;
            if (*text != '>') return true;
            ++text;
            --depth;
            continue;
        }
        if (*text == '?' || *text == '!') {
            if (*text == '?') {
                text = SkipPast(text + 1, "?>");
            } else if (std::strncmp(text, "!--", 3) == 0) {
                text = SkipPast(text + 3, "-->");
            } else if (std::strncmp(text, "![CDATA[", 8) == 0) {
                text = SkipPast(text + 8, "]]>");
            } else if (std::strncmp(text, "!DOCTYPE", 8) == 0 && IsXmlSpace(text[8])) {
                text = SkipDoctype(text + 9);
            } else {
                text = SkipPast(text + 1, ">");
            }
            if (!text) return true;
            continue;
        }

        const char* name = text;
        while (IsNodeNameChar(*text)) ++text;
        if (text == name) return true;
        while (IsXmlSpace(*text)) ++text;
        while (IsAttributeNameChar(*text)) {
            while (IsAttributeNameChar(*text)) ++text;
            while (IsXmlSpace(*text)) ++text;
            if (*text != '=') return true;
            ++text;
            while (IsXmlSpace(*text)) ++text;
            const char quote = *text;
            if (quote != '"' && quote != '\'') return true;
            ++text;
            while (*text != '\0' && *text != quote) ++text;
            if (*text != quote) return true;
            ++text;
            while (IsXmlSpace(*text)) ++text;
        }
        if (*text == '>') {
            ++text;
            if (++depth > kMaxElementDepth) return false;
        } else if (text[0] == '/' && text[1] == '>') {
            text += 2;
        } else {
            return true;
        }
    }
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Windows drops trailing dots and blanks from a component, so "..", "... " and
// ". ." all climb out; plain "." stays where it is.
bool ClimbsUp(const std::string& component) {
    if (component.empty()) return false;
    std::size_t dots = 0;
    for (char c : component) {
        if (c == '.') {
            ++dots;
        } else if (c != ' ') {
            return false;
        }
    }
    return dots >= 2;
}

bool IsControlCharacter(const std::string& name, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F in UTF-8.
    return c == 0xC2 && at + 1 < name.size() && static_cast<unsigned char>(name[at + 1]) >= 0x80 &&
           static_cast<unsigned char>(name[at + 1]) <= 0x9F;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(const std::string& text, const char* expected) {
    const std::size_t length = std::strlen(expected);
    if (text.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (LowerAscii(text[i]) != expected[i]) return false;
    }
    return true;
}

// Windows 10 reads a device name up to the first dot, trailing blanks dropped, so
// "NUL.tar.exe" and "com1 .x.exe" open the device, and so do COM and LPT with a
// superscript digit.
bool IsDeviceName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
        if (EqualsIgnoringAsciiCase(stem, device)) return true;
    }
    if (stem.size() < 4) return false;
    const std::string port = stem.substr(0, 3);
    if (!EqualsIgnoringAsciiCase(port, "com") && !EqualsIgnoringAsciiCase(port, "lpt")) return false;
    const std::string digit = stem.substr(3);
    // U+00B9, U+00B2 and U+00B3 in UTF-8.
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool IsAllowedInstallerName(const std::string& name) {
    static const char kExtension[] = ".exe";
    constexpr std::size_t kExtensionLength = sizeof(kExtension) - 1;
    if (!IsSafeLocalFileName(name) || name.size() <= kExtensionLength) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (IsControlCharacter(name, i)) return false;
        if (std::strchr("/\\%<>\":|?*", name[i]) != nullptr) return false;
    }
    return EqualsIgnoringAsciiCase(name.substr(name.size() - kExtensionLength), kExtension) && !IsDeviceName(name);
}

bool IsSafeLocalFileName(const std::string& name) {
    if (name.empty() || IsSeparator(name.front())) return false;
    if (name.find(':') != std::string::npos) return false;
    if (name.find('\0') != std::string::npos) return false;

    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = begin;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        if (ClimbsUp(name.substr(begin, end - begin))) return false;
        begin = end + 1;
    }
    return true;
}

std::optional<ManifestEntry> SelectInstallerEntryFromText(std::string text) {
    // rapidxml parses in place and needs the terminating zero.
    text.push_back('\0');
    if (!NestingWithinLimit(text.c_str())) return std::nullopt;
    rapidxml::xml_document<char> document;
    try {
        document.parse<0>(&text[0]);
    } catch (const rapidxml::parse_error&) {
        return std::nullopt;
    }
    return SelectFromDocument(document);
}

std::optional<ManifestEntry> SelectInstallerEntry(const std::string& manifestPath) {
    std::string content;
    try {
        // u8path keeps a non-ASCII temporary folder reachable on Windows.
        std::ifstream file(std::filesystem::u8path(manifestPath), std::ios::in | std::ios::binary);
        if (file) {
            content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    } catch (const std::system_error&) {
        content.clear();  // a name that is not UTF-8 reads like a missing file
    }
    return SelectInstallerEntryFromText(std::move(content));
}
