// The advanced-options password check against configured SHA-256 digests.
#include <gtest/gtest.h>

#include <string>

#include "flasher_core/auth.h"
#include "flasher_core/config.h"

namespace auth = flasher_core::auth;

namespace {

// sha256("Secret 1") and sha256 of the UTF-8 bytes of "mot-de-passe-é".
constexpr char SECRET_DIGEST[] = "5a1d672f43bab3034820afcc2224a5b45fe9743c129653fab0a43c6845935b8f";
// Exercises the advanced-options password check: check_password compares a candidate password with
// a SHA-256 hex digest, either the one passed in or the deployment's configured one, and
// advanced_options_configured reports whether that configured digest is non-empty. The tests fix
// three rules: an empty digest matches nothing, only the byte-exact password matches, and a digest
// that is capitalised, cut short, lengthened or padded never matches. Trailing spaces, case
// changes, a newline and a missing accent all count as different passwords.
constexpr char ACCENTED_DIGEST[] = "5976cb2c5c4c08e81c8cbeb3c283765a5c4ad22786b35d0e264e4d3d801bad6d";

// Capitalises only the hex letters a–f, which gives the same digest value in another spelling;
// MalformedDigestsNeverMatch uses it to show that an uppercase digest is refused.
std::string upper(std::string text)
{
    for (char &c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

TEST(Auth, ConfiguredFollowsTheDeploymentDigest)
{
    const std::string configured = flasher_core::config::ADVANCED_OPTIONS_PASSWORD_HASH;
    EXPECT_EQ(auth::advanced_options_configured(), !configured.empty());
    if (configured.empty()) {
        for (const char *attempt : {"", "Secret 1", " "})
            EXPECT_FALSE(auth::check_password(attempt)) << attempt;
    }
}

TEST(Auth, NoDigestMatchesNothing)
{
    for (const char *attempt : {"", "Secret 1", "0"})
        EXPECT_FALSE(auth::check_password(attempt, "")) << attempt;
}

TEST(Auth, OnlyTheExactPasswordMatches)
{
    EXPECT_TRUE(auth::check_password("Secret 1", SECRET_DIGEST));
    EXPECT_TRUE(auth::check_password("mot-de-passe-é", ACCENTED_DIGEST));
    for (const char *attempt : {"", "Secret 1 ", " Secret 1", "secret 1", "SECRET 1", "Secret 1\n", "Secret", "Secret 12"})
        EXPECT_FALSE(auth::check_password(attempt, SECRET_DIGEST)) << '"' << attempt << '"';
    EXPECT_FALSE(auth::check_password("mot-de-passe-e", ACCENTED_DIGEST));
}

TEST(Auth, MalformedDigestsNeverMatch)
{
    EXPECT_FALSE(auth::check_password("Secret 1", upper(SECRET_DIGEST)));
    EXPECT_FALSE(auth::check_password("Secret 1", std::string(SECRET_DIGEST).substr(0, 63)));
    EXPECT_FALSE(auth::check_password("Secret 1", std::string(SECRET_DIGEST) + "0"));
    EXPECT_FALSE(auth::check_password("Secret 1", " " + std::string(SECRET_DIGEST)));
}
