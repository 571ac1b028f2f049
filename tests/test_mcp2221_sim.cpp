// The bridge simulator itself: power-up reload, unplugging, interleaving detection and the pin
// observer, which the controller and virtual-ECU tests rely on.
#include <gtest/gtest.h>

#include "sim/mcp2221_sim.h"

using tovan::sim::GpBytes;
using tovan::sim::Mcp2221Sim;
using tovan::sim::SimHidBackend;

namespace {

// Builds a 65-byte output report, zero except the given indices; index 1 holds the command code.
// The simulator refuses writes of any other length.
std::vector<std::uint8_t> report(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes)
{
    std::vector<std::uint8_t> buffer(65, 0);
    for (const auto &[index, value] : bytes)
        buffer[index] = value;
    return buffer;
}

} // namespace

// A 0xB1 write with subcode 0x01 stores the GP bytes at 3 to 6 in flash only; the running settings
// and pins change at the next power-up.
TEST(Mcp2221Sim, FlashWritesTakeEffectAtPowerUp)
{
    auto sim = std::make_shared<Mcp2221Sim>(GpBytes{0x08, 0x08, 0x08, 0x08});
    auto backend = std::make_shared<SimHidBackend>();
    backend->add(sim);
    auto device = backend->open(sim->path());

    device->write(report({{1, 0xB1}, {2, 0x01}, {3, 0x10}, {4, 0x00}, {5, 0x01}, {6, 0x18}}));
    const auto answer = device->read(65, 1000);
    // Answers are 64 bytes: the echoed command, then the status, 0 for success.
    ASSERT_EQ(answer.size(), 64u);
    EXPECT_EQ(answer[0], 0xB1);
    EXPECT_EQ(answer[1], 0x00);
    EXPECT_EQ(sim->sram_gp(), (GpBytes{0x08, 0x08, 0x08, 0x08}));
    // GP0's starting byte 0x08 is a GPIO input, which drives no level.
    EXPECT_EQ(sim->pin_level(0), std::nullopt);

    sim->power_cycle();
    // Power-up copies flash into the running settings: 0x10 drives GP0 high and 0x00 drives GP1
    // low, while 0x01 and 0x18 drive nothing.
    EXPECT_EQ(sim->sram_gp(), (GpBytes{0x10, 0x00, 0x01, 0x18}));
    EXPECT_EQ(sim->pin_level(0), 1);
    EXPECT_EQ(sim->pin_level(1), 0);
    EXPECT_EQ(sim->pin_level(2), std::nullopt); // dedicated function
    EXPECT_EQ(sim->pin_level(3), std::nullopt); // GPIO input
    EXPECT_EQ(sim->flash_write_count(), 1);
}

