// The history log of whole flashes, line for line against a recorded fixture: how fast the log and the
// flash are written must never change what support staff read in it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "dfu_test_support.h"
#include "file_test_support.h"
#include "history_fixture.h"
#include "flasher_core/app_data.h"
#include "flasher_core/flash_route.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/report_text.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/process_runner.h"
#include "sim/virtual_ecu.h"
#include "sim/virtual_platform.h"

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
    // 6 * 256 + 10 gives 1546 bytes: six full 256-byte blocks (0 to 5) plus a 10-byte tail that
    // stays pseudo-random.
    Bytes image(6 * 256 + 10);
    // The fixed seed makes every run produce the same bytes, which the recorded log lines depend
    // on. Any change to the seed, size or fills changes what the fixtures must contain.
    std::uint32_t x = 7;
    for (auto &b : image) {
        // This is a linear congruential step; unsigned 32-bit overflow wraps by definition. Taking
        // bits 16 to 23 gives a less regular byte stream than the low bits would.
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    // This fills bytes [512, 1024), that is blocks 2 and 3.
    std::fill(image.begin() + 2 * 256, image.begin() + 4 * 256, 0xFF);
    // This fills bytes [1280, 1536), block 5 only; bytes 1536 to 1545 keep their pseudo-random
    // values.
    std::fill(image.begin() + 5 * 256, image.begin() + 6 * 256, 0xFF);
    return image;
}

class FlashHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // APPDATA is pointed at the temporary data folder, so anything written under app data
        // during a test starts from an empty folder. TearDown restores the saved value.
        saved_appdata_ = qgetenv("APPDATA");
        qputenv("APPDATA", data_.path().toLocal8Bit());
    }
    void TearDown() override { qputenv("APPDATA", saved_appdata_); }

    QString write_image(const Bytes &data)
    {
        return test_files::write_file(files_.path(), QStringLiteral("firmware.bin"), data);
    }

    // The log's lines as history_fixture.h normalizes them, the image's folder read "{files}".
    std::vector<std::string> normalized_log(const std::string &name)
    {
        QFile f(flasher_core::app_data::history_log_path());
        // EXPECT rather than ASSERT means a missing log yields empty text. The comparison then
        // fails and shows the expected fixture lines.
        EXPECT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
        QString text = QString::fromUtf8(f.readAll());
        // The temporary folder's path differs on every run. Replacing it with "{files}" is what
        // lets the image path in the log match the fixture.
        text.replace(files_.path(), QStringLiteral("{files}"));
        return history_fixture::normalized_lines(text, name);
    }

    static std::vector<std::string> fixture(const std::string &name) { return history_fixture::recorded(name); }

    // The image is flashed as given: a padded pattern, not a program.
    fw::FlashRequest request(VirtualEcu &ecu, const sys::SystemProfile &profile, bool verify)
    {
        fw::FlashRequest r;
        r.bin_path = write_image(image_with_blank_blocks());
        // The port name and environment come from the virtual ECU, so the flash talks to the
        // simulated unit; the remaining members are left empty.
        r.unit = {ecu.port_name(), profile, nullptr, std::nullopt, nullptr, ecu.environment()};
        r.verify = verify;
        // Without accept_any, the image check could reject the pseudo-random pattern before any
        // line is logged.
        r.image_check = flasher_core::firmware_image::ImageCheck::accept_any;
        return r;
    }

    QTemporaryDir data_;
    QTemporaryDir files_;
    QByteArray saved_appdata_;
};

flasher_core::Callbacks history_callbacks()
{
    flasher_core::Callbacks callbacks;
    // Every log line the core emits is appended to the history file, which normalized_log reads
    // back. No other callback is set, so phase and boot-wait events are not recorded here.
    callbacks.log = [](const std::string &line) { flasher_core::app_data::append_history(line); };
    return callbacks;
}

} // namespace

TEST_F(FlashHistoryTest, AVerifiedFlashThroughTheBridgeLogsTheRecordedLines)
{
    VirtualEcu ecu(sys::get("tarsel"));
    // verify is true, so the log must also contain the read-back lines and result.verified must be
    // set.
    const auto result = fw::flash_firmware(request(ecu, sys::get("tarsel"), true), history_callbacks());
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(normalized_log("history_flash_tarsel.log"), fixture("history_flash_tarsel.log"));
}

TEST_F(FlashHistoryTest, AnUnverifiedFlashOfAnOlderChipLogsTheRecordedLines)
{
    VirtualEcuOptions o;
    o.chip.model = Stm32ChipModel::f103_medium_density();
    VirtualEcu ecu(sys::get("uart_generic"), o);
    // Pressing the boot button is what lets uart_generic start.
    // SerialFlashFindsNoBootloaderEnteredByHand omits it and fails in waiting_for_manual_boot.
    ecu.press_boot_button();
    fw::flash_firmware(request(ecu, sys::get("uart_generic"), false), history_callbacks());
    EXPECT_EQ(normalized_log("history_flash_f103.log"), fixture("history_flash_f103.log"));
}

