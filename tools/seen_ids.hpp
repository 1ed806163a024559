#pragma once
// The ids of the messages seen, per address and server, so that "only new messages" leaves
// alone what was fetched before, also after the program was closed. The ids are kept one a line
// in $XDG_STATE_HOME/tessaline/ (else ~/.local/state/tessaline/), in files that the command-line
// tool reads and writes too: ADDRESS#HOST:PORT.uids, with every byte but letters, digits and
// ".@_+:-" written as %XX. Shared by the command-line tool and the desktop program.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <tessaline/qorvane.hpp>

namespace tessaline::hosts {

// "HOST:PORT" of the POP3 server that `options` dial for `address`.
std::string Pop3Dialled(const tessaline::Options& options, const std::string& address);

// Where the ids for the address and the server are kept; empty where neither XDG_STATE_HOME nor
// HOME says where the user's state goes.
std::filesystem::path SeenIdsFile(const std::string& address, const std::string& dialled);

// The ids in the file; none when there is no file yet, nothing when it cannot be read.
std::optional<std::set<std::string>> ReadSeenIds(const std::filesystem::path& file);

// Replaces the file in one step (a new file of mode 0600 renamed over it), so that a reader finds
// the old list or the new one, never a part. "" when done, otherwise why not.
std::string WriteSeenIds(const std::filesystem::path& file, const std::set<std::string>& ids);

// The ids seen once a retrieval has gone well: the messages left alone and the new ones, less
// those the server deleted. Ids of messages gone from the server drop out.
std::set<std::string> SeenAfter(const tessaline::RetrievalOutcome& outcome);

}  // namespace tessaline::hosts
