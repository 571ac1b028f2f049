/*
 * Turns an exception, or an exception_ptr, into the messages of the error and its nested causes,
 * outermost first, and joins them with " <- " for diagnostics. chain_of rethrows the pointer to
 * reach a std::exception, then collect_chain follows std::nested_exception links recursively.
 * Anything not derived from std::exception becomes "erreur inconnue", and a null pointer gives an
 * empty chain.
 */
#include "flasher_core/errors.h"

namespace flasher_core {

namespace {

// The error's message, then each nested cause's.
void collect_chain(std::vector<std::string> &out, const std::exception &error, int depth)
{
    out.push_back(error.what());
    if (depth > 64)
        return; // a chain this deep is a bug somewhere; stop rather than recurse forever
    try {
        // Does nothing when the error carries no nested cause, which is what ends the recursion.
        std::rethrow_if_nested(error);
    } catch (const std::exception &cause) {
        collect_chain(out, cause, depth + 1);
    } catch (...) {
        out.push_back("erreur inconnue");
    }
}

std::vector<std::string> chain_of(const std::exception_ptr &error)
{
    std::vector<std::string> chain;
    if (!error)
        return chain;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        collect_chain(chain, e, 0);
    } catch (...) {
        chain.push_back("erreur inconnue");
    }
    return chain;
}

std::string joined_chain(const std::vector<std::string> &chain)
{
    std::string out;
    for (std::size_t i = 0; i < chain.size(); ++i)
        out += (i > 0 ? " <- " : "") + chain[i];
    return out;
}

} // namespace

std::string diagnostic_str(const std::exception &error)
{
    std::vector<std::string> chain;
    collect_chain(chain, error, 0);
    return joined_chain(chain);
}

std::string diagnostic_str(const std::exception_ptr &error)
{
    return joined_chain(chain_of(error));
}

std::vector<std::string> cause_messages(const std::exception_ptr &error)
{
    std::vector<std::string> chain = chain_of(error);
    // The first entry is the error's own message, so dropping it leaves only the causes; an empty
    // chain stays empty.
    if (!chain.empty())
        chain.erase(chain.begin());
    return chain;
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