// ---- whole jobs through their route: the framing lines, the failures and the phase labels ----------------

namespace {

namespace route = flasher_core::flash_route;

// A DfuSe chip as dfu-util 0.11 shows it: pages erased then chunks downloaded, the upload giving back
// what was written unless `garble` is set.
class DfuChipRunner : public flasher_core::process_runner::ProcessRunner {
public:
    bool garble = false;

    flasher_core::process_runner::CapturedRun run_captured(const flasher_core::process_runner::Command &,
                                                           flasher_core::process_runner::Milliseconds) override
    {
        // Captured runs report nothing; only streaming runs carry the simulated dfu-util output.
        return {};
    }
    int run_streaming(const flasher_core::process_runner::Command &command,
                      const flasher_core::process_runner::StreamLimits &,
                      const flasher_core::process_runner::SegmentFn &fn) override
    {
        const QStringList &args = command.arguments;
        // Each line is handed on as a separate segment, so the caller sees the same line breaks on
        // every run.
        const auto say = [&](const std::string &line) { fn(line, flasher_core::process_runner::SegmentEnd::separator); };
        say("dfu-util 0.11");
        // A "-D" argument is a download, and the file named after it is read. A mass-erase
        // download only reports the erase and leaves the stored flash unchanged.
        if (const int d = args.indexOf(QStringLiteral("-D")); d >= 0) {
            QFile f(args.value(d + 1));
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray content = f.readAll();
            if (args.join(u' ').contains(QStringLiteral("mass-erase"))) {
                say("Performing mass erase, this can take a moment");
                return 0;
            }
            // This stored copy is what a later "-U" upload hands back, so verify compares against
            // exactly what was downloaded.
            flash_ = content;
            say("Erasing page at 0x08000000");
            // This loop emits one line per 2048-byte chunk with an 8-digit hex offset; the memory
            // range text is fixed. For example, a 5000-byte file gives offsets 00000000, 00000800
            // and 00001000 with sizes 2048, 2048 and 904, and an empty file gives none.
            for (qsizetype at = 0; at < content.size(); at += 2048)
                say("Download from image offset " + QString::number(at, 16).rightJustified(8, u'0').toStdString()
                    + " to memory 08000000-080007ff, size "
                    + std::to_string(std::min<qsizetype>(2048, content.size() - at)));
            say("File downloaded successfully");
            return 0;
        }
        // A "-U" argument is an upload: the stored flash is written to the named file.
        if (const int u = args.indexOf(QStringLiteral("-U")); u >= 0) {
            QFile f(args.value(u + 1));
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            QByteArray back = flash_;
            // Inverting all bits of byte 100 guarantees the read-back differs from what was
            // written, whatever that byte held.
            if (garble)
                back[100] = static_cast<char>(~back[100]);
            f.write(back);
            say("Upload\t[=========================] 100%");
            return 0;
        }
        // Any other command is treated as the leave request. Every branch returns 0, so the runner
        // itself never reports a process failure.
        say("Submitting leave request...");
        return 0;
    }

private:
    QByteArray flash_;
};

class JobHistoryTest : public FlashHistoryTest {
protected:
    flasher_core::Callbacks callbacks()
    {
        flasher_core::Callbacks c = history_callbacks();
        // Phase and boot-wait events are collected as their report_text labels in call order. This
        // gives one sequence that is compared whole against the .phases fixture.
        c.phase = [this](flasher_core::Phase phase) { phases_.push_back(flasher_core::report_text::phase_label(phase)); };
        c.boot_wait = [this](const flasher_core::BootWait &wait) {
            phases_.push_back(flasher_core::report_text::boot_wait_label(wait));
        };
        return c;
    }

