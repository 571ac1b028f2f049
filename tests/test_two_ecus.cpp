// Two ECUs plugged into one PC, on one simulated clock: every job, connection and ignition change reaches
// the ECU of the chosen serial interface only (pin traces and requests of both bridges), an untied pair is
// refused before anything is sent, and the command line does the same.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "file_test_support.h"
#include "flasher_core/flash_job.h"
#include "flasher_core/mcp2221_advanced.h"
#include "sim/virtual_ecu.h"

namespace {

namespace systems = flasher_core::systems;
namespace fw = flasher_core::flash_worker;
namespace control = flasher_core::mcp2221_control;
using tovan::sim::Bytes;
using tovan::sim::GpBytes;
using tovan::sim::VirtualEcu;

// Address from which each test reads the image back with flash_range, comparing the first
// image.size() bytes.
constexpr std::uint32_t BASE = 0x08000000;

// How the PC can tell the two bridges apart.
enum class Identity {
    serial_number, // both report their USB serial number
    usb_location,  // factory bridges: no serial number, the platform knows where each one is plugged
    // With none, serial_enumeration stays false and TwoEcus also clears each bridge's USB location
    // after building it, so neither bridge carries anything that ties it to its port.
    none,          // neither: the tie cannot be made
};

// Gives the label SCOPED_TRACE shows for a failing round; none breaks out of the switch, so it and
// any value outside the enum both read "nothing".
const char *to_string(Identity identity)
{
    switch (identity) {
    case Identity::serial_number:
        return "serial number";
    case Identity::usb_location:
        return "USB location";
    case Identity::none:
        break;
    }
    return "nothing";
}

// Deterministic bytes that differ by seed, so each ECU gets its own image. Example with seed 1:
// i=0 gives 17, i=1 gives 148, and i=256 gives 18, not 17. Since 131*256 is a multiple of 256, the
// i>>8 term is what keeps one 256-byte block from repeating the previous one. Without it, data
// written at the wrong block offset could still compare equal.
Bytes pattern(std::size_t size, std::uint32_t seed)
{
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return data;
}

// Substring test, used where only part of a log line or terminal output is checked.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// ECU A on VECU0 (bridge VECU-A at USB 1-1.2), listed first everywhere; ECU B on VECU1 (VECU-B, 1-1.3).
class TwoEcus {
public:
    // Builds both ECUs with the same profile and the same bridge flash bytes, then one platform
    // that lists them both. The default bridge_flash is used unless a test passes its own.
    TwoEcus(const systems::SystemProfile &profile, Identity identity, GpBytes bridge_flash = {0x00, 0x10, 0x00, 0x00})
    {
        // A single clock shared by both ECUs, so any waiting either job does advances the same
        // simulated time.
        const auto clock = std::make_shared<tovan::sim::VirtualClock>();
        for (int i = 0; i < 2; ++i) {
            tovan::sim::VirtualEcuOptions o;
            o.clock = clock;
            o.bridge_flash = bridge_flash;
            o.port_name = "VECU" + std::to_string(i);
            o.bridge_serial = i == 0 ? "VECU-A" : "VECU-B";
            // Only serial_number lets the bridges report their serial numbers when listed.
            // usb_location and none rely on the location set just below.
            o.serial_enumeration = identity == Identity::serial_number;
            o.usb_location = i == 0 ? "1-1.2" : "1-1.3";
            ecus_.push_back(std::make_unique<VirtualEcu>(profile, o));
            // Done after construction, so for none the location given in the options is erased
            // again from each bridge.
            if (identity == Identity::none)
                ecus_.back()->bridge().set_usb_location("");
        }
        // ECU A is passed first, which makes it the first ECU in the platform's port and bridge
        // listings.
        platform = tovan::sim::shared_platform({ecus_[0].get(), ecus_[1].get()});
        // Clears the pin traces left by construction, so expect_untouched and trace checks see
        // only what the test itself causes.
        for (auto &ecu : ecus_)
            ecu->bridge().clear_trace();
    }

