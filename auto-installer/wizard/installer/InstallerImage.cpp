#include "installer/InstallerImage.h"

#include <algorithm>
#include <cwchar>

#include "download/TextConversion.h"
#include "runtime/LogClient.h"
#include "runtime/LogManager.h"

namespace {

constexpr std::uint16_t kOptionalHeader32 = 0x10B;
constexpr std::uint16_t kOptionalHeader64 = 0x20B;
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kSecurityDirectory = 4;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
// A file declares its own counts; real ones stay far below these.
constexpr std::uint32_t kMaxResourceEntries = 4096;

std::uint16_t U16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
std::uint32_t U32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

bool Fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

// The file range of [rva, rva + length), when one section's raw data holds all of it.
bool FileRangeOf(const PeLayout& layout, std::uint32_t rva, std::uint32_t length, std::size_t fileSize,
                 std::size_t& offset) {
    for (const PeSection& section : layout.sections) {
        if (rva < section.virtualAddress) continue;
        const std::uint64_t into = rva - section.virtualAddress;
        if (!Fits(into, length, section.rawSize)) continue;
        const std::uint64_t at = section.rawOffset + into;
        if (!Fits(at, length, fileSize)) return false;
        offset = static_cast<std::size_t>(at);
        return true;
    }
    return false;
}

std::size_t AlignUp4(std::size_t value) { return (value + 3) & ~static_cast<std::size_t>(3); }

// One block of a VS_VERSIONINFO tree, offsets relative to the tree's start.
struct VersionBlock {
    std::size_t end = 0;
    std::wstring key;
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
    std::size_t childrenBegin = 0;
};

bool ReadVersionBlock(const unsigned char* data, std::size_t limit, std::size_t at, VersionBlock& block) {
    if (!Fits(at, 6, limit)) return false;
    const std::size_t length = U16(data + at);
    const std::size_t valueLength = U16(data + at + 2);
    const std::uint16_t type = U16(data + at + 4);
    if (length < 6 || !Fits(at, length, limit)) return false;
    block.end = at + length;
    block.key.clear();
    std::size_t p = at + 6;
    for (;;) {
        if (p + 2 > block.end) return false;
        const wchar_t c = static_cast<wchar_t>(U16(data + p));
        p += 2;
        if (c == L'\0') break;
        block.key.push_back(c);
    }
    block.valueBegin = std::min(AlignUp4(p), block.end);
    // Text values count characters; some writers count bytes, so the block end bounds both.
    const std::size_t valueBytes = type == 1 ? valueLength * 2 : valueLength;
    block.valueEnd = std::min(block.valueBegin + valueBytes, block.end);
    block.childrenBegin = std::min(AlignUp4(block.valueEnd), block.end);
    return true;
}

// Calls visit(block) for each child of `parent`; false when a child is malformed.
template <typename Visit>
bool ForEachChild(const unsigned char* data, const VersionBlock& parent, Visit visit) {
    for (std::size_t at = parent.childrenBegin; at + 6 <= parent.end;) {
        VersionBlock child;
        if (!ReadVersionBlock(data, parent.end, at, child)) return false;
        if (!visit(child)) return false;
        at = AlignUp4(child.end);
    }
    return true;
}

std::wstring TextValue(const unsigned char* data, const VersionBlock& block) {
    std::wstring text;
    for (std::size_t p = block.valueBegin; p + 2 <= block.valueEnd; p += 2) {
        const wchar_t c = static_cast<wchar_t>(U16(data + p));
        if (c == L'\0') break;
        text.push_back(c);
    }
    return text;
}

struct ResourceEntry {
    std::uint32_t name = 0;
    std::uint32_t target = 0;
};

// The entries of the resource directory at `offset` inside the resource data.
bool ReadResourceDirectory(const unsigned char* resources, std::size_t size, std::size_t offset,
                           std::vector<ResourceEntry>& entries) {
    entries.clear();
    if (!Fits(offset, 16, size)) return false;
    const std::uint32_t count = static_cast<std::uint32_t>(U16(resources + offset + 12)) + U16(resources + offset + 14);
    if (count > kMaxResourceEntries || !Fits(offset + 16, static_cast<std::uint64_t>(count) * 8, size)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* entry = resources + offset + 16 + i * 8;
        entries.push_back({U32(entry), U32(entry + 4)});
    }
    return true;
}

bool IsSubdirectory(const ResourceEntry& entry) { return (entry.target & 0x80000000u) != 0; }
std::size_t TargetOffset(const ResourceEntry& entry) { return entry.target & 0x7FFFFFFFu; }

bool VersionNotBelow(const FileVersion& version, const FileVersion& minimum) {
    return !std::lexicographical_compare(version.begin(), version.end(), minimum.begin(), minimum.end());
}

void LogError(const std::wstring& text) {
    if (LogManager::IsEnabled(LogLevel::Error)) NX::LogE() << text;
}

}  // namespace

