// Every form a secret can take on the wire, and in a server's quote of it, is masked.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/secret_mask.hpp"

namespace tessaline::text {
namespace {

TEST(SecretMask, MasksEveryFormOfTheSecret) {
    // The line break inside the password makes its typed form differ from the form that goes out,
    // s3cretPass, and both must be masked.
    const std::string password = "s3cret\r\nPass";
    SecretMask mask;
    mask.AddSecret(password);
    // The PLAIN response is NUL, user, NUL, password. The NULs are added as characters because a
    // string literal converted to std::string would end at the first one.
    mask.AddSent(std::string(1, '\0') + "joe@example.com" + '\0' + "s3cretPass");
    struct Case {
        const char* name;
        std::string text;
    };
    // Base64 turns three bytes into four characters, so the same secret encodes differently at
    // offsets 0, 1 and 2 within a group, and each needs its own case. The ten bytes of s3cretPass
    // encode to 16 characters, two of them padding, so substr(0, 14) drops just the padding.
    const Case cases[] = {
        {"as typed", "-ERR bad password s3cret\r\nPass"},
        {"as sent, without line breaks", "-ERR bad password s3cretPass"},
        {"in another case", "-ERR bad password S3CRETPASS"},
        {"base64", "-ERR " + Base64("s3cretPass") + " refused"},
        {"base64 without padding", "-ERR " + Base64("s3cretPass").substr(0, 14)},
        {"the PLAIN response", "535 " + Base64(std::string(1, '\0') + "joe@example.com" + '\0' + "s3cretPass")},
        {"inside another base64 text, offset 0", "535 " + Base64("s3cretPass was wrong")},
        {"inside another base64 text, offset 1", "535 " + Base64("xs3cretPass")},
        {"inside another base64 text, offset 2", "535 " + Base64("xys3cretPass")},
        {"inside a PLAIN response for another user", "535 " + Base64(std::string(1, '\0') + "bob" + '\0' + "s3cretPass")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked before masking, so that the later check on the masked text can't pass merely
        // because nothing was ever recognised.
        ASSERT_TRUE(mask.Reveals(c.text));
        const std::string masked = mask.Mask(c.text);
        EXPECT_FALSE(mask.Reveals(masked)) << masked;
        EXPECT_NE(masked.find(SecretMask::kMasked), std::string::npos) << masked;
        // This search is case-sensitive, so for the upper-case and base64 forms it is the Reveals
        // check above that counts.
        EXPECT_EQ(masked.find("s3cret"), std::string::npos) << masked;
    }
}

TEST(SecretMask, LeavesOtherTextAlone) {
    SecretMask mask;
    mask.AddSecret("pw");  // too short for its pieces inside longer base64 texts to count
    mask.AddSecret("");
    const std::string text = "+OK " + Base64("hello world") + " cHd4 ready";
    EXPECT_FALSE(mask.Reveals(text));
    EXPECT_EQ(mask.Mask(text), text);
    // As typed it is too short to be told from ordinary letters; its base64 form is not.
    EXPECT_EQ(mask.Mask("-ERR PW cHc= refused"), "-ERR PW ******** refused");
    EXPECT_TRUE(SecretMask().Empty());
}

// What a server may say back, for passwords that once turned whole replies into asterisks: a
// secret shorter than four characters is not looked for as typed (it would stand for ordinary
// letters, and the asterisks would tell what it is), but the log-in responses that held it are;
// a longer one is found in any case and in base64, also where it is part of a host name.
TEST(SecretMask, PasswordsAgainstWhatTheServerSaid) {
    const auto plainResponse = [](const std::string& password) {
        return std::string(1, '\0') + "alice" + '\0' + password;
    };
    struct Case {
        std::string password;
        std::string said;
        std::string masked;
    } cases[] = {
        {"e", "-ERR [AUTH] Authentication failed: e", "-ERR [AUTH] Authentication failed: e"},
        {"e", "-ERR AUTH PLAIN " + Base64(plainResponse("e")) + " refused", "-ERR AUTH PLAIN ******** refused"},
        {"wrong", "-ERR the password is WRONG", "-ERR the password is ********"},
        {"wrong", "-ERR " + Base64("wrong"), "-ERR ********"},
        {"example", "-ERR mail.example.test refused", "-ERR mail.********.test refused"},
        {"Secret9", "-ERR SECRET9 is not it", "-ERR ******** is not it"},
        {"Secret9", "535 5.7.8 AUTH PLAIN " + Base64(plainResponse("Secret9")), "535 5.7.8 AUTH PLAIN ********"},
        {"Secret9", "535 " + Base64("Secret9") + " " + Base64("x: Secret9"), "535 ******** eDog********"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password + ": " + c.said);
        SecretMask mask;
        mask.AddSecret(c.password);
        mask.AddSent(plainResponse(c.password));
        EXPECT_EQ(mask.Mask(c.said), c.masked);
        EXPECT_EQ(mask.Reveals(c.said), c.masked != c.said);
    }
}

// The typed secret is found in any case wherever it stands: first letters that lead nowhere, in
// either case, do not hide a match right after them, and matches side by side are each masked.
TEST(SecretMask, FindsATypedSecretInAnyCaseWhereverItStands) {
    SecretMask mask;
    // Ignoring case, the secret is "ab" twice, so a failed attempt can overlap a real match. In
    // "aAbAaBabx" the attempt at index 1 fails on its fourth letter, and the match at index 4 must
    // still be found.
    mask.AddSecret("abAB");
    SecretMask digitFirst;
    digitFirst.AddSecret("9lives");
    struct Case {
        const SecretMask* mask;
        std::string text;
        std::string masked;
    };
    // Matches don't overlap: in "AaAABABAB" indexes 3 to 6 are masked and the final "AB" stays.
    // The byte \xc1 is "A" with the high bit set, so folding case carelessly would wrongly match
    // it. Its literal is split because the hex escape would otherwise take in the following "BA".
    const Case cases[] = {
        {&mask, "abab", "********"},
        {&mask, "ABAB at the start", "******** at the start"},
        {&mask, "at the end aBaB", "at the end ********"},
        {&mask, "aAbAaBabx", "aAbA********x"},
        {&mask, "AaAABABAB", "AaA********AB"},
        {&mask, "ababABAB", "****************"},
        {&mask, "aba", "aba"},
        {&mask, "ab-ab", "ab-ab"},
        {&mask, "\xc1" "BAB abAb\xe1", "\xc1" "BAB ********\xe1"},
        {&digitFirst, "9LIVES 99lives 9live", "******** 9******** 9live"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.mask->Mask(c.text), c.masked);
        // Reveals and Mask must agree: a text is said to reveal the secret exactly when masking
        // changes it.
        EXPECT_EQ(c.mask->Reveals(c.text), c.masked != c.text);
    }
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
    // Lengths 0 to 4 cover each padding case. The last string gives its length because it starts
    // with a NUL.
    for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\1\2\3", 4)})
        EXPECT_EQ(FromBase64(Base64(bytes)), bytes);
    // Three characters are not a whole group of four, and "!" is outside the alphabet. Both give
    // nullopt, not a partial result.
    EXPECT_EQ(FromBase64("abc"), std::nullopt);
    EXPECT_EQ(FromBase64("ab!="), std::nullopt);
}

}  // namespace
}  // namespace tessaline::text
