// Error foundation shared by every module.
//
// Each module has one error type deriving from std::runtime_error (invalid arguments derive from
// std::invalid_argument). A lower-level failure is kept as the cause with std::throw_with_nested, so
// diagnostic_str() can walk the chain for the history log while message boxes show only what().
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace flasher_core {

// "message <- cause <- cause ...": the failure's message, then each nested cause's message.
std::string diagnostic_str(const std::exception &error);
std::string diagnostic_str(const std::exception_ptr &error);
// The messages of the nested causes alone, outermost first.
std::vector<std::string> cause_messages(const std::exception_ptr &error);

// Throws `error` with the exception currently being handled as its cause. An error that says no more
// than that exception takes its place instead, with its cause: the chain never says the same words twice.
// Must be called from inside a catch block; outside one it throws `error` alone.
template <typename E>
[[noreturn]] void throw_with_cause(E &&error)
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
        throw std::forward<E>(error);
    bool same_words = false;
    std::exception_ptr cause;
    try {
        std::rethrow_exception(current);
    } catch (const std::exception &handled) {
        same_words = std::string_view(handled.what()) == std::string_view(error.what());
        if (same_words) {
            try {
                std::rethrow_if_nested(handled);
            } catch (...) {
                cause = std::current_exception();
            }
        }
    } catch (...) {
    }
    if (!same_words)
        std::throw_with_nested(std::forward<E>(error));
    if (!cause)
        throw std::forward<E>(error);
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(std::forward<E>(error));
    }
}

// Throws `error` with `cause` attached as its nested cause.
template <typename E>
[[noreturn]] void throw_with_cause(E &&error, const std::exception_ptr &cause)
{
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(std::forward<E>(error));
    }
}

// The message of the innermost handled exception, or a generic text for non-standard ones.
std::string exception_message(const std::exception_ptr &error);

} // namespace flasher_core
