#pragma once
// HTTPS requests to an authorization server through libcurl: HTTPS only (redirects too), the
// certificate and the name always verified (against caFile where given), the whole exchange
// bounded in time and the answer in size.

#include <atomic>
#include <chrono>
#include <string>

namespace tessaline::oauth2 {

struct HttpsAnswer {
    bool answered = false;  // false: no HTTP answer came; error says why
    long status = 0;
    std::string body;
    std::string error;
};

struct HttpsRequest {
    std::string url;
    std::string form;  // a POST of application/x-www-form-urlencoded where not empty, else a GET
    std::string caFile;
    std::chrono::milliseconds wait{30000};
    std::size_t maxBytes = 256 * 1024;
    const std::atomic<bool>* stop = nullptr;  // set and true: the request is given up (Cancelled)
};

HttpsAnswer Fetch(const HttpsRequest& request);

}  // namespace tessaline::oauth2