bool ReadPeLayout(const unsigned char* file, std::size_t size, PeLayout& layout) {
    layout = PeLayout{};
    if (file == nullptr || size < 0x40 || file[0] != 'M' || file[1] != 'Z') return false;
    const std::uint32_t pe = U32(file + 0x3C);
    if (!Fits(pe, 24, size) || U32(file + pe) != 0x00004550) return false;  // "PE\0\0"
    const std::uint16_t sectionCount = U16(file + pe + 6);
    const std::uint16_t optionalSize = U16(file + pe + 20);
    const std::size_t optional = pe + 24;
    if (!Fits(optional, optionalSize, size) || optionalSize < 2) return false;
    const std::uint16_t magic = U16(file + optional);
    std::size_t directories;
    std::size_t countAt;
    if (magic == kOptionalHeader32) {
        countAt = optional + 92;
        directories = optional + 96;
    } else if (magic == kOptionalHeader64) {
        countAt = optional + 108;
        directories = optional + 112;
    } else {
        return false;
    }
    if (countAt + 4 > optional + optionalSize) return false;
    const std::uint32_t directoryCount = U32(file + countAt);
    auto directory = [&](std::uint32_t index, std::uint32_t& address, std::uint32_t& length) {
        const std::size_t at = directories + index * 8u;
        if (index >= directoryCount || at + 8 > optional + optionalSize) return;
        address = U32(file + at);
        length = U32(file + at + 4);
    };
    directory(kSecurityDirectory, layout.certificateOffset, layout.certificateSize);
    directory(kResourceDirectory, layout.resourceRva, layout.resourceSize);

    const std::size_t sections = optional + optionalSize;
    if (!Fits(sections, static_cast<std::uint64_t>(sectionCount) * 40, size)) return false;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        const unsigned char* header = file + sections + i * 40u;
        layout.sections.push_back({U32(header + 12), U32(header + 8), U32(header + 20), U32(header + 16)});
    }
    return true;
}

CertificateTable ClassifyCertificateTable(const unsigned char* file, std::size_t fileSize, std::uint32_t offset,
                                          std::uint32_t tableSize) {
    if (tableSize == 0) return CertificateTable::None;
    // The table ends the file: nothing may follow it.
    if (!Fits(offset, tableSize, fileSize) || static_cast<std::uint64_t>(offset) + tableSize != fileSize) {
        return CertificateTable::Loose;
    }
    if (tableSize < 8 + 2) return CertificateTable::Loose;
    const unsigned char* entry = file + offset;
    const std::uint32_t declared = U32(entry);
    // The signature: one DER SEQUENCE with a definite length.
    const unsigned char* der = entry + 8;
    if (der[0] != 0x30) return CertificateTable::Loose;
    std::uint64_t derLength;
    if (der[1] < 0x80) {
        derLength = 2u + der[1];
    } else {
        const std::size_t bytes = der[1] & 0x7Fu;
        if (bytes == 0 || bytes > 4 || 8 + 2 + bytes > tableSize) return CertificateTable::Loose;
        std::uint64_t content = 0;
        for (std::size_t i = 0; i < bytes; ++i) content = (content << 8) | der[2 + i];
        derLength = 2u + bytes + content;
    }
    const std::uint64_t used = 8 + derLength;
    const std::uint64_t expected = (used + 7) & ~static_cast<std::uint64_t>(7);
    if (declared != expected || tableSize != expected) return CertificateTable::Loose;
    for (std::uint64_t i = used; i < expected; ++i) {
        if (entry[i] != 0) return CertificateTable::Loose;
    }
    return CertificateTable::Tight;
}

bool ParseFileVersion(const std::string& text, FileVersion& version) {
    std::size_t at = 0;
    for (std::size_t part = 0; part < version.size(); ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const std::size_t start = at;
        std::uint32_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 5) {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++at;
        }
        if (at == start || value > 65535) return false;
        version[part] = static_cast<std::uint16_t>(value);
    }
    return at == text.size();
}