    // No bounds check: only 0 and 1 are valid indices.
    VirtualEcu &operator[](int i) { return *ecus_[static_cast<std::size_t>(i)]; }

    // Nothing was ever sent to this ECU's bridge, and its chip never left its application.
    void expect_untouched(int i)
    {
        VirtualEcu &ecu = (*this)[i];
        // Labels every failed expectation below with the port name, so the failure says which of
        // the two ECUs was touched.
        SCOPED_TRACE("ECU " + ecu.port_name());
        EXPECT_TRUE(ecu.bridge().requests().empty());
        EXPECT_TRUE(ecu.bridge().pin_trace().empty());
        // No handle may stay open on an ECU the job was not aimed at, not even one opened and then
        // left idle.
        EXPECT_EQ(ecu.bridge().open_handle_count(), 0);
        EXPECT_EQ(ecu.bridge().flash_write_count(), 0);
        EXPECT_TRUE(ecu.chip().erases().empty());
        EXPECT_EQ(ecu.chip().state(), tovan::sim::Stm32SimState::Application);
        EXPECT_EQ(ecu.open_links(), 0);
    }

    // Names the unit only by its port and profile. The job must find the bridge itself from the
    // port name, which is what these tests check. Pass a controller to hand the job an already
    // open connection. The env pairs the shared platform with the 60.0 given here.
    fw::UnitAccess unit(int i, fw::Controller *controller = nullptr)
    {
        fw::UnitAccess unit;
        unit.port_device = (*this)[i].port_name();
        unit.profile = (*this)[i].profile();
        unit.controller = controller;
        unit.env = {platform, 60.0};
        return unit;
    }

    // The connect button's controller for interface `i`.
    std::unique_ptr<fw::Controller> connect(int i)
    {
        // Resolves the port name to its bridge before the controller exists. For an untied pair
        // this throws BridgeNotIdentified, so no controller is ever built.
        const auto options = control::controller_options(platform);
        return std::make_unique<fw::Controller>((*this)[i].profile(),
                                                control::bridge_for_port((*this)[i].port_name(), options), nullptr,
                                                options);
    }

    // Public so a test can swap in a wrapping HID backend or port lister before running a job.
    flasher_core::Platform platform;

private:
    // Held through unique_ptr so each VirtualEcu keeps its address. shared_platform receives raw
    // pointers to them, which would dangle if the vector moved the objects when growing.
    std::vector<std::unique_ptr<VirtualEcu>> ecus_;
};

class TwoEcusTest : public ::testing::Test {
protected:
    // Writes the image into the fixture's temporary folder and returns the path that a
    // FlashRequest takes as bin_path.
    QString write_image(const Bytes &data)
    {
        return test_files::write_file(dir_.path(), QStringLiteral("firmware.bin"), data);
    }

    // Every line a job logs is appended to log_. Tests clear log_ before each job so that front()
    // is that job's first line.
    flasher_core::Callbacks logging()
    {
        flasher_core::Callbacks callbacks;
        callbacks.log = [this](const std::string &line) { log_.push_back(line); };
        return callbacks;
    }

    // Exact whole-line match. A line differing only in punctuation or count does not match.
    bool logged(const std::string &line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }

    // Temporary folder kept for the fixture's lifetime, so image paths stay valid for every job in
    // a test.
    QTemporaryDir dir_;
    std::vector<std::string> log_;
};

} // namespace