TEST(Mcp2221Sim, SetGpioOutputValuesAnswersPerPin)
{
    // Running bytes: GP0 output low, GP1 0x02 not a GPIO, GP2 0x08 input, GP3 output.
    auto sim = std::make_shared<Mcp2221Sim>(GpBytes{0x00, 0x02, 0x08, 0x00});
    auto backend = std::make_shared<SimHidBackend>();
    backend->add(sim);
    auto device = backend->open(sim->path());

    // GP0 to 1, GP1 (not a GPIO) to 1, GP2 (input) to 1, GP3 direction to input.
    device->write(report({{1, 0x50}, {3, 1}, {4, 1}, {7, 1}, {8, 1}, {11, 1}, {12, 1}, {17, 1}, {18, 1}}));
    const auto answer = device->read(65, 1000);
    // Each pin answers in its four bytes. GP0 and GP2 echo the output flag and value, GP1 gives
    // 0xEE four times, and GP3 echoes only the direction pair.
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin() + 2, answer.begin() + 18),
              (std::vector<std::uint8_t>{1, 1, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 1, 1, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(sim->pin_level(0), 1);
    // GP0 gains the value bit 0x10, GP1 stays 0x02, GP2's latched value makes 0x18, and GP3's
    // direction change sets 0x08.
    EXPECT_EQ(sim->sram_gp(), (GpBytes{0x10, 0x02, 0x18, 0x08}));
    EXPECT_EQ(sim->pin_level(2), std::nullopt); // a latched value on an input drives nothing
}

TEST(Mcp2221Sim, UnpluggedDeviceDisappearsAndItsHandlesDie)
{
    auto first = std::make_shared<Mcp2221Sim>(GpBytes{0x10, 0x10, 0x10, 0x10}, "A");
    auto second = std::make_shared<Mcp2221Sim>(GpBytes{}, "B");
    auto backend = std::make_shared<SimHidBackend>();
    backend->add(first);
    backend->add(second);
    ASSERT_EQ(backend->enumerate(0x04D8, 0x00DD).size(), 2u);

    auto device = backend->open(first->path());
    // Unplugging drops the bridge from the listing, clears its pin levels, and makes both the open
    // handle and a new open by path fail.
    first->unplug();
    EXPECT_EQ(first->pin_level(0), std::nullopt);
    const auto listed = backend->enumerate(0x04D8, 0x00DD);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].serial_number, "B");
    EXPECT_THROW(device->write(report({{1, 0x61}})), flasher_core::hid::HidError);
    EXPECT_THROW(backend->open(first->path()), flasher_core::hid::HidError);

    // Plugging back in restores pins from the running settings, but the handle opened before the
    // unplug stays dead; only a new open reaches the bridge.
    first->plug_in();
    EXPECT_EQ(first->pin_level(0), 1);
    EXPECT_THROW(device->read(65, 1000), flasher_core::hid::HidError); // a stale handle stays dead
    auto fresh = backend->open(first->path());
    fresh->write(report({{1, 0x61}}));
    EXPECT_EQ(fresh->read(65, 1000)[22], 0x10);
    // A different identifier pair lists nothing.
    EXPECT_TRUE(backend->enumerate(0x1234, 0x5678).empty());
}

TEST(Mcp2221Sim, DetectsInterleavedExchangesAndReportsPinChanges)
{
    auto sim = std::make_shared<Mcp2221Sim>(GpBytes{0x00, 0x00, 0x00, 0x00});
    std::vector<tovan::sim::PinEvent> seen;
    sim->set_pin_observer([&](const tovan::sim::PinEvent &event) { seen.push_back(event); });
    auto backend = std::make_shared<SimHidBackend>();
    backend->add(sim);
    auto device = backend->open(sim->path());

    device->write(report({{1, 0x50}, {3, 1}, {4, 1}}));
    EXPECT_FALSE(sim->overlap_detected());
    // This write goes out before the first answer is read, which the simulator flags as an
    // overlap; both answers then stay queued in order.
    device->write(report({{1, 0x50}, {3, 1}, {4, 0}})); // before the first answer was read
    EXPECT_TRUE(sim->overlap_detected());
    EXPECT_EQ(device->read(65, 1000).size(), 64u);
    EXPECT_EQ(device->read(65, 1000).size(), 64u);
    EXPECT_TRUE(device->read(65, 1000).empty()); // nothing more is coming

    // GP0 went 0 to 1 to 0, so the observer saw exactly two changes in time order, and the pin
    // trace recorded the same two.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].level, 1);
    EXPECT_EQ(seen[1].level, 0);
    EXPECT_LE(seen[0].time, seen[1].time);
    EXPECT_EQ(sim->pin_trace().size(), 2u);
    // Writes must be exactly 65 bytes, so a 64-byte report throws HidError.
    EXPECT_THROW(device->write(std::vector<std::uint8_t>(64, 0)), flasher_core::hid::HidError); // not 65 bytes
}

