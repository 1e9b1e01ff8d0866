// The proxy Windows uses for the signed-in person, looked up once per run through WinHTTP
// (manual setting with its bypass list, proxy script, automatic discovery) and handed to
// libcurl by the transfers.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The WinHTTP calls the lookup makes. Production uses the system's; tests stand in for them.
struct ProxyFunctions {
    BOOL(WINAPI* getIEProxyConfigForCurrentUser)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
    HINTERNET(WINAPI* open)(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass, DWORD flags);
    BOOL(WINAPI* setTimeouts)(HINTERNET session, int resolve, int connect, int send, int receive);
    BOOL(WINAPI* getProxyForUrl)(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                                 WINHTTP_PROXY_INFO* info);
    BOOL(WINAPI* closeHandle)(HINTERNET handle);
};
const ProxyFunctions& SystemProxyFunctions();

// Where the requests of one run go. Shared by the download manager and the run's
// transfers, which move on along the list when a proxy cannot be reached.
class ProxyRoute {
public:
    enum class Source {
        Environment,  // Windows has no proxy set: libcurl's proxy variables apply as they always did
        Manual,       // the person's proxy setting (or its bypass list)
        Script,       // the proxy script at the configured address
        Discovery,    // the proxy script found by automatic discovery
    };

    // proxies in libcurl's form ("http://host:port"); "" stands for a direct connection.
    // An empty list from Windows means direct.
    ProxyRoute(Source source, std::vector<std::string> proxies);

    Source source() const { return source_; }
    const std::vector<std::string>& proxies() const { return proxies_; }
    // Windows decided, so the transfers set the proxy themselves and the environment
    // has no say.
    bool FromWindows() const { return source_ != Source::Environment; }

    // The entry to use now: the first one not yet found unreachable in this run.
    std::size_t CurrentIndex() const { return current_.load(); }
    // "" for direct.
    std::string ProxyAt(std::size_t index) const;
    // Entry `index` could not be reached: the run moves on to the next one (unless another
    // request already did). False when no entry is left after it.
    bool GiveUp(std::size_t index);

    // "http://a:1, then http://b:2" / "direct", for the log.
    static std::wstring Describe(const std::string& proxy);
    std::wstring Describe() const;
    static const wchar_t* SourceName(Source source);

private:
    Source source_;
    std::vector<std::string> proxies_;
    std::atomic<std::size_t> current_{0};
};

// ---- decisions, plain functions ----------------------------------------------------------

// The host of an address ("https://user@host:port/path" → "host"); lower case; IPv6 without brackets.
std::string HostOfUrl(const std::string& url);

// WinHTTP's proxy list ("a:8080;b:8080", "http=a:80;https=b:443", "PROXY a; DIRECT" tokens,
// blanks as separators) as libcurl proxies for an address of the given scheme, in order.
// "DIRECT" entries become "". Entries for other schemes and SOCKS entries (which WinHTTP
// does not use either) are left out; a host without a port gets port 80.
std::vector<std::string> ProxiesFromList(const std::wstring& list, bool https);

// Whether Windows' bypass list ("*.corp.example;10.*;<local>", ';' or blank separated,
// '*' matching any text, case-insensitive) sends `host` past the proxy.
bool BypassesProxy(const std::wstring& bypassList, const std::string& host);

// ---- the lookup ---------------------------------------------------------------------------

// Windows' proxy for `url`: discovery first (when on), then the script address, then the
// manual setting. What WinHTTP reports as unusable is passed over in that order; with
// nothing set, the environment route. The script runs and discovery together never take
// longer than `limit` (a thread of their own runs them; the caller waits for it) and end early
// when `cancelled` says so. Logs the route once.
std::shared_ptr<ProxyRoute> LookUpProxy(const std::string& url, const ProxyFunctions& functions,
                                        std::chrono::milliseconds limit,
                                        const std::function<bool()>& cancelled = {});

// ---- what the transfer logs when a proxy or TLS is the cause --------------------------------

// A TLS failure text (libcurl's error buffer) that names the certificate revocation check:
// what it says, for the log; nothing when the failure was something else.
std::optional<std::wstring> RevocationCause(const std::string& errorText);

// The proxy authentication schemes of libcurl's CURLAUTH_* mask, for the log ("Basic, Digest").
std::wstring AuthSchemeNames(unsigned long mask);
