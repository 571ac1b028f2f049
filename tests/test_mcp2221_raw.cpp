// The MCP2221 command layer against the bridge simulator: exact request bytes, answer checks and
// the error of every failure.
#include <gtest/gtest.h>

#include "flasher_core/errors.h"
#include "flasher_core/mcp2221_raw.h"
#include "sim/mcp2221_sim.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace raw = flasher_core::mcp2221_raw;
namespace hid = flasher_core::hid;
using tovan::sim::Fault;
using tovan::sim::FaultKind;
using tovan::sim::Mcp2221Sim;
using tovan::sim::SimHidBackend;

namespace {

// Identifiers handed to open_hid_device and so to the backend's listing; every simulated bridge in
// these tests is listed under this pair.
constexpr std::uint16_t VID = 0x04D8;
constexpr std::uint16_t PID = 0x00DD;

// Each test gets its own simulator, backend and handle, so injected faults, recorded requests and
// pin levels never carry over between tests.
class RawCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting GP bytes: GP0 and GP2 are 0x00 and GP1 and GP3 are 0x10, so GP0 reads level 0
        // and GP1 level 1 until a test drives them; the untouched-pin checks depend on this.
        sim = std::make_shared<Mcp2221Sim>(tovan::sim::GpBytes{0x00, 0x10, 0x00, 0x10});
        backend = std::make_shared<SimHidBackend>();
        backend->add(sim);
        // The bridge must be added before opening, because position 0 indexes the backend's
        // listing and a position outside it fails with "Aucun calculateur détecté."
        device = raw::open_hid_device(VID, PID, 0, backend);
    }

    // Returns a copy of the last report the simulator received; it calls back() on the request
    // list, so use it only after a command was sent.
    std::vector<std::uint8_t> last_request() const { return sim->requests().back(); }

    std::shared_ptr<Mcp2221Sim> sim;
    std::shared_ptr<SimHidBackend> backend;
    // Tests that power-cycle the bridge assign a freshly opened handle here, which destroys the
    // previous one.
    std::unique_ptr<hid::HidDevice> device;
};

// Expects `body` to throw Mcp2221RawError with exactly `message`.
template <typename Body>
void expect_raw_error(Body body, const std::string &message)
{
    // Any exception other than Mcp2221RawError escapes and fails the test outright; returning
    // normally records a failure but lets the test go on.
    try {
        body();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const raw::Mcp2221RawError &error) {
        EXPECT_EQ(error.what(), message);
    }
}

} // namespace

// Level 0 maps to 0x00 and every other int, negative ones included, to 0x10; the value bit is
// 0x10, so 0x18 and 0x1F read 1 while 0x08 and 0xEF read 0. format_gp_bytes writes each byte as
// two uppercase hex digits.
TEST(GpSettingByte, OutputByteAndValueBit)
{
    EXPECT_EQ(raw::gpio_output_byte(0), 0x00);
    for (int level : {1, 5, -1, 255})
        EXPECT_EQ(raw::gpio_output_byte(level), 0x10) << level;
    for (std::uint8_t byte : {0x10, 0x18, 0x1F})
        EXPECT_EQ(raw::gpio_bit_value(byte), 1) << int(byte);
    for (std::uint8_t byte : {0x00, 0x08, 0xEF})
        EXPECT_EQ(raw::gpio_bit_value(byte), 0) << int(byte);
    EXPECT_EQ(raw::format_gp_bytes({0x00, 0x10, 0xAB, 0x0F}), "gp0=0x00 gp1=0x10 gp2=0xAB gp3=0x0F");
}

