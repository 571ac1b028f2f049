// The Qt serial port behind the serial seam, against the bootloader simulator served on a pseudo-terminal:
// a real port opened by path, real blocking reads bounded by the timeout, from a plain worker thread.
#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include <cstdio>

#ifdef __linux__
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "flasher_core/platform.h"
#include "flasher_core/serial_link.h"
#include "flasher_core/stm32_bootloader.h"
#include "sim/stm32_sim.h"
#include "sim/sim_clock.h"
#include "sim/stm32_sim_link.h"
#include "sim/stm32_sim_pty.h"

namespace {

using namespace flasher_core::serial_link;
using namespace flasher_core::stm32_bootloader;
using namespace std::chrono_literals;
using tovan::sim::Stm32PtyServer;
using tovan::sim::Stm32Sim;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start)
{
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Counts Qt warnings (a QSocketNotifier used from a thread without an event loop would print one).
std::atomic<int> qt_warnings{0};
void count_warnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg) {
        ++qt_warnings;
        std::fprintf(stderr, "Qt: %s\n", message.toLocal8Bit().constData());
    }
}

class QtSerialLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_handler_ = qInstallMessageHandler(count_warnings);
        qt_warnings = 0;
    }
    void TearDown() override
    {
        qInstallMessageHandler(previous_handler_);
    }

    Stm32Sim chip;
    Stm32PtyServer server{chip};
    QtMessageHandler previous_handler_ = nullptr;
    const flasher_core::Platform real = flasher_core::real_platform();
};

TEST_F(QtSerialLinkTest, ABootloaderSessionRunsOverTheRealPort)
{
    auto link = open_serial_link(server.port_path());
    EXPECT_TRUE(link->is_open());
    EXPECT_EQ(link->timeout(), 2000ms);
    Stm32Bootloader bootloader(*link);
    bootloader.init_sequence();
    EXPECT_EQ(bootloader.get_id(), 0x413u);
    Bytes block(256);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    bootloader.extended_erase_sectors({0});
    bootloader.write_memory_block(0x08000000, block);
    EXPECT_EQ(bootloader.read_memory_block(0x08000000, 256), block);
    EXPECT_EQ(chip.flash_range(0x08000000, 256), block);
    link->close();
    EXPECT_FALSE(link->is_open());
    EXPECT_THROW(link->write({0x7F}), SerialLinkError);
    EXPECT_THROW(link->read(1), SerialLinkError);
    EXPECT_EQ(qt_warnings.load(), 0);
}

TEST_F(QtSerialLinkTest, AReadReturnsAsSoonAsTheBytesAreInAndOtherwiseAfterTheTimeout)
{
    auto link = open_serial_link(server.port_path());
    link->set_timeout(5000ms);
    link->write({0x7F});
    auto start = SteadyClock::now();
    EXPECT_EQ(link->read(1), Bytes{ACK});
    EXPECT_LT(seconds_since(start), 2.0); // far below the 5 s limit

    link->set_timeout(200ms);
    EXPECT_EQ(link->timeout(), 200ms);
    start = SteadyClock::now();
    EXPECT_TRUE(link->read(1).empty()); // the chip has nothing to say
    const double waited = seconds_since(start);
    EXPECT_GE(waited, 0.18);
    EXPECT_LT(waited, 1.5);

    // Fewer bytes than asked: what came, after the timeout.
    link->write({0x01, 0xFE}); // Get Version: 5 bytes
    start = SteadyClock::now();
    EXPECT_EQ(link->read(8).size(), 5u);
    EXPECT_GE(seconds_since(start), 0.18);
}

// Timeouts hold, short or long (a short one is not rounded up to the port's 100 ms read slice), and a
// look at what has arrived never waits. Each wait is the best of three, so that a busy machine's late
// wake-up is not taken for a slice.
TEST_F(QtSerialLinkTest, TimeoutsAreKeptShortOrLongAndALookDoesNotWait)
{
    auto link = open_serial_link(server.port_path());
    struct Case {
        std::chrono::milliseconds timeout;
        double at_least, below;
    };
    for (const Case c : {Case{0ms, 0.0, 0.05}, Case{30ms, 0.029, 0.09}, Case{250ms, 0.249, 0.45}}) {
        link->set_timeout(c.timeout);
        double best = 1e9;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto start = SteadyClock::now();
            EXPECT_TRUE(link->read(1).empty()) << c.timeout.count();
            const double waited = seconds_since(start);
            EXPECT_GE(waited, c.at_least) << c.timeout.count();
            best = std::min(best, waited);
        }
        EXPECT_LT(best, c.below) << c.timeout.count();
    }

    link->set_timeout(5000ms);
    double best = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = SteadyClock::now();
        EXPECT_TRUE(link->read_available(8).empty());
        best = std::min(best, seconds_since(start));
    }
    EXPECT_LT(best, 0.05);
    link->write({0x7F});
    ASSERT_EQ(link->read(1), Bytes{ACK});
    link->write({0x02, 0xFD}); // Get ID: 5 bytes
    ASSERT_EQ(link->read(1), Bytes{ACK});
    std::this_thread::sleep_for(100ms); // the other four are in by now
    const auto start = SteadyClock::now();
    EXPECT_EQ(link->read_available(8), (Bytes{0x01, 0x04, 0x13, ACK}));
    EXPECT_LT(seconds_since(start), 0.5);
}

