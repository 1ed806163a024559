#pragma once
// tessaline oauth2 login|logout, and --oauth2 on send and get: the sign-in kept, and the access
// tokens refreshed from it.

#include <memory>
#include <string>
#include <system_error>

#include <tessaline/qorvane.hpp>

#include "oauth2/failure.hpp"
#include "oauth2/session.hpp"
#include "tools/cli/arguments.hpp"

namespace tessaline::cli {

extern const std::string kOAuth2Help;

// --oauth2 or --oauth2-token-command, for the account `address`; with --oauth2, the access
// tokens.
std::shared_ptr<tessaline::oauth2::AccessTokens> UseOAuth2(const Arguments& args, const std::string& address,
                                                           tessaline::Options& options);

// True where the server refused the access token as invalid and the next try gets a new one.
bool DropRefusedToken(const std::shared_ptr<tessaline::oauth2::AccessTokens>& tokens, const std::error_code& code,
                      const std::string& message);

// After the second try: says that a freshly refreshed token was refused too.
void NoteSecondRefusal(bool retried, const std::error_code& code, const std::string& message);

// The exit status for a failed sign-in.
Status StatusOf(const tessaline::oauth2::Failure& failure);

// tessaline oauth2 login|logout [options].
int OAuth2(int argc, char** argv);

}  // namespace tessaline::cli