TEST_F(RawCommands, SetGpioOutputValuesSendsOnlyTheNamedPins)
{
    raw::set_gpio_output_values(*device, {{2, 1}, {3, 0}});

    // In a 0x50 report, byte 1 is the command and pin n takes four bytes from 3 + 4n: an
    // alter-output flag, then the value, then the direction pair. GP2 thus lands at 11-12 and GP3
    // at 15-16, and pins left out keep zero flags.
    std::vector<std::uint8_t> expected(raw::PACKET_SIZE, 0);
    expected[1] = 0x50;
    expected[11] = 0x01; // alter GP2 output
    expected[12] = 0x01; // GP2 high
    expected[15] = 0x01; // alter GP3 output
    expected[16] = 0x00; // GP3 low
    EXPECT_EQ(last_request(), expected);
    EXPECT_EQ(sim->pin_level(2), 1);
    EXPECT_EQ(sim->pin_level(3), 0);
    EXPECT_EQ(sim->pin_level(0), 0); // untouched
    EXPECT_EQ(sim->pin_level(1), 1);
}

TEST_F(RawCommands, AnyNonZeroLevelIsSentAsOne)
{
    // A level of 5 goes out as flag 0x01 and value 0x01 in GP0's slot at bytes 3 and 4.
    raw::set_gpio_output_value(*device, 0, 5);
    const auto request = last_request();
    EXPECT_EQ(request[3], 0x01);
    EXPECT_EQ(request[4], 0x01);
    EXPECT_EQ(sim->pin_level(0), 1);

    raw::set_gpio_output_values(*device, {}); // alters nothing, only the status is checked
    const auto empty = last_request();
    // Everything after the command byte is zero, so no pin flag is set.
    EXPECT_TRUE(std::all_of(empty.begin() + 2, empty.end(), [](std::uint8_t b) { return b == 0; }));
}

// All pins are checked before anything is written. The error names the first bad pin in list order
// (7, not 9), and even the valid GP1 entry is never sent.
TEST_F(RawCommands, InvalidPinSendsNothing)
{
    // Same as expect_raw_error, but for the std::invalid_argument raised on a bad pin number.
    const auto expect_invalid = [&](auto body, const std::string &message) {
        try {
            body();
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(error.what(), message);
        }
    };
    expect_invalid([&] { raw::set_gpio_output_value(*device, 4, 1); }, "Broche invalide : 4");
    expect_invalid([&] { raw::set_gpio_output_value(*device, -1, 0); }, "Broche invalide : -1");
    expect_invalid([&] { raw::set_gpio_output_values(*device, {{1, 1}, {7, 0}, {9, 0}}); }, "Broche invalide : 7");
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(RawCommands, PinNotAssignedToGpioIsNamedOnlyWhenRequested)
{
    // GP1 on a dedicated function: the bridge answers 0xEE in its four bytes (byte 8 among them).
    sim->set_flash_gp({0x00, 0x01, 0x00, 0x00});
    // Power-up reloads the running settings from flash, so GP1 now carries the dedicated-function
    // byte.
    sim->power_cycle();
    device = raw::open_hid_device(VID, PID, 0, backend);

    // The answer is checked only for the pins the request names. GP1 is named here and fails,
    // while the next call names only GP2 and succeeds although GP1 is still not a GPIO.
    expect_raw_error([&] { raw::set_gpio_output_values(*device, {{0, 1}, {1, 1}}); },
                     "La broche GP1 n'est pas assignée à la fonction GPIO.");
    EXPECT_NO_THROW(raw::set_gpio_output_values(*device, {{2, 1}}));
    EXPECT_EQ(sim->pin_level(2), 1);
}

TEST_F(RawCommands, NonZeroStatusNamesTheCode)
{
    struct Case {
        std::uint8_t command;
        std::function<void(hid::HidDevice &)> call;
        std::string message;
    };
    // Each case pairs a command code with a call that sends it and the message expected when its
    // status byte is non-zero; the code is printed as two hex digits.
    const std::vector<Case> cases{
        {0x50, [](hid::HidDevice &d) { raw::set_gpio_output_value(d, 0, 1); },
         "Échec de réglage de sortie GPIO (code 0x0A)."},
        {0xB0, [](hid::HidDevice &d) { raw::read_flash_gp_settings(d); },
         "Échec de lecture de la configuration du calculateur (code 0xFB)."},
        {0xB1, [](hid::HidDevice &d) { raw::write_flash_gp_settings(d, 0, 0x10, 0, 0); },
         "Échec d'écriture de la configuration du calculateur (code 0x03)."},
    };
    const std::uint8_t statuses[] = {0x0A, 0xFB, 0x03};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        sim->inject({.kind = FaultKind::status, .command = cases[i].command, .value = statuses[i]});
        expect_raw_error([&] { cases[i].call(*device); }, cases[i].message);
    }
    // The failed flash write and pin command left the flash and GP0 unchanged.
    EXPECT_EQ(sim->flash_write_count(), 0);
    EXPECT_EQ(sim->pin_level(0), 0);
}