TEST_F(TwoEcusTest, FlashAndEraseReachOnlyTheEcuOfTheChosenInterface)
{
    // Each identity is tried with ECU B first, then ECU A, so a job that simply drove the
    // first-listed bridge fails the first round.
    for (const Identity identity : {Identity::serial_number, Identity::usb_location}) {
        for (const int chosen : {1, 0}) {
            SCOPED_TRACE(std::string(to_string(identity)) + ", ECU " + std::to_string(chosen));
            // A fresh pair each round, so the other ECU starts untouched and expect_untouched
            // applies to this round alone.
            TwoEcus bench(systems::TARSEL, identity);
            const int other = 1 - chosen;
            // Seed chosen+1 gives the two rounds different images, so a leftover image from an
            // earlier round would not pass.
            const Bytes image = pattern(3000, static_cast<std::uint32_t>(chosen + 1));
            // The fixture outlives the loop, so the previous round's lines are dropped here.
            log_.clear();

            fw::FlashRequest request;
            request.bin_path = write_image(image);
            request.unit = bench.unit(chosen);
            // accept_any lets the patterned bytes through, since they are not a real firmware.
            request.image_check = flasher_core::firmware_image::ImageCheck::accept_any;
            const auto report = flasher_core::flash_job::run_flash(request, logging());
            ASSERT_EQ(report.outcome, flasher_core::flash_job::Outcome::succeeded) << report.message;

            VirtualEcu &ecu = bench[chosen];
            EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), image);
            EXPECT_EQ(ecu.chip().state(), tovan::sim::Stm32SimState::Application);
            // BOOT0 went high then low again on the chosen bridge: its pins carried the whole sequence.
            const auto trace = ecu.bridge().pin_trace();
            // Pin 0 rose at some point during the job. boot_pins_inactive then checks that it
            // ended back in its idle level.
            EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const auto &e) { return e.pin == 0 && e.level == 1; }));
            EXPECT_TRUE(ecu.boot_pins_inactive());
            bench.expect_untouched(other);

            // The bridge label the job must log: the serial number when bridges report one,
            // otherwise the USB location, picked by the chosen ECU.
            const std::string bridge = identity == Identity::serial_number ? (chosen ? "pont n° de série VECU-B" : "pont n° de série VECU-A")
                                                                           : (chosen ? "pont USB 1-1.3" : "pont USB 1-1.2");
            // The job's first line names both the port and the bridge it tied that port to.
            EXPECT_EQ(log_.front(), "--- Début flash : " + request.bin_path.toStdString() + " sur " + ecu.port_name()
                                        + ", " + bridge + " (système=tarsel, verify=True) ---");
            EXPECT_TRUE(logged("[connexion] Interface " + ecu.port_name() + " reliée au " + bridge + " ("
                               + (identity == Identity::serial_number ? "même numéro de série" : "même appareil USB")
                               + ", 2 ponts branchés)."));

            log_.clear();
            fw::EraseRequest erase;
            erase.unit = bench.unit(chosen);
            ASSERT_EQ(flasher_core::flash_job::run_erase(erase, logging()).outcome,
                      flasher_core::flash_job::Outcome::succeeded);
            // The erase left the image range all 0xFF, the erased value, so nothing of the flashed
            // image survives.
            EXPECT_EQ(ecu.chip().flash_range(BASE, image.size()), Bytes(image.size(), 0xFF));
            EXPECT_TRUE(ecu.chip().boot0()); // left in its bootloader, ready for a flash
            EXPECT_EQ(log_.front(), "--- Début effacement complet sur " + ecu.port_name() + ", " + bridge
                                        + " (système=tarsel) ---");
            bench.expect_untouched(other);
        }
    }
}

namespace {

// The bridges as the platform lists them, counted: from the second listing on they no longer report their
// serial numbers nor where they are plugged, as after a re-enumeration that lost them, so that a job that
// looked for its bridge again could not tell the two apart.
class ListedOnceBackend : public flasher_core::hid::HidBackend {
public:
    // Forwards every call to the real backend; only the results of enumerate are altered.
    explicit ListedOnceBackend(std::shared_ptr<flasher_core::hid::HidBackend> inner) : inner_(std::move(inner)) {}

    void check_available() override { inner_->check_available(); }
    std::vector<flasher_core::hid::HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override
    {
        auto bridges = inner_->enumerate(vendor_id, product_id);
        // The first listing is returned as is. From the second call onward, for example listings
        // == 2, every bridge comes back with an empty serial number and location.
        if (++listings > 1)
            for (auto &bridge : bridges)
                bridge.serial_number.clear(), bridge.usb_location.clear();
        return bridges;
    }
    // Opening by path still works, so a job that kept the path from its first listing can open the
    // right bridge.
    std::unique_ptr<flasher_core::hid::HidDevice> open(const std::string &path) override { return inner_->open(path); }

