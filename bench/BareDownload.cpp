// The least libcurl program that downloads as the wizard's transfer does: the same option
// list (with the transfer's receive buffer), a progress callback that lets everything
// through, and the body written through a plain buffered C file.
//   bench_bare_download.exe URL LOCAL_FILE [RECEIVE_BUFFER_BYTES]
//   bench_bare_download.exe --resume URL LOCAL_FILE
// The receive buffer may be given to compare sizes; 0 leaves libcurl's default. With
// --resume the rest of the file is asked for with a Range request from LOCAL_FILE's size
// on and appended to it, as the least program that continues a cut download.
// seconds: curl_easy_perform alone (what HttpsTransfer reports as its elapsed time);
// seconds_closed: from before the open of the file until its close has been checked.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <curl/curl.h>
#include <vector>

#include "BenchSupport.h"
#include "download/HttpsTransfer.h"

namespace {

// As large as the transfer's own write buffer, so that both write the same pieces.
constexpr size_t FileBufferBytes = 1 << 20;

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

int LetThrough(void*, double, double, double, double) { return 0; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool resume = argc == 4 && std::wcscmp(argv[1], L"--resume") == 0;
    if (resume) {
        --argc;
        ++argv;
    } else if (argc != 3 && argc != 4) {
        bench::Fail("usage: bench_bare_download URL LOCAL_FILE [RECEIVE_BUFFER_BYTES] | --resume URL LOCAL_FILE");
    }
    const long receiveBuffer = argc == 4 ? std::wcstol(argv[3], nullptr, 10) : HttpsTransfer::ReceiveBufferBytes;
    if (::curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) bench::Fail("curl_global_init failed");
    CURL* curl = ::curl_easy_init();
    if (!curl) bench::Fail("curl_easy_init failed");
    const std::string url = bench::Narrow(argv[1]);

    const double opened = bench::NowMs();
    FILE* file = ::_wfopen(argv[2], resume ? L"ab" : L"wb");
    if (!file) bench::Fail("cannot open the local file");
    long long offset = 0;
    if (resume && (::_fseeki64(file, 0, SEEK_END) != 0 || (offset = ::_ftelli64(file)) <= 0))
        bench::Fail("nothing to resume: the local file is empty or unreadable");
    std::vector<char> buffer(FileBufferBytes);
    if (std::setvbuf(file, buffer.data(), _IOFBF, buffer.size()) != 0) bench::Fail("setvbuf failed");

    ::curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L);
    ::curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 10L);
    ::curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    ::curl_easy_setopt(curl, CURLOPT_PROGRESSDATA, nullptr);
    ::curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, &LetThrough);
    ::curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    ::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
    if (resume) ::curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    if (receiveBuffer > 0 && ::curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receiveBuffer) != CURLE_OK)
        bench::Fail("libcurl refuses a receive buffer of %ld bytes", receiveBuffer);

    const double started = bench::NowMs();
    const CURLcode rc = ::curl_easy_perform(curl);
    const double performed = bench::NowMs();
    const bool closed = std::fclose(file) == 0;
    const double finished = bench::NowMs();
    if (rc != CURLE_OK) bench::Fail("curl_easy_perform failed: %d", static_cast<int>(rc));
    if (!closed) bench::Fail("the final write of the file failed");

    curl_off_t bytes = 0;
    long status = 0;
    ::curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (resume && status != 206) bench::Fail("the server did not send the rest (status %ld)", status);
    ::curl_easy_cleanup(curl);
    ::curl_global_cleanup();
    bench::Result("side=bare bytes=%lld offset=%lld seconds=%.3f seconds_closed=%.3f receive_buffer=%ld",
                  static_cast<long long>(bytes), offset, (performed - started) / 1000.0, (finished - opened) / 1000.0,
                  receiveBuffer);
    return 0;
}
