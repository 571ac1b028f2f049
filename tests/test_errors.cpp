/*
 * Checks that throw_with_cause attaches the exception being handled as the cause of the new one,
 * and that diagnostic_str renders the whole chain, outermost first, joined by " <- ".
 * fail_three_levels builds a three-deep chain by throwing again from nested catch blocks. The
 * tests read that chain from the caught reference and from std::current_exception(), attach a
 * cause explicitly, throw outside any handler, and show how a wrap that only repeats the inner
 * message is merged with it.
 */
#include <gtest/gtest.h>

#include "flasher_core/errors.h"

using flasher_core::diagnostic_str;
using flasher_core::throw_with_cause;

namespace {
struct LowError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct HighError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Each catch (...) makes the inner exception the one currently handled, so throw_with_cause
// without an explicit cause picks it up. The nesting fixes the chain order: HighError, then the
// outer LowError, then the innermost LowError.
[[noreturn]] void fail_three_levels()
{
    try {
        try {
            throw LowError("port fermé");
        } catch (...) {
            throw_with_cause(LowError("Pas de réponse"));
        }
    } catch (...) {
        throw_with_cause(HighError("Échec du flash"));
    }
}
} // namespace

TEST(Errors, DiagnosticWalksEveryCauseInOrder)
{
    try {
        fail_three_levels();
    } catch (const HighError &e) {
        EXPECT_STREQ(e.what(), "Échec du flash");
        EXPECT_EQ(diagnostic_str(e), "Échec du flash <- Pas de réponse <- port fermé");
        // The exception_ptr overload, given the exception now being handled, yields the same chain
        // as the reference overload.
        EXPECT_EQ(diagnostic_str(std::current_exception()), "Échec du flash <- Pas de réponse <- port fermé");
        return;
    }
    FAIL() << "HighError expected";
}

TEST(Errors, ErrorWithoutCauseIsItsMessageAlone)
{
    EXPECT_EQ(diagnostic_str(HighError("seul")), "seul");
    // A null exception_ptr gives an empty string rather than throwing.
    EXPECT_EQ(diagnostic_str(std::exception_ptr{}), "");
}

TEST(Errors, ExplicitCauseIsAttached)
{
    const auto cause = std::make_exception_ptr(LowError("cause"));
    try {
        throw_with_cause(HighError("haut"), cause);
    } catch (const HighError &e) {
        EXPECT_EQ(diagnostic_str(e), "haut <- cause");
        return;
    }
    FAIL();
}

TEST(Errors, ThrowWithCauseOutsideHandlerThrowsPlainError)
{
    try {
        // No exception is being handled here, so there is no cause to attach and the message
        // stands alone.
        throw_with_cause(HighError("seul"));
    } catch (const HighError &e) {
        EXPECT_EQ(diagnostic_str(e), "seul");
        return;
    }
    FAIL();
}

// A wrap that only gives another type to the same words takes the handled error's place: its cause stays,
// the words are said once. A wrap that adds words keeps the handled error as its cause.
TEST(Errors, AWrapSaysNoWordTwice)
{
    const auto rethrown_as_high = [](auto fail) -> std::string {
        try {
            try {
                fail();
            } catch (const std::exception &e) {
                throw_with_cause(HighError(e.what()));
            }
        } catch (const HighError &e) {
            return diagnostic_str(e);
        }
        return "no HighError";
    };
    // The wrap copies the message word for word, so it takes the LowError's place and the text
    // appears only once.
    EXPECT_EQ(rethrown_as_high([] { throw LowError("délai de 300 ms dépassé"); }), "délai de 300 ms dépassé");
    EXPECT_EQ(rethrown_as_high([] { fail_three_levels(); }), "Échec du flash <- Pas de réponse <- port fermé");
    EXPECT_EQ(rethrown_as_high([] {
                  try {
                      throw LowError("port fermé");
                  } catch (...) {
                      throw_with_cause(LowError("Pas de réponse"));
                  }
              }),
              "Pas de réponse <- port fermé");
    try {
        try {
            throw LowError("Accès refusé");
        } catch (const LowError &e) {
            throw_with_cause(HighError(std::string("Impossible d'ouvrir le port COM2 : ") + e.what()));
        }
    } catch (const HighError &e) {
        // This wrapper puts its own words before the inner message, so the inner error stays as
        // the cause even though its words also appear in the outer message.
        EXPECT_EQ(diagnostic_str(e), "Impossible d'ouvrir le port COM2 : Accès refusé <- Accès refusé");
    }
}