// Each command has a minimum answer length: 26 bytes for 0x61, 8 for 0xB0, and 2 for 0x50 and
// 0xB1. One byte less gives "Réponse inattendue du calculateur." Each rejected length is followed
// by an accepted call of the same command on the same handle.
TEST_F(RawCommands, ShortAnswersAreUnexpected)
{
    struct Case {
        std::uint8_t command;
        std::uint8_t length;
        bool accepted;
        std::function<void(hid::HidDevice &)> call;
    };
    const auto sram = [](hid::HidDevice &d) { raw::get_sram_gp_settings(d); };
    const auto flash = [](hid::HidDevice &d) { raw::read_flash_gp_settings(d); };
    const auto gpio = [](hid::HidDevice &d) { raw::set_gpio_output_value(d, 0, 0); };
    const auto write = [](hid::HidDevice &d) { raw::write_flash_gp_settings(d, 0, 0x10, 0, 0x10); };
    const std::vector<Case> cases{
        {0x61, 25, false, sram}, {0x61, 26, true, sram}, {0xB0, 7, false, flash}, {0xB0, 8, true, flash},
        {0x50, 1, false, gpio},  {0x50, 2, true, gpio},  {0xB1, 1, false, write}, {0xB1, 2, true, write},
    };
    for (const auto &c : cases) {
        sim->inject({.kind = FaultKind::short_answer, .command = c.command, .value = c.length});
        if (c.accepted)
            EXPECT_NO_THROW(c.call(*device)) << int(c.command) << " length " << int(c.length);
        else
            expect_raw_error([&] { c.call(*device); }, "Réponse inattendue du calculateur.");
    }
}

TEST_F(RawCommands, LinkFailures)
{
    // A missing answer is reported as no answer, apart from the link-failure message.
    sim->inject({.kind = FaultKind::no_answer, .command = 0x61});
    expect_raw_error([&] { raw::get_sram_gp_settings(*device); }, "Pas de réponse du calculateur.");

    for (FaultKind kind : {FaultKind::write_error, FaultKind::read_error}) {
        // With no command code given, the fault is not tied to one command; write and read
        // failures both map to the same communication message.
        sim->inject({.kind = kind, .command = std::nullopt});
        try {
            raw::read_flash_gp_settings(*device);
            ADD_FAILURE() << "no error";
        } catch (const raw::Mcp2221RawError &error) {
            EXPECT_EQ(error.what(), std::string("Échec de communication avec le calculateur."));
            // The HID failure is kept as the cause for the history log.
            EXPECT_NE(flasher_core::diagnostic_str(error).find(" <- "), std::string::npos);
        }
    }

    // Unplugging kills the open handle, so the next command fails on the link too.
    sim->unplug();
    expect_raw_error([&] { raw::set_gpio_output_value(*device, 0, 1); }, "Échec de communication avec le calculateur.");
}