// The serial number reaches the host only when the chip settings enable its enumeration (bit 7 of chip
// settings byte 0, in the running and the flash settings alike); both USB listings then give the same
// serial number and USB place, which is what ties the two faces of one bridge.
TEST(Mcp2221Sim, BothListingsShowTheUsbIdentityTheChipSettingsAllow)
{
    auto sim = std::make_shared<Mcp2221Sim>(GpBytes{}, "A17");
    sim->set_usb_location("1-4.1");
    auto backend = std::make_shared<SimHidBackend>();
    backend->add(sim);
    auto device = backend->open(sim->path());
    for (const bool enumerated : {true, false}) {
        SCOPED_TRACE(enumerated ? "serial number enumerated" : "factory settings");
        sim->set_serial_enumeration(enumerated);
        device->write(report({{1, 0x61}}));
        // Byte 4 of the running-settings answer (0x61) and of the flash answer (0xB0 with subcode
        // 0x00) shows bit 7 matching the setting.
        EXPECT_EQ(device->read(65, 1000)[4] & 0x80, enumerated ? 0x80 : 0x00);
        device->write(report({{1, 0xB0}, {2, 0x00}}));
        EXPECT_EQ(device->read(65, 1000)[4] & 0x80, enumerated ? 0x80 : 0x00);

        const auto listed = backend->enumerate(0x04D8, 0x00DD);
        ASSERT_EQ(listed.size(), 1u);
        // listed_port builds the serial-port listing for the given path. It must carry the same
        // serial number as the HID listing (empty when enumeration is off) and the same USB
        // location.
        const auto port = sim->listed_port("/dev/ttyACM2");
        EXPECT_EQ(listed[0].serial_number, enumerated ? "A17" : "");
        EXPECT_EQ(port.serial_number, listed[0].serial_number);
        EXPECT_EQ(listed[0].usb_location, "1-4.1");
        EXPECT_EQ(port.usb_location, "1-4.1");
    }
}

TEST(Mcp2221Sim, AHungBridgeIgnoresEverythingKeepsItsPinsAndWaitsOutEachReadUntilPowerIsLost)
{
    // A virtual clock lets read timeouts advance simulated time, so the length of a wait can be
    // checked exactly.
    auto clock = std::make_shared<tovan::sim::VirtualClock>();
    auto sim = std::make_shared<Mcp2221Sim>(GpBytes{0x00, 0x00, 0x08, 0x08}, "A", clock);
    auto backend = std::make_shared<SimHidBackend>();
    backend->add(sim);
    auto device = backend->open(sim->path());
    const auto set_gp1 = [](std::uint8_t level) { return report({{1, 0x50}, {7, 1}, {8, level}}); };

    device->write(set_gp1(1));
    ASSERT_EQ(device->read(65, 1000).at(0), 0x50);
    tovan::sim::Fault hang;
    hang.kind = tovan::sim::FaultKind::hang;
    hang.command = 0x50;
    // skip = 1 lets the first matching 0x50 after the injection through; the next one hangs the
    // bridge.
    hang.skip = 1; // one more pin command goes through
    sim->inject(hang);
    device->write(set_gp1(0));
    ASSERT_EQ(device->read(65, 1000).at(0), 0x50);
    EXPECT_EQ(sim->pin_level(1), 0);

    // This third 0x50 trips the hang and is not applied, so GP1 stays at 0.
    device->write(set_gp1(1));
    EXPECT_TRUE(sim->hung());
    const auto before = clock->now();
    // A hung bridge answers nothing, so a read waits out its whole timeout, while a zero timeout
    // returns at once.
    EXPECT_TRUE(device->read(65, 1000).empty());
    EXPECT_EQ(clock->now() - before, std::chrono::milliseconds(1000)) << "the whole wait passes";
    EXPECT_TRUE(device->read(65, 0).empty());
    EXPECT_EQ(clock->now() - before, std::chrono::milliseconds(1000)) << "a poll does not wait";
    device->write(report({{1, 0x61}}));
    EXPECT_TRUE(device->read(65, 1000).empty()) << "no command answered any more";
    EXPECT_EQ(sim->pin_level(1), 0) << "the pin keeps its level: USB still powers the bridge";
    EXPECT_EQ(sim->request_count(0x50), 3u) << "the reports still reach the device";

    // Only a power cycle clears the hang; a new handle is then opened and answered.
    sim->power_cycle();
    EXPECT_FALSE(sim->hung());
    auto fresh = backend->open(sim->path());
    fresh->write(report({{1, 0x61}}));
    EXPECT_EQ(fresh->read(65, 1000).at(0), 0x61) << "it answers again after a power-up";
}