    // The history log and the phase labels of a job against the fixtures jobs/<name>.log and
    // jobs/<name>.phases; the DFU road's temporary files read "{temp}".
    void expect_recorded(const std::string &name)
    {
        std::vector<std::string> log = normalized_log("jobs/" + name + ".log");
        // The regex matches the whole DFU temporary file path, including any non-space directory
        // prefix and the 32 hex digits. It is replaced so the log matches on any machine and run.
        const QRegularExpression temp(QStringLiteral("\\S*tovan_dfu_[0-9a-f]{32}\\.bin"));
        for (std::string &line : log)
            line = QString::fromStdString(line).replace(temp, QStringLiteral("{temp}")).toStdString();
        // The log is compared before anything is dumped. Since this is an EXPECT, a mismatch still
        // lets the dump below be written.
        EXPECT_EQ(log, fixture("jobs/" + name + ".log"));
        // When this variable names a folder, the normalized log and the phase labels are written
        // there under jobs/<name>.log and jobs/<name>.phases. These are the same relative names
        // the fixtures use. Open failures are ignored, and the jobs subfolder must already exist.
        const QByteArray out = qgetenv("TOVAN_HISTORY_FIXTURE_OUT");
        if (!out.isEmpty()) {
            QFile log_dump(QDir(QString::fromLocal8Bit(out)).filePath(QString::fromStdString("jobs/" + name + ".log")));
            QString text;
            for (const std::string &line : log)
                text += QString::fromStdString(line) + QLatin1Char('\n');
            if (log_dump.open(QIODevice::WriteOnly))
                log_dump.write(text.toUtf8());
            QFile dump(QDir(QString::fromLocal8Bit(out)).filePath(QString::fromStdString("jobs/" + name + ".phases")));
            QString phases;
            for (const std::string &phase : phases_)
                phases += QString::fromStdString(phase) + QLatin1Char('\n');
            if (dump.open(QIODevice::WriteOnly))
                dump.write(phases.toUtf8());
        }
        EXPECT_EQ(phases_, fixture("jobs/" + name + ".phases"));
    }

    route::JobTarget serial_target(VirtualEcu &ecu)
    {
        // The port name fills both of the first two fields and no board is given, which makes this
        // a serial target.
        return {{ecu.port_name(), ecu.port_name(), std::nullopt}, nullptr, nullptr};
    }

    route::FlashOrder order(route::JobTarget where)
    {
        route::FlashOrder o;
        // Every order writes the same image into the same file, so repeated orders in one test
        // overwrite it with identical bytes.
        o.bin_path = write_image(image_with_blank_blocks());
        o.where = std::move(where);
        o.image_check = flasher_core::firmware_image::ImageCheck::accept_any;
        return o;
    }

    flasher_core::Platform dfu_platform()
    {
        // The platform runs on a virtual clock, and every process it starts goes to the shared
        // DfuChipRunner.
        flasher_core::Platform platform = tovan::sim::platform_on(std::make_shared<tovan::sim::VirtualClock>());
        platform.processes = dfu_;
        return platform;
    }

    std::vector<std::string> phases_;
    // This member is shared with the platform, so a test can set garble before the route is built
    // and the runner sees it.
    std::shared_ptr<DfuChipRunner> dfu_ = std::make_shared<DfuChipRunner>();
};

} // namespace

TEST_F(JobHistoryTest, SerialFlashSucceeded)
{
    VirtualEcu ecu(sys::get("tarsel"));
    const auto report = route::route_for(sys::get("tarsel"), ecu.platform(), {})->flash(order(serial_target(ecu)), callbacks());
    EXPECT_EQ(report.outcome, flasher_core::flash_job::Outcome::succeeded);
    expect_recorded("serial_flash_succeeded");
}

TEST_F(JobHistoryTest, SerialFlashLosesItsLinkWhileWriting)
{
    VirtualEcu ecu(sys::get("tarsel"));
    // The reported address is 0x400 past 0x08000000, that is 1024 bytes into the image, at the
    // start of block 4.
    ecu.pull_serial_cable_after(800);
    const auto report = route::route_for(sys::get("tarsel"), ecu.platform(), {})->flash(order(serial_target(ecu)), callbacks());
    EXPECT_EQ(report.outcome, flasher_core::flash_job::Outcome::failed);
    ASSERT_TRUE(report.failure);
    EXPECT_EQ(report.failure->kind, flasher_core::FailureKind::link_lost);
    EXPECT_EQ(report.failure->phase, flasher_core::Phase::writing);
    EXPECT_EQ(report.failure->address, 0x08000400u);
    // A write cut off partway leaves the firmware incomplete and the unit still in its bootloader.
    EXPECT_EQ(report.failure->unit, (flasher_core::UnitState{flasher_core::FirmwareLeft::incomplete,
                                                             flasher_core::UnitPlace::stays_in_bootloader}));
    EXPECT_EQ(report.failure->causes, std::vector<std::string>{"Input/output error"});
    EXPECT_EQ(report.message, report.failure->message);
    expect_recorded("serial_flash_link_lost");
}