TEST_F(RawCommands, ALateAnswerIsNeverTakenForTheNextCommandsAnswer)
{
    // The SRAM read times out; its answer arrives while the flash read is on its way, ahead of the
    // flash read's own answer. Taken as is, its bytes would become the "as read" flash settings.
    sim->set_flash_gp({0x00, 0x10, 0x00, 0x10});
    sim->inject({.kind = FaultKind::late_answer, .command = 0x61});
    expect_raw_error([&] { raw::get_sram_gp_settings(*device); }, "Pas de réponse du calculateur.");
    try {
        // The layer checks that the answer echoes the command it sent. The 0x61 answer arriving
        // for 0xB0 is refused, and the diagnostic names both codes.
        raw::read_flash_gp_settings(*device);
        ADD_FAILURE() << "another command's answer was accepted";
    } catch (const raw::Mcp2221RawError &error) {
        EXPECT_STREQ(error.what(), "Réponse inattendue du calculateur.");
        EXPECT_NE(flasher_core::diagnostic_str(error).find("réponse à la commande 0x61 reçue pour la commande 0xB0"),
                  std::string::npos)
            << flasher_core::diagnostic_str(error);
    }

    // The flash read's own answer was left behind; it is dropped before the next command, which gets its
    // own answer again.
    EXPECT_EQ(raw::read_flash_gp_settings(*device), (raw::GpBytes{0x00, 0x10, 0x00, 0x10}));
    EXPECT_EQ(raw::get_sram_gp_settings(*device).raw_bytes, sim->sram_gp());
}

TEST_F(RawCommands, FlashBytesComeBackUntouched)
{
    // Bytes the layer does not interpret, such as 0xE9, must survive a read and a write-back
    // unchanged.
    const tovan::sim::GpBytes stored{0xE9, 0x18, 0x02, 0x10};
    sim->set_flash_gp(stored);
    const raw::GpBytes read = raw::read_flash_gp_settings(*device);
    EXPECT_EQ(read, stored);
    EXPECT_EQ(last_request()[1], 0xB0);
    EXPECT_EQ(last_request()[2], 0x01);

    raw::write_flash_gp_settings(*device, read[0], read[1], read[2], read[3]);
    const auto request = last_request();
    // The write report is 0xB1, then 0x01, then the four GP bytes at 3 to 6, with zero elsewhere;
    // exactly one flash write is recorded.
    std::vector<std::uint8_t> expected(raw::PACKET_SIZE, 0);
    expected[1] = 0xB1;
    expected[2] = 0x01;
    std::copy(stored.begin(), stored.end(), expected.begin() + 3);
    EXPECT_EQ(request, expected);
    EXPECT_EQ(sim->flash_gp(), stored);
    EXPECT_EQ(sim->flash_write_count(), 1);
}

TEST_F(RawCommands, ConfigureMakesAllFourPinsGpioOutputs)
{
    // Odd flash bytes plus a power cycle give running settings that are not plain outputs, as the
    // first read confirms.
    sim->set_flash_gp({0x08, 0x01, 0x1A, 0x10});
    sim->power_cycle();
    device = raw::open_hid_device(VID, PID, 0, backend);
    EXPECT_EQ(raw::get_sram_gp_settings(*device).raw_bytes, (raw::GpBytes{0x08, 0x01, 0x1A, 0x10}));

    // Levels 1, 0, 7, 0 become 0x10, 0x00, 0x10, 0x00 through gpio_output_byte, so 7 counts as
    // high.
    raw::configure_gpio_outputs(*device, 1, 0, 7, 0);
    std::vector<std::uint8_t> expected(raw::PACKET_SIZE, 0);
    // Command 0x60 with 0x80 in byte 8 alters the GP designations, which take bytes 9 to 12; only
    // the running settings change.
    expected[1] = 0x60;
    expected[8] = 0x80; // alter GP designations
    expected[9] = 0x10;
    expected[10] = 0x00;
    expected[11] = 0x10;
    expected[12] = 0x00;
    EXPECT_EQ(last_request(), expected);
    EXPECT_EQ(raw::get_sram_gp_settings(*device).raw_bytes, (raw::GpBytes{0x10, 0x00, 0x10, 0x00}));
    EXPECT_EQ(sim->flash_gp(), (tovan::sim::GpBytes{0x08, 0x01, 0x1A, 0x10})); // the flash is not touched
}

