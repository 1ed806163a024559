#include "oauth2/https.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tessaline::oauth2 {
namespace {

struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Download {
    std::string body;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const std::size_t bytes = size * count;
    if (bytes > download->maxBytes - download->body.size()) {
        download->tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    download->body.append(data, bytes);
    return bytes;
}

bool InitialiseCurl() {
    static std::once_flag initialised;
    static bool ready = false;
    std::call_once(initialised, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

}  // namespace

HttpsAnswer Fetch(const HttpsRequest& request) {
    HttpsAnswer answer;
    std::unique_ptr<CURL, CurlFree> curl(InitialiseCurl() ? curl_easy_init() : nullptr);
    if (!curl) {
        answer.error = "libcurl could not be initialised";
        return answer;
    }
    Download download;
    download.maxBytes = request.maxBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    const long waitMs = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.wait.count()));
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Accept: application/json"));
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // HTTPS and nothing else, redirects included: tokens never cross the network readable.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, waitMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, waitMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name look-ups: other threads run
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tessaline");
    if (request.form.empty()) {
        // Discovery documents may move; a POST carrying a grant is never sent on elsewhere.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.form.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.form.size()));
    }
    const CURLcode result = curl_easy_perform(h);
    if (result == CURLE_OK) {
        answer.answered = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
        answer.body = std::move(download.body);
    } else if (download.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        answer.error = "the answer is larger than " + std::to_string(request.maxBytes) + " bytes";
    } else {
        answer.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    }
    return answer;
}

}  // namespace tessaline::oauth2
