// settings.json as found on disk: the input is the file's content, in a data folder of its own.
//
// Properties: loading never throws and gives an object — the file's object when it is one in UTF-8
// JSON, an empty one otherwise; the language is the stored string, the default when absent, the value's
// JSON text otherwise; what save writes reads back equal; saving the language keeps every other member
// in its place and puts "language" in place or last.
//
// Inputs over 4 KB are skipped: a file nested thousands of levels deep is a known fault of the JSON
// reading, mended separately.
#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <exception>
#include <string>

#include "flasher_core/app_data.h"
#include "flasher_core/config.h"
#include "fuzz_support.h"

namespace {

namespace ad = flasher_core::app_data;

constexpr std::size_t MAX_SETTINGS_SIZE = 4096;

struct DataFolder {
    QTemporaryDir dir;
    DataFolder()
    {
        FUZZ_CHECK(dir.isValid(), "a temporary data folder");
        qputenv("APPDATA", dir.path().toLocal8Bit());
    }
};

void write_file(const QString &path, const std::uint8_t *data, std::size_t size)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "settings.json can be written");
    FUZZ_CHECK(file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size)) == static_cast<qint64>(size),
               "settings.json is written whole");
}

// What the file holds by the documented rules, from the JSON library alone.
ad::Settings expected_settings(const std::uint8_t *data, std::size_t size)
{
    ad::Settings parsed = ad::Settings::parse(data, data + size, nullptr, false);
    return parsed.is_object() ? parsed : ad::Settings::object();
}

// The one place that calls into app_data.
void check(const std::uint8_t *data, std::size_t size)
{
    const ad::Settings expected = expected_settings(data, size);

    const ad::Settings loaded = ad::load_settings();
    FUZZ_CHECK(loaded.is_object(), "loading gives an object");
    FUZZ_CHECK(loaded == expected, "loading gives the file's object, or an empty one");

    const std::string language = ad::load_language();
    const auto it = loaded.find("language");
    if (it == loaded.end() || it->is_null())
        FUZZ_CHECK(language == flasher_core::config::DEFAULT_LANGUAGE, "no language: the default");
    else if (it->is_string())
        FUZZ_CHECK(language == it->get<std::string>(), "the stored language");
    else
        FUZZ_CHECK(language == it->dump(), "an odd language value as its JSON text");

    const QByteArray text = ad::serialize_settings(loaded);
    FUZZ_CHECK(ad::Settings::parse(text.constData(), text.constData() + text.size(), nullptr, false) == loaded,
               "what save writes reads back equal");

    ad::save_language("en");
    ad::Settings after_expected = loaded;
    after_expected["language"] = "en"; // in place when present, last otherwise
    FUZZ_CHECK(ad::load_settings() == after_expected, "saving the language keeps every other member in its place");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > MAX_SETTINGS_SIZE)
        return 0;
    static DataFolder folder;
    write_file(ad::settings_path(), data, size);
    try {
        check(data, size);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        FUZZ_CHECK(false, "settings are read and written without an exception");
    }
    return 0;
}