// Position indexes the backend's listing in the order bridges were added; positions 2 and -1 fall
// outside the two bridges and give the no-bridge message.
TEST(OpenHidDevice, PicksTheBridgeByEnumerationPosition)
{
    auto first = std::make_shared<Mcp2221Sim>(tovan::sim::GpBytes{0x00, 0x00, 0x00, 0x00}, "A");
    auto second = std::make_shared<Mcp2221Sim>(tovan::sim::GpBytes{0x00, 0x00, 0x00, 0x00}, "B");
    auto backend = std::make_shared<SimHidBackend>();
    backend->add(first);
    backend->add(second);

    // The handle is a temporary, destroyed at the end of this statement, which closes it before
    // the next open.
    raw::set_gpio_output_value(*raw::open_hid_device(VID, PID, 1, backend), 3, 1);
    EXPECT_EQ(second->pin_level(3), 1);
    EXPECT_EQ(first->pin_level(3), 0);

    expect_raw_error([&] { raw::open_hid_device(VID, PID, 2, backend); }, "Aucun calculateur détecté.");
    expect_raw_error([&] { raw::open_hid_device(VID, PID, -1, backend); }, "Aucun calculateur détecté.");

    first->unplug(); // no longer listed: the second bridge moves to position 0
    raw::set_gpio_output_value(*raw::open_hid_device(VID, PID, 0, backend), 2, 1);
    EXPECT_EQ(second->pin_level(2), 1);

    // A refused open is wrapped in the open-failure message, and the backend's reason, containing
    // "occupé", is kept in the diagnostic chain; no handle stays open.
    second->set_open_refused(true);
    try {
        raw::open_hid_device(VID, PID, 0, backend);
        ADD_FAILURE() << "no error";
    } catch (const raw::Mcp2221RawError &error) {
        EXPECT_EQ(error.what(), std::string("Le calculateur n'a pas pu être ouvert."));
        EXPECT_NE(flasher_core::diagnostic_str(error).find("occupé"), std::string::npos);
    }
    EXPECT_EQ(second->open_handle_count(), 0);
}

// HidUnavailable from an unavailable backend reaches the caller as is, not wrapped in
// Mcp2221RawError.
TEST(OpenHidDevice, UsesTheGivenBackendAndLetsAMissingLibraryThrough)
{
    auto sim = std::make_shared<Mcp2221Sim>();
    auto backend = std::make_shared<SimHidBackend>();
    backend->add(sim);
    {
        auto device = raw::open_hid_device(VID, PID, 0, backend);
        EXPECT_EQ(sim->open_handle_count(), 1);
        backend->set_unavailable(true);
        EXPECT_THROW(raw::open_hid_device(VID, PID, 0, backend), hid::HidUnavailable);
    }
    EXPECT_EQ(sim->open_handle_count(), 0); // the device closed with its owner
}

#ifdef _WIN32
// Wine 8's cfgmgr32 has no CM_Get_Device_Interface_PropertyW, which hidapi looks up as it starts.
static bool under_wine()
{
    // Wine exports wine_get_version from its ntdll, so finding that symbol tells Wine from
    // Windows.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
static bool under_wine()
{
    return false;
}
#endif

// Runs against the real hidapi backend with no bridge required. Enumeration may list nothing and
// only has to not throw, and opening a path that does not exist must raise HidError.
TEST(HidapiBackend, EnumeratesAndRefusesABadPath)
{
    auto backend = hid::hidapi_backend();
    if (under_wine()) {
        try {
            backend->check_available();
        } catch (const hid::HidUnavailable &e) {
            // Under Wine, an unavailable hidapi skips the test instead of failing it; if
            // check_available succeeds, the checks below run as usual.
            GTEST_SKIP() << "hidapi cannot start under Wine: " << e.what();
        }
    }
    EXPECT_NO_THROW(backend->check_available());
    EXPECT_NO_THROW(backend->enumerate(VID, PID));
    EXPECT_THROW(backend->open("/nonexistent/tovan-hidraw"), hid::HidError);
}
