/*
 * Turns option values typed by the user into checked ones, without keeping any state between
 * calls. StoreOf pairs one delivery target with the words that describe it, using absolute paths
 * for files and folders. The two number parsers read digits with std::from_chars and look at where
 * it stopped, so trailing characters are either a known unit or an error.
 */
#include "tools/mail_store.hpp"

#include <charconv>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tessaline::hosts {

std::optional<MailStore> StoreOf(const std::string& maildir, const std::string& mbox, const std::string& mda,
                                 std::chrono::milliseconds limit) {
    // Each bool adds 0 or 1, so an empty value counts as an option not given.
    const int asked = !maildir.empty() + !mbox.empty() + !mda.empty();
    if (asked > 1) throw std::invalid_argument("choose one of --maildir, --mbox and --mda");
    if (!maildir.empty()) {
        const std::string folder = std::filesystem::absolute(maildir).string();
        return MailStore{MaildirDelivery(folder), "the Maildir " + folder};
    }
    if (!mbox.empty()) {
        std::error_code ec;
        // With an error code, a path that does not exist yet gives false instead of throwing, so a
        // new mbox passes.
        if (std::filesystem::is_directory(mbox, ec))
            throw std::invalid_argument("--mbox wants a file, and " + mbox + " is a folder (a Maildir? use --maildir)");
        const std::string file = std::filesystem::absolute(mbox).string();
        return MailStore{MboxDelivery(file, limit), "the mbox " + file};
    }
    if (!mda.empty()) {
        // Split at blanks and run without a shell: nothing in a message or an address can change
        // what runs.
        std::vector<std::string> words;
        std::istringstream split(mda);
        for (std::string word; split >> word;) words.push_back(word);
        // A value of blanks alone is not empty, yet yields no words.
        if (words.empty()) throw std::invalid_argument("--mda wants a command");
        return MailStore{MdaDelivery(words, limit), "the delivery command \"" + mda + "\""};
    }
    return std::nullopt;
}

std::uint64_t MaxSize(const std::string& text) {
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    const std::string unit(end, text.data() + text.size());
    const std::uint64_t scale = unit.empty() ? 1 : unit == "K" || unit == "k" ? 1024 : unit == "M" || unit == "m" ? 1024 * 1024 : 0;
    // Scale 0 marks an unknown unit such as KB and must be tested before the division, which keeps
    // the product from wrapping. 300K gives 307200.
    if (ec != std::errc() || end == text.data() || scale == 0 || number == 0 || number > (UINT64_MAX / scale))
        throw std::invalid_argument("--max-size wants a size in bytes, or with K or M after it (300K, 10M), not \"" + text + "\"");
    return number * scale;
}

std::chrono::seconds KeepDays(const std::string& text) {
    int days = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (ec != std::errc() || end != text.data() + text.size() || days < 0 || days > 36500)
        throw std::invalid_argument("--keep-days wants a whole number of days from 0 to 36500, not \"" + text + "\"");
    // Hours convert to seconds without loss: 7 days become 604800.
    return std::chrono::hours(24) * days;
}

}  // namespace tessaline::hosts