    // Public so the test can check how many times the job listed the bridges.
    int listings = 0;

private:
    std::shared_ptr<flasher_core::hid::HidBackend> inner_;
};

} // namespace

TEST_F(TwoEcusTest, AJobFindsItsUnitOnceAndDrivesTheBridgeItNamed)
{
    for (const bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "erase");
        TwoEcus bench(systems::TARSEL, Identity::serial_number);
        // Wraps the platform's own backend and then replaces it, so the job sees only the wrapper.
        const auto bridges = std::make_shared<ListedOnceBackend>(bench.platform.hid);
        bench.platform.hid = bridges;
        int port_listings = 0;
        // The original lister is captured by value. Calling bench.platform.list_ports from inside
        // would call this lambda again instead.
        bench.platform.list_ports = [&, inner = bench.platform.list_ports] {
            ++port_listings;
            return inner();
        };
        log_.clear();

        flasher_core::flash_job::Report report;
        if (flash) {
            fw::FlashRequest request;
            request.bin_path = write_image(pattern(2048, 5));
            request.unit = bench.unit(1);
            request.image_check = flasher_core::firmware_image::ImageCheck::accept_any;
            report = flasher_core::flash_job::run_flash(request, logging());
        } else {
            fw::EraseRequest request;
            request.unit = bench.unit(1);
            report = flasher_core::flash_job::run_erase(request, logging());
        }
        ASSERT_EQ(report.outcome, flasher_core::flash_job::Outcome::succeeded) << report.message;
        // Exactly one bridge listing and one port listing: a second lookup would have found only
        // empty identifiers and could not have told the two bridges apart.
        EXPECT_EQ(bridges->listings, 1);
        EXPECT_EQ(port_listings, 1);
        // The job still named ECU B's bridge, resolved from its single listing.
        EXPECT_TRUE(contains(log_.front(), "sur VECU1, pont n° de série VECU-B")) << log_.front();
        EXPECT_FALSE(bench[1].bridge().requests().empty());
        bench.expect_untouched(0);
    }
}

TEST_F(TwoEcusTest, AConnectionToTheOtherEcuIsNeitherUsedNorDisturbed)
{
    TwoEcus bench(systems::TARSEL, Identity::usb_location);
    auto on_a = bench.connect(0);
    // The connection opened on interface 0 is tied to ECU A's bridge by its USB location.
    EXPECT_EQ(on_a->tie().bridge.usb_location, "1-1.2");
    // Clears what connecting sent or traced on A's bridge, so the checks after the job see only
    // the job's own traffic there.
    bench[0].bridge().clear_requests();
    bench[0].bridge().clear_trace();
    bench.expect_untouched(1);

    const Bytes image = pattern(1024, 7);
    fw::FlashRequest request;
    request.bin_path = write_image(image);
    // The job targets ECU B but is handed the connection to ECU A. It must notice the mismatch and
    // open its own temporary link to B's bridge.
    request.unit = bench.unit(1, on_a.get());
    request.image_check = flasher_core::firmware_image::ImageCheck::accept_any;
    ASSERT_EQ(flasher_core::flash_job::run_flash(request, logging()).outcome, flasher_core::flash_job::Outcome::succeeded);
    EXPECT_EQ(bench[1].chip().flash_range(BASE, image.size()), image);
    EXPECT_TRUE(logged("[connexion] La connexion ouverte est celle du pont USB 1-1.2 ; l'interface VECU1 est sur le "
                       "pont USB 1-1.3 : connexion temporaire à celui-ci."));
    EXPECT_TRUE(bench[0].bridge().requests().empty());
    EXPECT_TRUE(bench[0].bridge().pin_trace().empty());
    EXPECT_EQ(bench[0].bridge().open_handle_count(), 1); // the connection, still open and untouched
    EXPECT_EQ(bench[1].bridge().open_handle_count(), 0); // the temporary one, released

    // Its own interface: the connection is the one driven, and no other is opened.
    log_.clear();
    bench[1].bridge().clear_requests();
    // The same connection, now given to a job on its own interface.
    request.unit = bench.unit(0, on_a.get());
    ASSERT_EQ(flasher_core::flash_job::run_flash(request, logging()).outcome, flasher_core::flash_job::Outcome::succeeded);
    EXPECT_EQ(bench[0].chip().flash_range(BASE, image.size()), image);
    EXPECT_FALSE(bench[0].bridge().requests().empty());
    // B's bridge saw nothing, so no temporary link was opened this time.
    EXPECT_TRUE(bench[1].bridge().requests().empty());
    // The bridge label shows the job tied VECU0 to the connection's bridge.
    EXPECT_EQ(log_.front(), "--- Début flash : " + request.bin_path.toStdString()
                                + " sur VECU0, pont USB 1-1.2 (système=tarsel, verify=True) ---");
}