TEST_F(JobHistoryTest, SerialFlashFindsNoBootloaderEnteredByHand)
{
    // This is a uart_generic unit whose boot button is never pressed, so the job cannot find a
    // bootloader.
    VirtualEcu ecu(sys::get("uart_generic"));
    const auto report =
        route::route_for(sys::get("uart_generic"), ecu.platform(), {})->flash(order(serial_target(ecu)), callbacks());
    EXPECT_EQ(report.outcome, flasher_core::flash_job::Outcome::failed);
    ASSERT_TRUE(report.failure);
    EXPECT_EQ(report.failure->kind, flasher_core::FailureKind::bootloader);
    EXPECT_EQ(report.failure->phase, flasher_core::Phase::waiting_for_manual_boot);
    EXPECT_EQ(report.failure->unit->firmware, flasher_core::FirmwareLeft::untouched);
    // The bootloader's error text must appear as exactly one cause, not once per retry or layer.
    EXPECT_EQ(report.failure->causes.size(), 1u) << "the bootloader's words are said once";
    expect_recorded("serial_flash_no_bootloader");
}

TEST_F(JobHistoryTest, SerialEraseSucceeded)
{
    VirtualEcu ecu(sys::get("tarsel"));
    const auto report = route::route_for(sys::get("tarsel"), ecu.platform(), {})->erase(serial_target(ecu), callbacks());
    EXPECT_EQ(report.outcome, flasher_core::flash_job::Outcome::succeeded);
    expect_recorded("serial_erase_succeeded");
}

TEST_F(JobHistoryTest, DfuFlashSucceeded)
{
    const auto route = route::route_for(sys::get("usb_generic"), dfu_platform(), {});
    // This is a DFU target given by a serial string, the board's label and the board itself, with
    // no bridge.
    const auto report = route->flash(order({{"3276386D3235", dfu_test::f405_board().label(), dfu_test::f405_board()}, nullptr, nullptr}),
                                     callbacks());
    EXPECT_EQ(report.outcome, flasher_core::flash_job::Outcome::succeeded);
    expect_recorded("dfu_flash_succeeded");
}

TEST_F(JobHistoryTest, DfuFlashReadsBackSomethingElse)
{
    // Setting garble before the flash makes the upload differ from the download at byte 100, so
    // verifying must fail.
    dfu_->garble = true;
    const auto route = route::route_for(sys::get("usb_generic"), dfu_platform(), {});
    const auto report = route->flash(order({{"3276386D3235", dfu_test::f405_board().label(), dfu_test::f405_board()}, nullptr, nullptr}),
                                     callbacks());
    EXPECT_EQ(report.outcome, flasher_core::flash_job::Outcome::failed);
    ASSERT_TRUE(report.failure);
    EXPECT_EQ(report.failure->kind, flasher_core::FailureKind::verify_mismatch);
    EXPECT_EQ(report.failure->road, flasher_core::Road::usb_dfu);
    EXPECT_EQ(report.failure->phase, flasher_core::Phase::verifying) << "the last phase the job reached";
    expect_recorded("dfu_flash_verify_failed");
}

TEST_F(JobHistoryTest, DfuEraseSucceeded)
{
    const auto route = route::route_for(sys::get("usb_generic"), dfu_platform(), {});
    // The DFU erase goes through the runner's mass-erase branch, which does not change the stored
    // flash.
    const auto report = route->erase({{"3276386D3235", dfu_test::f405_board().label(), dfu_test::f405_board()}, nullptr, nullptr}, callbacks());
    EXPECT_EQ(report.outcome, flasher_core::flash_job::Outcome::succeeded);
    expect_recorded("dfu_erase_succeeded");
}

// A platform is always given, and one left empty reaches nothing: no bridge (the real HID facility is
// never taken in its place), no dfu-util, no serial port; the job says so and nothing is touched.
TEST_F(JobHistoryTest, AnEmptyPlatformReachesNothing)
{
    const flasher_core::Platform empty;
    // A USB route cannot be built at all on an empty platform. For the bridge, even a direct
    // lookup by port name fails with Mcp2221Error.
    EXPECT_THROW(route::route_for(sys::get("usb_generic"), empty, {}), std::invalid_argument);
    EXPECT_THROW(flasher_core::mcp2221_control::bridge_for_port("VECU0", flasher_core::mcp2221_control::ControllerOptions{}),
                 flasher_core::mcp2221_control::Mcp2221Error);

    // A tarsel route can still be built on the empty platform. Its job fails as a bridge failure
    // before any phase is reported, so phases_ stays empty.
    const auto report = route::route_for(sys::get("tarsel"), empty, {})->erase({{"VECU0", "VECU0", std::nullopt}, nullptr, nullptr}, callbacks());
    EXPECT_EQ(report.outcome, flasher_core::flash_job::Outcome::failed);
    ASSERT_TRUE(report.failure);
    EXPECT_EQ(report.failure->kind, flasher_core::FailureKind::bridge);
    EXPECT_TRUE(phases_.empty()) << "the job never began";
}
