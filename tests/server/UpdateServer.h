// Access for tests to the local HTTPS update server that the `update_server`
// CTest fixture runs (see README.md next to this file).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testserver {

int Port();
int UntrustedPort();  // same files, certificate from a CA nobody trusts
std::string BaseUrl();           // "https://localhost:PORT"
std::string UntrustedBaseUrl();  // "https://localhost:UNTRUSTED_PORT"
// Same files on 127.0.0.2 only: "localhost" leads there only through the test proxy
// (server/TestProxy.h), so a direct connection to this address is refused.
int ProxiedPort();
std::string ProxiedBaseUrl();  // "https://localhost:PROXIED_PORT"

// The build folder (TAVURON_BUILD_DIR) as seen from Wine.
std::filesystem::path BuildFolder();
// The served folder (<build>/update-root) as seen from Wine.
std::filesystem::path Root();
// Writes bytes to <root>/upload/<name> (served as /upload/<name>).
void PutFile(const std::string& name, const std::string& bytes);
// Replaces <root>/behaviours.d/<owner>.json with the given JSON object text;
// each test program should use its own owner name. Takes effect with the next request.
void SetBehaviours(const std::string& owner, const std::string& jsonObject);
// Every request the server received so far, one JSON object per line.
std::vector<std::string> RequestLog();
// Lines of RequestLog() whose request path (with query) is exactly `path`.
std::vector<std::string> RequestsFor(const std::string& path);
// Waits until the server has seen a request for the path, so a stop hits a running request.
bool WaitForRequest(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testserver