TEST_F(TwoEcusTest, AnUntiedPairIsRefusedBeforeAnythingIsSent)
{
    TwoEcus bench(systems::TARSEL, Identity::none);
    // The message returned in the report, the same for flash and erase.
    const std::string refusal = "2 calculateurs sont branchés et celui de l'interface VECU1 n'a pas pu être identifié : "
                                "rien n'a été envoyé. Débranche les autres calculateurs pour ne garder que celui-ci, "
                                "puis réessaie.";
    // The log line explaining the refusal: the port gives neither identifier to tie it with.
    const std::string why = "[connexion] Pont MCP2221 de l'interface VECU1 non identifié parmi 2 ponts branchés : le "
                            "port VECU1 ne donne ni numéro de série ni emplacement USB. Aucune broche pilotée, rien "
                            "n'est écrit.";

    fw::FlashRequest request;
    request.bin_path = write_image(pattern(1024, 3));
    request.unit = bench.unit(1);
    request.image_check = flasher_core::firmware_image::ImageCheck::accept_any;
    auto report = flasher_core::flash_job::run_flash(request, logging());
    EXPECT_EQ(report.outcome, flasher_core::flash_job::Outcome::failed);
    EXPECT_EQ(report.message, refusal);
    // Exactly three lines: a start line with no bridge label, the reason, and the failure. No step
    // between them ran on either bridge.
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "--- Début flash : " + request.bin_path.toStdString() + " sur VECU1 (système=tarsel, verify=True) ---",
                        why, "--- Échec du flash : " + refusal + " ---"}));

    log_.clear();
    fw::EraseRequest erase;
    erase.unit = bench.unit(1);
    // The same refusal applies to an erase, with the same message.
    report = flasher_core::flash_job::run_erase(erase, logging());
    EXPECT_EQ(report.message, refusal);
    EXPECT_TRUE(logged(why));

    // The window's connect button and the ignition options go through the same refusal.
    EXPECT_THROW(bench.connect(1), control::BridgeNotIdentified);
    bench.expect_untouched(0);
    bench.expect_untouched(1);

    // Once the other ECU is unplugged, the one left is flashed as a single ECU always was.
    bench[0].bridge().unplug();
    log_.clear();
    request.unit = bench.unit(1);
    ASSERT_EQ(flasher_core::flash_job::run_flash(request, logging()).outcome, flasher_core::flash_job::Outcome::succeeded);
    // The start line carries no bridge label, the single-bridge form.
    EXPECT_EQ(log_.front(), "--- Début flash : " + request.bin_path.toStdString() + " sur VECU1 (système=tarsel, verify=True) ---");
}

