// The history log of whole flashes, line for line against a recorded fixture: how fast the log and the
// flash are written must never change what support staff read in it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "file_test_support.h"
#include "flasher_core/app_data.h"
#include "flasher_core/flash_worker.h"
#include "sim/virtual_ecu.h"

namespace fw = flasher_core::flash_worker;
namespace sys = flasher_core::systems;
using tovan::sim::Bytes;
using tovan::sim::Stm32ChipModel;
using tovan::sim::VirtualEcu;
using tovan::sim::VirtualEcuOptions;

namespace {

// A program with blank stretches, as a linker pads one: blocks 2, 3 and 5 are all 0xFF, the last block
// is short and filled.
Bytes image_with_blank_blocks()
{
    Bytes image(6 * 256 + 10);
    std::uint32_t x = 7;
    for (auto &b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    std::fill(image.begin() + 2 * 256, image.begin() + 4 * 256, 0xFF);
    std::fill(image.begin() + 5 * 256, image.begin() + 6 * 256, 0xFF);
    return image;
}

class FlashHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_appdata_ = qgetenv("APPDATA");
        qputenv("APPDATA", data_.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("APPDATA", saved_appdata_); }

    QString write_image(const Bytes &data)
    {
        return test_files::write_file(files_.path(), QStringLiteral("firmware.bin"), data);
    }

    // The log's lines with each time stamp checked and replaced by "[date]", the image's folder by
    // "{files}". Saved to $TOVAN_HISTORY_FIXTURE_OUT/<name> when set, to record a fixture again.
    std::vector<std::string> normalized_log(const std::string &name)
    {
        QFile f(flasher_core::app_data::history_log_path());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
        QString text = QString::fromUtf8(f.readAll());
        text.replace(files_.path(), QStringLiteral("{files}"));
        const QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] "));
        std::vector<std::string> lines;
        QString saved;
        for (QString line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
            line.replace(stamp, QStringLiteral("[date] "));
            lines.push_back(line.toStdString());
            saved += line + QLatin1Char('\n');
        }
        const QByteArray out = qgetenv("TOVAN_HISTORY_FIXTURE_OUT");
        if (!out.isEmpty()) {
            QFile dump(QDir(QString::fromLocal8Bit(out)).filePath(QString::fromStdString(name)));
            if (dump.open(QIODevice::WriteOnly))
                dump.write(saved.toUtf8());
        }
        return lines;
    }

    static std::vector<std::string> fixture(const std::string &name)
    {
        QFile f(QStringLiteral(TOVAN_TEST_SOURCE_DIR "/fixtures/") + QString::fromStdString(name));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        std::vector<std::string> lines;
        for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines.push_back(line.toStdString());
        return lines;
    }

    // The image is flashed as given: a padded pattern, not a program.
    fw::FlashRequest request(VirtualEcu &ecu, const sys::SystemProfile &profile, bool verify)
    {
        fw::FlashRequest r;
        r.bin_path = write_image(image_with_blank_blocks());
        r.unit = {ecu.port_name(), profile, nullptr, std::nullopt, nullptr, ecu.environment()};
        r.verify = verify;
        r.image_check = fw::ImageCheck::accept_any;
        return r;
    }

    QTemporaryDir data_;
    QTemporaryDir files_;
    QByteArray saved_appdata_;
};

flasher_core::Callbacks history_callbacks()
{
    flasher_core::Callbacks callbacks;
    callbacks.log = [](const std::string &line) { flasher_core::app_data::append_history(line); };
    return callbacks;
}

} // namespace

TEST_F(FlashHistoryTest, AVerifiedFlashThroughTheBridgeLogsTheRecordedLines)
{
    VirtualEcu ecu(sys::get("tarsel"));
    const auto result = fw::flash_firmware(request(ecu, sys::get("tarsel"), true), history_callbacks());
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(normalized_log("history_flash_tarsel.log"), fixture("history_flash_tarsel.log"));
}

TEST_F(FlashHistoryTest, AnUnverifiedFlashOfAnOlderChipLogsTheRecordedLines)
{
    VirtualEcuOptions o;
    o.chip.model = Stm32ChipModel::f103_medium_density();
    VirtualEcu ecu(sys::get("uart_generic"), o);
    ecu.press_boot_button();
    fw::flash_firmware(request(ecu, sys::get("uart_generic"), false), history_callbacks());
    EXPECT_EQ(normalized_log("history_flash_f103.log"), fixture("history_flash_f103.log"));
}
