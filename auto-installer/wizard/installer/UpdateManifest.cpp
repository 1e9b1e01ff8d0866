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
        if (!IsSafeLocalFileName(entry.path)) return std::nullopt;
        return entry;
    }
    return std::nullopt;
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

}  // namespace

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