TEST_F(TwoEcusTest, AnIgnitionChangeLandsInTheChosenBridgeOnly)
{
    const GpBytes flash{0x00, 0x10, 0x00, 0x00}; // Solvane: 5V, smart
    TwoEcus bench(systems::SOLVANE, Identity::serial_number, flash);
    // The connection is made on interface 1, so apply_settings drives ECU B's bridge only.
    auto on_b = bench.connect(1);
    flasher_core::mcp2221_advanced::AdvancedSettings settings;
    settings.values.set(systems::OPTION_VOLTAGE, true);
    settings.values.set(systems::OPTION_MODE, true);
    flasher_core::mcp2221_advanced::apply_settings(*on_b, systems::SOLVANE, settings);

    // B's stored bytes changed and pins 2 and 3 now read 1, while A's flash still holds the bytes
    // it was built with.
    EXPECT_EQ(bench[1].bridge().flash_gp(), (GpBytes{0x00, 0x10, 0x10, 0x10}));
    EXPECT_EQ(bench[1].bridge().pin_level(2), 1);
    EXPECT_EQ(bench[1].bridge().pin_level(3), 1);
    EXPECT_EQ(bench[0].bridge().flash_gp(), flash);
    bench.expect_untouched(0);
}

// A bridge tie survives the other ECU leaving, but not its own bridge leaving.
TEST_F(TwoEcusTest, EachEcuLeavesTheListingsOnItsOwn)
{
    TwoEcus bench(systems::TARSEL, Identity::usb_location);
    auto on_b = bench.connect(1);
    bench[0].bridge().unplug();
    // After A is unplugged, B's tie still finds its bridge in the port listing.
    EXPECT_TRUE(flasher_core::bridge_tie::still_present(on_b->tie(), bench.platform.list_ports()));
    // Only B's bridge is still listed for the vendor and product ids given.
    EXPECT_EQ(bench.platform.hid->enumerate(0x04D8, 0x00DD).size(), 1u);
    bench[0].bridge().plug_in();
    bench[1].bridge().unplug();
    // Once B itself is unplugged, its tie finds nothing, even with A plugged back in.
    EXPECT_FALSE(flasher_core::bridge_tie::still_present(on_b->tie(), bench.platform.list_ports()));
    // B's port can no longer be opened.
    EXPECT_THROW(bench.platform.open_serial_link("VECU1"), flasher_core::serial_link::SerialLinkError);
}

// ---- the command line ----------------------------------------------------------------------------

namespace {

// The answer every password prompt gets in run. Its SHA-256 hex digest is stored in lock_, so the
// advanced-options lock accepts it.
const std::string PASSWORD = "Bobine-Été 4812";

class TwoEcusCli : public TwoEcusTest {
protected:
    // APPDATA is pointed at a temporary folder so the history log lands there. TearDown puts the
    // saved value back.
    void SetUp() override
    {
        saved_appdata_ = qgetenv("APPDATA");
        qputenv("APPDATA", appdata_.path().toLocal8Bit());
        // Hex digest of the UTF-8 bytes of PASSWORD, the form the lock compares against.
        lock_.password_digest = QCryptographicHash::hash(QByteArray::fromStdString(PASSWORD), QCryptographicHash::Sha256)
                                    .toHex()
                                    .toStdString();
    }
    void TearDown() override { qputenv("APPDATA", saved_appdata_); }

    // code starts at -1, so a run that never set it cannot be mistaken for a real exit code.
    struct Output {
        int code = -1;
        std::string out;
        std::string err;
    };

    // Runs the command line in-process on the bench's platform. Any line prompt gets an empty
    // answer, any password prompt gets PASSWORD, and both output streams are captured.
    Output run(TwoEcus &bench, const std::vector<std::string> &args)
    {
        cli_test::CapturedTerminal captured;
        captured.terminal.read_line = [] { return std::string(); };
        captured.terminal.read_password = [](const std::string &) { return PASSWORD; };
        Output o;
        o.code = tovan::cli::run(args, captured.terminal, bench.platform, lock_);
        o.out = captured.out();
        o.err = captured.err();
        return o;
    }

    // The history log written under the redirected APPDATA during this test.
    std::string history() const { return cli_test::history_log(appdata_.path()).toStdString(); }

    QTemporaryDir appdata_;
    QByteArray saved_appdata_;
    tovan::cli::AdvancedOptionsLock lock_;
};

} // namespace

