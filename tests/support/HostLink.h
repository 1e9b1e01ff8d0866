// Links for the tests that make sure nothing follows them: a junction as Windows makes
// them, and a symbolic link made on the host's file system, which Wine shows as the thing
// it points at (Wine runs Unix programs through CreateProcess).
#pragma once

#include <windows.h>

#include <string>

namespace testsupport {

// A junction from `link` (an empty folder it makes) to `target`; false where the file
// system cannot make one (Wine).
bool MakeJunction(const std::wstring& link, const std::wstring& target);
// A host symbolic link at `link` to `target`; false outside Wine or when it did not appear.
bool MakeHostLink(const std::wstring& link, const std::wstring& target);
// Removes a host link from the host's side, which Wine cannot do without following it.
void RemoveHostLink(const std::wstring& link);
// Gives `path` (not followed) to the host's user `uid` from the host's side, the way another
// local user's folder looks; false outside Wine or when the owner did not change. Wine shows
// a file of another host user as owned by S-1-5-7.
bool ChangeHostOwner(const std::wstring& path, unsigned uid);
// Whether anything, a dangling link too, stands at `path`: its folder lists it.
bool LinkThere(const std::wstring& path);

}  // namespace testsupport
