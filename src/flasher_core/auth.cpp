#include "flasher_core/auth.h"

#include <QByteArray>
#include <QCryptographicHash>

#include "flasher_core/config.h"

namespace flasher_core::auth {

bool advanced_options_configured()
{
    return !std::string_view(config::ADVANCED_OPTIONS_PASSWORD_HASH).empty();
}

bool check_password(std::string_view attempt)
{
    return check_password(attempt, config::ADVANCED_OPTIONS_PASSWORD_HASH);
}

bool check_password(std::string_view attempt, std::string_view configured_digest)
{
    if (configured_digest.empty())
        return false;
    // fromRawData: the attempt is hashed where it lies, never copied.
    const QByteArray bytes = QByteArray::fromRawData(attempt.data(), static_cast<qsizetype>(attempt.size()));
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); // lowercase
    if (static_cast<std::size_t>(digest.size()) != configured_digest.size())
        return false;
    // Whole-length comparison, so the time taken says nothing about how many leading digits matched.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < configured_digest.size(); ++i)
        difference |= static_cast<unsigned char>(digest[static_cast<qsizetype>(i)] ^ configured_digest[i]);
    return difference == 0;
}

} // namespace flasher_core::auth