std::wstring FileVersionText(const FileVersion& version) {
    wchar_t text[32];
    std::swprintf(text, 32, L"%u.%u.%u.%u", version[0], version[1], version[2], version[3]);
    return text;
}

bool ParseVersionInfo(const unsigned char* data, std::size_t size, VersionResource& resource) {
    resource = VersionResource{};
    VersionBlock root;
    if (!ReadVersionBlock(data, size, 0, root) || root.key != L"VS_VERSION_INFO") return false;
    if (root.valueEnd - root.valueBegin >= 52 && U32(data + root.valueBegin) == kFixedInfoSignature) {
        const std::uint32_t high = U32(data + root.valueBegin + 8);
        const std::uint32_t low = U32(data + root.valueBegin + 12);
        resource.fileVersion = {static_cast<std::uint16_t>(high >> 16), static_cast<std::uint16_t>(high),
                                static_cast<std::uint16_t>(low >> 16), static_cast<std::uint16_t>(low)};
        resource.hasFixedInfo = true;
    }
    return ForEachChild(data, root, [&](const VersionBlock& info) {
        if (info.key != L"StringFileInfo") return true;
        return ForEachChild(data, info, [&](const VersionBlock& table) {
            return ForEachChild(data, table, [&](const VersionBlock& string) {
                if (string.key == L"ProductName") resource.productNames.push_back(TextValue(data, string));
                return true;
            });
        });
    });
}

std::vector<VersionResource> ReadVersionResources(const unsigned char* file, std::size_t size,
                                                  const PeLayout& layout) {
    std::vector<VersionResource> found;
    std::size_t base = 0;
    if (layout.resourceSize == 0 || !FileRangeOf(layout, layout.resourceRva, layout.resourceSize, size, base)) {
        return found;
    }
    const unsigned char* resources = file + base;
    const std::size_t resourcesSize = layout.resourceSize;
    std::vector<ResourceEntry> types, names, languages;
    if (!ReadResourceDirectory(resources, resourcesSize, 0, types)) return found;
    for (const ResourceEntry& type : types) {
        if (type.name != kRtVersion || !IsSubdirectory(type)) continue;
        if (!ReadResourceDirectory(resources, resourcesSize, TargetOffset(type), names)) continue;
        for (const ResourceEntry& name : names) {
            if (!IsSubdirectory(name) || !ReadResourceDirectory(resources, resourcesSize, TargetOffset(name), languages))
                continue;
            for (const ResourceEntry& language : languages) {
                const std::size_t at = TargetOffset(language);
                if (IsSubdirectory(language) || !Fits(at, 16, resourcesSize)) continue;
                std::size_t data = 0;
                const std::uint32_t length = U32(resources + at + 4);
                if (!FileRangeOf(layout, U32(resources + at), length, size, data)) continue;
                VersionResource resource;
                if (ParseVersionInfo(file + data, length, resource)) found.push_back(std::move(resource));
            }
        }
    }
    return found;
}

InstallerIdentityRule InstallerIdentityFromSettings(const char* productName, const char* minVersion) {
    InstallerIdentityRule rule;
    const std::string product = productName ? productName : "";
    if (!product.empty() && product != "NONE") {
        rule.productName = WideFromUtf8(product);
        if (rule.productName.empty()) rule.broken = true;
    }
    const std::string minimum = minVersion ? minVersion : "";
    if (!minimum.empty() && minimum != "NONE") {
        rule.checkMinVersion = true;
        if (!ParseFileVersion(minimum, rule.minVersion)) rule.broken = true;
    }
    return rule;
}

IdentityCheckResult CheckInstallerIdentity(const std::vector<VersionResource>& resources,
                                           const InstallerIdentityRule& rule) {
    IdentityCheckResult result;
    for (const VersionResource& resource : resources) {
        if (!resource.hasFixedInfo) continue;
        if (!result.versionRead || !VersionNotBelow(resource.fileVersion, result.foundVersion)) {
            result.foundVersion = resource.fileVersion;
        }
        result.versionRead = true;
    }
    bool productRead = false;
    bool productDiffers = false;
    for (const VersionResource& resource : resources) {
        for (const std::wstring& name : resource.productNames) {
            if (!productRead || (!productDiffers && name != rule.productName)) result.foundProduct = name;
            productRead = true;
            if (name != rule.productName) productDiffers = true;
        }
    }
    if (rule.broken) {
        result.verdict = IdentityVerdict::BrokenSetting;
    } else if (!rule.productName.empty() && (!productRead || productDiffers)) {
        result.verdict = productRead ? IdentityVerdict::ProductDiffers : IdentityVerdict::NoVersionResource;
    } else if (rule.checkMinVersion && !result.versionRead) {
        result.verdict = IdentityVerdict::NoVersionResource;
    } else if (rule.checkMinVersion && !VersionNotBelow(result.foundVersion, rule.minVersion)) {
        result.verdict = IdentityVerdict::VersionTooLow;
    } else {
        result.verdict = IdentityVerdict::Accepted;
    }
    return result;
}

