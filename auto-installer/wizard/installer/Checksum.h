// SHA-256 of a downloaded installer, checked against the manifest's value.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <functional>
#include <string>

// The CNG entry points the digest goes through. Production uses the system's;
// tests swap in failing ones to reach branches real CNG never takes.
struct CngFunctions {
    decltype(&::BCryptOpenAlgorithmProvider) openAlgorithmProvider;
    decltype(&::BCryptGetProperty) getProperty;
    decltype(&::BCryptCreateHash) createHash;
    decltype(&::BCryptHashData) hashData;
    decltype(&::BCryptFinishHash) finishHash;
    decltype(&::BCryptDestroyHash) destroyHash;
    decltype(&::BCryptCloseAlgorithmProvider) closeAlgorithmProvider;
};

const CngFunctions& SystemCngFunctions();

// Size of one read while hashing; memory use does not grow with the file.
constexpr DWORD kChecksumReadChunk = 1024 * 1024;

// 0 and the digest as 64 lowercase hex digits, or -1 with an empty text when the
// file cannot be opened or read, or CNG fails. filePath is UTF-8.
int ComputeFileSha256(const std::string& filePath, std::string& digestText);
int ComputeFileSha256(const std::string& filePath, std::string& digestText, const CngFunctions& cng);
// The same through a file the caller has open for reading and keeps open: the bytes
// from the handle's current position to its end are what is hashed.
// `cancelled` (may be empty) is asked before every chunk; when it says so the result is -1.
int ComputeOpenFileSha256(HANDLE file, std::string& digestText);
int ComputeOpenFileSha256(HANDLE file, std::string& digestText, const CngFunctions& cng,
                          const std::function<bool()>& cancelled = std::function<bool()>());

// True when the digest text equals the expected one; the expected hex digits may
// be upper case, nothing else may differ (no blanks, same length).
bool DigestTextMatches(const std::string& digestText, const std::string& expected);

bool VerifyInstallerChecksum(const std::string& filePath, const std::string& expected);
bool VerifyOpenInstaller(HANDLE file, const std::string& expected,
                         const std::function<bool()>& cancelled = std::function<bool()>());
