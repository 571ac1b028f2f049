#include "flasher_core/errors.h"

namespace flasher_core {

namespace {

void append_chain(std::string &out, const std::exception &error, int depth)
{
    if (depth > 0)
        out += " <- ";
    out += error.what();
    if (depth > 64)
        return; // a chain this deep is a bug somewhere; stop rather than recurse forever
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception &cause) {
        append_chain(out, cause, depth + 1);
    } catch (...) {
        out += " <- ";
        out += "erreur inconnue";
    }
}

} // namespace

std::string diagnostic_str(const std::exception &error)
{
    std::string out;
    append_chain(out, error, 0);
    return out;
}

std::string diagnostic_str(const std::exception_ptr &error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return diagnostic_str(e);
    } catch (...) {
        return "erreur inconnue";
    }
}

std::string exception_message(const std::exception_ptr &error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "erreur inconnue";
    }
}

} // namespace flasher_core
