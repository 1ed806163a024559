/*
 * Carries one request to the shared HTTPS transfer and its outcome back: transport errors return
 * as data in HttpsAnswer, a cancellation is thrown.
 */
#include "oauth2/https.hpp"

#include "common/https_transfer.hpp"
#include "oauth2/cancel.hpp"

namespace tessaline::oauth2 {

HttpsAnswer Fetch(const HttpsRequest& request) {
    https::Request transfer;
    transfer.url = request.url;
    transfer.caFile = request.caFile;
    transfer.wait = request.wait;
    transfer.maxBytes = request.maxBytes;
    transfer.form = request.form;
    transfer.accept = "application/json";
    // Discovery documents may move; a POST carrying a grant is never sent on elsewhere.
    transfer.followRedirects = request.form.empty();
    transfer.stop = request.stop;
    https::Answer answer = https::Transfer(transfer);
    // Checked even where an answer arrived, so a cancelled sign-in never goes on with it; the flag
    // also tells a cancellation from a network error.
    if (request.stop && request.stop->load()) throw Cancelled();
    if (answer.tooLarge) answer.error = "the answer is " + answer.error;
    return HttpsAnswer{answer.answered, answer.status, std::move(answer.body), std::move(answer.error)};
}

}  // namespace tessaline::oauth2
