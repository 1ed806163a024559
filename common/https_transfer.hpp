#pragma once
// One HTTPS request through libcurl, for discovery's autoconfig files and for the hosts' OAuth 2.0
// calls alike: HTTPS and nothing else (redirects too, since a plain-HTTP answer could come from
// anyone and a token would cross the network readable), the certificate and the host name always
// verified (against caFile where given), the whole exchange bounded in time and the answer in
// size. Header-only, so that the library and the hosts each take it without a link between them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "lazy/curl.hpp"

namespace tessaline::https {

struct Request {
    std::string url;
    std::string caFile;                // empty: the system's trust store
    std::chrono::milliseconds wait{30000};
    std::size_t maxBytes = 256 * 1024;
    std::string form;                  // a POST of application/x-www-form-urlencoded where not empty
    std::string accept;                // an Accept header where not empty
    bool followRedirects = false;      // at most three, HTTPS only; never set for a POST carrying a grant
    bool failOnHttpError = false;      // an HTTP status of 400 or more is an error, not an answer
    // Set: the request ends, unanswered, within about a second of it turning true (libcurl asks
    // at least once a second, also while the server is silent), so that a user who gives up does
    // not wait out the time limit.
    const std::atomic<bool>* stop = nullptr;
};

struct Answer {
    bool answered = false;  // false: no (acceptable) HTTP answer came; error says why
    long status = 0;
    std::string body;
    bool tooLarge = false;  // the answer was longer than maxBytes (error says so too)
    std::string error;
};

namespace detail {

struct EasyFree {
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

inline std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const std::size_t bytes = size * count;
    if (bytes > download->maxBytes - download->body.size()) {
        download->tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    download->body.append(data, bytes);
    return bytes;
}

inline int StopAsked(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// libcurl loaded and started once per process; an empty answer, or what failed.
inline std::string InitialiseCurl() {
    try {
        static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        return ready ? "" : "libcurl could not be initialised";
    } catch (const lazy::LoadError& e) {
        return e.what();
    }
}

}  // namespace detail

inline Answer Transfer(const Request& request) {
    Answer answer;
    answer.error = detail::InitialiseCurl();
    if (!answer.error.empty()) return answer;
    std::unique_ptr<CURL, detail::EasyFree> curl(curl_easy_init());
    if (!curl) {
        answer.error = "libcurl could not start a request";
        return answer;
    }
    detail::Download download;
    download.maxBytes = request.maxBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    const long waitMs = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.wait.count()));
    std::unique_ptr<curl_slist, detail::ListFree> headers(
        request.accept.empty() ? nullptr : curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, waitMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, waitMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for its own name look-ups: other threads run
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.failOnHttpError) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    if (request.followRedirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    }
    if (!request.form.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.form.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.form.size()));
    }
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tessaline");
    if (request.stop) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, detail::StopAsked);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.stop));
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode result = curl_easy_perform(h);
    if (result == CURLE_OK) {
        answer.answered = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
        answer.body = std::move(download.body);
    } else if (result == CURLE_ABORTED_BY_CALLBACK) {
        answer.error = "given up before it was answered";
    } else if (download.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        answer.tooLarge = true;
        answer.error = "larger than " + std::to_string(request.maxBytes) + " bytes";
    } else {
        answer.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    }
    return answer;
}

}  // namespace tessaline::https