// An adapter pulled out while a reply is awaited is a port failure at once, not a silent line that
// runs out the timeout; writing to it afterwards fails as well. The device side closing (reads fail)
// and the kernel hanging the terminal up (reads see end of file, as a USB serial adapter's removal
// does) are both seen.
TEST_F(QtSerialLinkTest, AnAdapterPulledOutDuringAReadFailsTheReadAtOnce)
{
    enum class Removal { device_side_closed, terminal_hung_up };
    for (const Removal removal : {Removal::device_side_closed, Removal::terminal_hung_up}) {
        SCOPED_TRACE(removal == Removal::device_side_closed ? "device side closed" : "terminal hung up");
        Stm32Sim own_chip;
        Stm32PtyServer own_server(own_chip);
        auto link = open_serial_link(own_server.port_path());
        link->set_timeout(10000ms);
#ifdef __linux__
        if (removal == Removal::terminal_hung_up) {
            const int other = ::open(own_server.port_path().c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(other, 0);
            const bool allowed = ::ioctl(other, TIOCVHANGUP, 0) == 0 || errno != EPERM;
            ::close(other);
            if (!allowed)
                GTEST_SKIP() << "hanging a terminal up needs CAP_SYS_TTY_CONFIG";
        }
#else
        if (removal == Removal::terminal_hung_up)
            continue;
#endif
        // A hang-up has already happened; the device side closes while the read waits.
        std::thread puller([&] {
            if (removal == Removal::terminal_hung_up)
                return;
            std::this_thread::sleep_for(200ms);
            own_server.unplug();
        });
        const auto start = SteadyClock::now();
        std::string failure;
        try {
            link->read(1);
        } catch (const SerialLinkError &e) {
            failure = e.what();
        }
        const double waited = seconds_since(start);
        puller.join();
        EXPECT_NE(failure.find("périphérique retiré ou inaccessible"), std::string::npos) << failure;
        EXPECT_LT(waited, 2.0);
        EXPECT_THROW(link->write({0x7F}), SerialLinkError);
    }
}

TEST_F(QtSerialLinkTest, DiscardDropsWhatArrivedAndNotYetRead)
{
    auto link = open_serial_link(server.port_path());
    link->set_timeout(300ms);
    link->write({0x7F});
    ASSERT_EQ(link->read(1), Bytes{ACK});
    const std::size_t sent_before = chip.transmitted_bytes().size();
    link->write({0x02, 0xFD}); // Get ID: 5 bytes come back
    // Wait until the chip's answer has been handed to the pty, then give the kernel a moment.
    const auto give_up = SteadyClock::now() + 5s;
    while ((chip.transmitted_bytes().size() < sent_before + 5 || chip.output_available() > 0)
           && SteadyClock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    link->discard_input();
    EXPECT_TRUE(link->read(1).empty());
    link->write({0x02, 0xFD});
    EXPECT_EQ(link->read(5), (Bytes{ACK, 0x01, 0x04, 0x13, ACK}));
}

TEST_F(QtSerialLinkTest, WorksFromAPlainWorkerThreadWithoutAnEventLoop)
{
    std::string failure;
    std::uint32_t id = 0;
    std::thread worker([&] {
        try {
            auto link = real.open_serial_link(server.port_path()); // the Qt port, through the platform
            Stm32Bootloader bootloader(*link);
            bootloader.init_sequence();
            id = bootloader.get_id();
            bootloader.go();
            link->close();
        } catch (const std::exception &e) {
            failure = e.what();
        }
    });
    worker.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(id, 0x413u);
    EXPECT_EQ(chip.state(), tovan::sim::Stm32SimState::Application);
    EXPECT_EQ(qt_warnings.load(), 0);
}

TEST_F(QtSerialLinkTest, AMissingPortIsASerialLinkErrorWithQtsText)
{
    try {
        open_serial_link("/dev/tovan-no-such-port");
        FAIL() << "opened";
    } catch (const SerialLinkError &e) {
        EXPECT_STRNE(e.what(), "");
    }
    EXPECT_THROW(real.open_serial_link("/dev/tovan-no-such-port"), SerialLinkError);
}

#ifdef __linux__
// A Linux pty carries no parity bit: the bootloader line (8E1) opens on it, the default factory included.
// Settings it cannot take (7 data bits) refuse the port, which is left closed and can be opened again.
TEST_F(QtSerialLinkTest, APseudoTerminalTakesTheBootloaderLineButRefusesWhatItCannotCarry)
{
    {
        auto link = real.open_serial_link(server.port_path());
        link->write({0x7F});
        EXPECT_EQ(link->read(1), Bytes{ACK});
    }
    LineSettings seven_bits;
    seven_bits.data_bits = 7;
    EXPECT_THROW(open_serial_link(server.port_path(), seven_bits), SerialLinkError);
    auto link = open_serial_link(server.port_path());
    link->write({0x02, 0xFD});
    EXPECT_EQ(link->read(5), (Bytes{ACK, 0x01, 0x04, 0x13, ACK}));
}
#endif

TEST_F(QtSerialLinkTest, APlatformCanPointTheFactoryAtASimulator)
{
    tovan::sim::VirtualClock clock;
    Stm32Sim simulated;
    std::vector<std::string> asked;
    flasher_core::Platform simulating = real;
    simulating.open_serial_link = [&](const std::string &port) -> std::unique_ptr<SerialLink> {
        asked.push_back(port);
        return std::make_unique<tovan::sim::Stm32SimLink>(simulated, clock);
    };
    auto link = simulating.open_serial_link("COM10");
    Stm32Bootloader bootloader(*link);
    bootloader.init_sequence();
    EXPECT_EQ(asked, std::vector<std::string>{"COM10"});
    EXPECT_EQ(simulated.state(), tovan::sim::Stm32SimState::AwaitingCommand);

    EXPECT_THROW(real.open_serial_link("COM10"), SerialLinkError); // no such port here
}

} // namespace
