// Reads the update manifest and picks the installer the wizard runs.
// Plain C++ on purpose: no platform headers, so it also builds for the host.
#pragma once

#include <optional>
#include <string>

struct ManifestEntry {
    std::string path;      // "Path": server path below "upload/" and local file name
    std::string checksum;  // "SHA256CheckSum": expected digest text
};

// The first SwUpdate entry (or plain sibling after it) whose Arch is exactly "x64".
// A missing, empty, unreadable or malformed file, a visited node without Arch or
// that is not an element, a match without Path or SHA256CheckSum, and a Path that
// is not an allowed installer name (below) all give none, and so does a
// document nested more than 256 elements deep (the parser would run out of stack).
// The path is UTF-8.
std::optional<ManifestEntry> SelectInstallerEntry(const std::string& manifestPath);

// Same selection on manifest bytes already in memory.
std::optional<ManifestEntry> SelectInstallerEntryFromText(std::string text);

// True when the manifest's Path, appended to the temporary folder, names a file
// below that folder: not empty, no root or drive, no "..", no stream colon, no NUL.
bool IsSafeLocalFileName(const std::string& name);

// True when the manifest's Path may name the installer the shell starts: a safe local
// name that is a single file name (no folder part) ending in ".exe" in any letter case,
// without '%', control characters or characters Windows does not take in a file name,
// and not a device name as Windows reads one ("CON.exe", "NUL.tar.exe"). The shell picks the program that opens a
// file by its extension, so any other name could run as something else.
bool IsAllowedInstallerName(const std::string& name);