TEST_F(TwoEcusCli, PortsTellTheTwoEcusApart)
{
    TwoEcus by_serial(systems::TARSEL, Identity::serial_number);
    // Listing with or without --system tarsel labels each port with its bridge's serial number.
    for (const auto &args : {std::vector<std::string>{"ports"}, std::vector<std::string>{"ports", "--system", "tarsel"}}) {
        const Output o = run(by_serial, args);
        EXPECT_EQ(o.out, "VECU0 — MCP2221 USB-I2C/UART Combo [n° de série VECU-A]\n"
                         "VECU1 — MCP2221 USB-I2C/UART Combo [n° de série VECU-B]\n");
    }
    // Every serial port, as the generic system lists them: the ports' own texts.
    EXPECT_EQ(run(by_serial, {"ports", "--all"}).out, "VECU0 — MCP2221 USB-I2C/UART Combo\n"
                                                      "VECU1 — MCP2221 USB-I2C/UART Combo\n");
    TwoEcus by_place(systems::TARSEL, Identity::usb_location);
    // Without serial numbers, each port is labelled with its bridge's USB location.
    EXPECT_EQ(run(by_place, {"ports"}).out, "VECU0 — MCP2221 USB-I2C/UART Combo [USB 1-1.2]\n"
                                            "VECU1 — MCP2221 USB-I2C/UART Combo [USB 1-1.3]\n");
    // One ECU alone reads as it always did.
    by_place[0].bridge().unplug();
    // With one bridge left, the port is listed without any label.
    EXPECT_EQ(run(by_place, {"ports"}).out, "VECU1 — MCP2221 USB-I2C/UART Combo\n");
}

TEST_F(TwoEcusCli, FlashAndOptionsReachTheEcuOfThePortGiven)
{
    TwoEcus bench(systems::SOLVANE, Identity::usb_location);
    const Bytes image = pattern(2048, 9);
    const QString file = write_image(image);
    // --force is passed with the patterned file, which is not a real firmware.
    Output o = run(bench, {"flash", "--system", "solvane", "--port", "VECU1", "--force", file.toStdString()});
    ASSERT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
    EXPECT_EQ(bench[1].chip().flash_range(BASE, image.size()), image);
    bench.expect_untouched(0);
    // Matched from the closing bracket that precedes the line's text; the history line names the
    // bridge the flash was tied to.
    EXPECT_TRUE(contains(history(), "] --- Début flash : " + file.toStdString()
                                        + " sur VECU1, pont USB 1-1.3 (système=solvane, verify=True) ---\n"))
        << history();

    // The ignition change goes to VECU1 only; B's stored bytes change while A stays untouched.
    o = run(bench, {"options", "set", "--system", "solvane", "--port", "VECU1", "--voltage", "12V", "--yes"});
    ASSERT_EQ(o.code, tovan::cli::EXIT_OK) << o.err;
    EXPECT_EQ(bench[1].bridge().flash_gp(), (GpBytes{0x00, 0x10, 0x10, 0x00}));
    bench.expect_untouched(0);
}

TEST_F(TwoEcusCli, AnUntiedPairIsRefusedAndNothingIsSent)
{
    TwoEcus bench(systems::SOLVANE, Identity::none);
    const QString file = write_image(pattern(2048, 5));
    const Output flash = run(bench, {"flash", "--system", "solvane", "--port", "VECU0", "--force", file.toStdString()});
    // The flash exits failed with the refusal on stderr.
    EXPECT_EQ(flash.code, tovan::cli::EXIT_FAILED);
    EXPECT_TRUE(contains(flash.err, "celui de l'interface VECU0 n'a pas pu être identifié")) << flash.err;
    // The options command meets the same refusal before anything is sent.
    const Output options = run(bench, {"options", "set", "--system", "solvane", "--port", "VECU0", "--voltage", "12V", "--yes"});
    EXPECT_EQ(options.code, tovan::cli::EXIT_FAILED);
    EXPECT_TRUE(contains(options.err, "Débranche les autres calculateurs")) << options.err;
    // The reason for the refusal reaches the history log as well.
    EXPECT_TRUE(contains(history(), "] [connexion] Pont MCP2221 de l'interface VECU0 non identifié parmi 2 ponts branchés"));
    bench.expect_untouched(0);
    bench.expect_untouched(1);
}