MappedInstaller::MappedInstaller(HANDLE file) {
    LARGE_INTEGER size{};
    if (file == nullptr || file == INVALID_HANDLE_VALUE || !::GetFileSizeEx(file, &size) || size.QuadPart <= 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > SIZE_MAX) {
        return;
    }
    mapping_ = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_ == nullptr) return;
    view_ = ::MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0);
    if (view_ != nullptr) size_ = static_cast<std::size_t>(size.QuadPart);
}

MappedInstaller::~MappedInstaller() {
    // Both go before the file may be deleted or started.
    if (view_ != nullptr) ::UnmapViewOfFile(view_);
    if (mapping_ != nullptr) ::CloseHandle(mapping_);
}

CertificateTable CertificateTableOfHeldFile(HANDLE file) {
    const MappedInstaller mapped(file);
    if (!mapped.Mapped()) return CertificateTable::Loose;
    PeLayout layout;
    // Not an image: the signature check names it.
    if (!ReadPeLayout(mapped.Bytes(), mapped.Size(), layout)) return CertificateTable::None;
    return ClassifyCertificateTable(mapped.Bytes(), mapped.Size(), layout.certificateOffset, layout.certificateSize);
}

bool InstallerIdentityAllowsLaunch(HANDLE file, const std::string& localFile, const InstallerIdentityRule& rule) {
    const std::wstring path = WideFromUtf8(localFile);
    if (LogManager::IsEnabled(LogLevel::Warning)) {
        if (rule.productName.empty() && !rule.broken) {
            NX::LogClient(LogLevel::Warning) << L"the product of installer " << path
                                             << L" is not checked: this wizard was built without INSTALLER_PRODUCT_NAME";
        }
        if (!rule.checkMinVersion && !rule.broken) {
            NX::LogClient(LogLevel::Warning) << L"the version of installer " << path
                                             << L" is not checked: this wizard was built without INSTALLER_MIN_VERSION";
        }
    }
    if (rule.productName.empty() && !rule.checkMinVersion && !rule.broken) return true;

    std::vector<VersionResource> resources;
    {
        const MappedInstaller mapped(file);
        PeLayout layout;
        if (mapped.Mapped() && ReadPeLayout(mapped.Bytes(), mapped.Size(), layout)) {
            resources = ReadVersionResources(mapped.Bytes(), mapped.Size(), layout);
        }
    }
    const IdentityCheckResult result = CheckInstallerIdentity(resources, rule);
    const std::wstring expectedVersion = FileVersionText(rule.minVersion) + L" or later";
    std::wstring expected;
    if (!rule.productName.empty()) expected = L"product \"" + rule.productName + L"\"";
    if (rule.checkMinVersion) expected += (expected.empty() ? L"version " : L" version ") + expectedVersion;
    const std::wstring refused = L"installer " + path + L" refused, not started: ";
    switch (result.verdict) {
        case IdentityVerdict::Accepted:
            if (LogManager::IsEnabled(LogLevel::Info)) {
                NX::LogI() << L"installer " << path << L" is product \"" << result.foundProduct << L"\" version "
                           << (result.versionRead ? FileVersionText(result.foundVersion) : L"(none)");
            }
            return true;
        case IdentityVerdict::NoVersionResource:
            LogError(refused + L"no version resource found, expected " + expected);
            return false;
        case IdentityVerdict::ProductDiffers:
            LogError(refused + L"product name \"" + result.foundProduct + L"\", expected \"" + rule.productName + L"\"");
            return false;
        case IdentityVerdict::VersionTooLow:
            LogError(refused + L"file version " + FileVersionText(result.foundVersion) + L", expected " +
                     expectedVersion);
            return false;
        case IdentityVerdict::BrokenSetting:
            break;
    }
    LogError(refused + L"INSTALLER_PRODUCT_NAME or INSTALLER_MIN_VERSION of this build does not parse");
    return false;
}
