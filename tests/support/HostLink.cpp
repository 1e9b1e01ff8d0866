#include "support/HostLink.h"

#include "support/ProcessStart.h"

#include <aclapi.h>
#include <winioctl.h>

#include <algorithm>
#include <vector>

#include "UniqueAny.h"
#include "support/TextConvert.h"
#include "support/WaitUntil.h"

namespace testsupport {

namespace {

// Makes the empty folder `link` a junction to `target`; the handle is closed on return.
bool SetMountPoint(const std::wstring& link, const std::wstring& target) {
    const tavuron::unique_hfile handle(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) return false;
    const std::wstring substitute = L"\\??\\" + target;
    std::vector<unsigned char> buffer(8 + 8 + (substitute.size() + 2) * 2);
    auto put16 = [&](std::size_t at, std::size_t value) {
        buffer[at] = static_cast<unsigned char>(value & 0xFF);
        buffer[at + 1] = static_cast<unsigned char>(value >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::copy(reinterpret_cast<const unsigned char*>(&tag), reinterpret_cast<const unsigned char*>(&tag) + 4,
              buffer.begin());
    put16(4, buffer.size() - 8);
    put16(8, 0);                                // substitute name offset
    put16(10, substitute.size() * 2);           // and length
    put16(12, (substitute.size() + 1) * 2);     // print name offset
    put16(14, 0);                               // and length
    std::copy(reinterpret_cast<const unsigned char*>(substitute.data()),
              reinterpret_cast<const unsigned char*>(substitute.data() + substitute.size()), buffer.begin() + 16);
    DWORD returned = 0;
    return ::DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                             nullptr, 0, &returned, nullptr) != FALSE;
}

}  // namespace

bool MakeJunction(const std::wstring& link, const std::wstring& target) {
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    if (!SetMountPoint(link, target)) {
        ::RemoveDirectoryW(link.c_str());
        return false;
    }
    return true;
}

namespace {

// The Unix path of a Windows path, through Wine's own export; empty outside Wine.
std::string UnixPathOf(const std::wstring& path) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr) return {};
    char* name = unixName(path.c_str());
    if (name == nullptr) return {};
    std::string text = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return text;
}

// Of an entry that may be a link: its folder's Unix path and its own name, not followed.
std::string UnixPathOfEntry(const std::wstring& path) {
    const std::size_t cut = path.find_last_of(L'\\');
    const std::string folder = UnixPathOf(path.substr(0, cut));
    return folder.empty() ? std::string() : folder + "/" + Utf8(path.substr(cut + 1));
}

// Starts /bin/<program> with the quoted arguments. The handle of a Unix process is not one
// to wait on, so the callers wait for what it does.
bool StartUnixProgram(const std::wstring& program, const std::string& first, const std::string& second) {
    std::wstring command = L"Z:\\bin\\" + program + L" \"" + Wide(first) + L"\"";
    if (!second.empty()) command += L" \"" + Wide(second) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    const std::wstring image = L"Z:\\bin\\" + program.substr(0, program.find(L' '));
    if (!StartTryingAgainOn1359("a host program", [&] {
            return ::CreateProcessW(image.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &process);
        }))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

}  // namespace

bool LinkThere(const std::wstring& path) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    ::FindClose(search);
    return true;
}

bool MakeHostLink(const std::wstring& link, const std::wstring& target) {
    const std::string linkUnix = UnixPathOfEntry(link);
    const std::string targetUnix = UnixPathOf(target);
    if (linkUnix.empty() || targetUnix.empty()) return false;
    return StartUnixProgram(L"ln -s", targetUnix, linkUnix) && WaitUntil(10000, [&] { return LinkThere(link); });
}

bool ChangeHostOwner(const std::wstring& path, unsigned uid) {
    const std::string unixPath = UnixPathOfEntry(path);
    if (unixPath.empty()) return false;
    const std::string owner = std::to_string(uid) + ":" + std::to_string(uid);
    return StartUnixProgram(L"chown -h", owner, unixPath) && WaitUntil(10000, [&] {
               const tavuron::unique_hfile entry(::CreateFileW(
                   path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
               PSID owner = nullptr;
               PSECURITY_DESCRIPTOR descriptor = nullptr;
               if (!entry || ::GetSecurityInfo(entry.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                               nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
                   return false;
               }
               BYTE anonymousSid[SECURITY_MAX_SID_SIZE];
               DWORD size = sizeof(anonymousSid);
               const bool anonymous = ::CreateWellKnownSid(WinAnonymousSid, nullptr, anonymousSid, &size) &&
                                      ::EqualSid(owner, anonymousSid);
               ::LocalFree(descriptor);
               return anonymous;
           });
}

void RemoveHostLink(const std::wstring& link) {
    const std::string linkUnix = UnixPathOfEntry(link);
    if (!linkUnix.empty() && StartUnixProgram(L"rm -f", linkUnix, "")) {
        WaitUntil(10000, [&] { return !LinkThere(link); });
    }
}

}  // namespace testsupport
