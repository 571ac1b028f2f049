// Bad lines: truncated and random reply streams, a dead line and a chip with random faults must end every
// client operation in a BootloaderError within its timeouts (virtual time), never in a hang, a crash or
// another kind of failure. And random bytes must not derail the simulator. Seeded, bounded, fast.
#include <gtest/gtest.h>

#include <random>

#include "flasher_core/stm32_bootloader.h"
#include "sim/stm32_sim.h"
#include "sim/sim_clock.h"
#include "sim/stm32_sim_link.h"
#include "sim/stm32_sim_scripted_link.h"

namespace {

using namespace flasher_core::stm32_bootloader;
using namespace tovan::sim;

constexpr std::uint32_t FLASH = 0x08000000;

struct Operation {
    const char *name;
    std::function<void(Stm32Bootloader &)> run;
};

const std::vector<Operation> &operations()
{
    static const std::vector<Operation> ops = {
        {"init_sequence", [](auto &b) { b.init_sequence(); }},
        {"init_sequence_manual", [](auto &b) { b.init_sequence_manual(10.0, 0.3); }},
        {"get", [](auto &b) { b.get(); }},
        {"get_id", [](auto &b) { b.get_id(); }},
        {"go", [](auto &b) { b.go(); }},
        {"extended_erase_mass", [](auto &b) { b.extended_erase_mass(); }},
        {"extended_erase_sectors", [](auto &b) { b.extended_erase_sectors({0, 1, 2}); }},
        {"erase_mass_legacy", [](auto &b) { b.erase_mass_legacy(); }},
        {"erase_pages_legacy", [](auto &b) { b.erase_pages_legacy({0, 1, 2, 3}); }},
        {"write_memory_block", [](auto &b) { b.write_memory_block(FLASH, Bytes(256, 0x3C)); }},
        {"read_memory_block", [](auto &b) {
             const Bytes data = b.read_memory_block(FLASH, 256);
             ASSERT_EQ(data.size(), 256u); // a read that succeeds returns exactly what was asked
         }},
    };
    return ops;
}

struct Scripted {
    VirtualClock clock;
    ScriptedLink link{&clock};
    Stm32Bootloader bootloader{link};
    Scripted() { bootloader.set_clock(seconds_on(clock), sleep_on(clock)); }
};

enum class Outcome { Success, BootloaderFailure, OtherFailure };

Outcome run_operation(const Operation &op, Stm32Bootloader &bootloader, std::string &detail)
{
    try {
        op.run(bootloader);
        return Outcome::Success;
    } catch (const BootloaderError &e) {
        detail = e.what();
        return Outcome::BootloaderFailure;
    } catch (const std::exception &e) {
        detail = e.what();
        return Outcome::OtherFailure;
    }
}

bool is_sync(const Operation &op)
{
    return std::string(op.name).rfind("init_sequence", 0) == 0;
}

// The correct replies of each operation as the simulated chip sends them, one entry per write of the
// client (what the chip answers to that write): an F103 for the older Erase, an F405 for everything else.
std::vector<Bytes> correct_replies(const Operation &op)
{
    Stm32SimOptions options;
    if (std::string(op.name).find("legacy") != std::string::npos)
        options.model = Stm32ChipModel::f103_medium_density();
    Stm32Sim chip(options);
    VirtualClock clock;
    Stm32SimLink sim_link(chip, clock);
    // Notes how far the chip's answers had gone at each write: the client has read all of them by then.
    std::vector<std::size_t> marks;
    ScriptedLink recorder(&clock);
    recorder.set_responder([&](const Bytes &written, ScriptedLink &link) {
        marks.push_back(chip.transmitted_bytes().size());
        sim_link.write(written);
        link.queue_input(sim_link.read(4096));
    });
    if (!is_sync(op)) {
        Stm32Bootloader direct(sim_link);
        direct.set_clock(seconds_on(clock), sleep_on(clock));
        direct.init_sequence();
    }
    Stm32Bootloader recorded(recorder);
    recorded.set_clock(seconds_on(clock), sleep_on(clock));
    op.run(recorded);
    marks.push_back(chip.transmitted_bytes().size());
    const Bytes all = chip.transmitted_bytes();
    std::vector<Bytes> replies;
    for (std::size_t i = 1; i < marks.size(); ++i)
        replies.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(marks[i - 1]),
                             all.begin() + static_cast<std::ptrdiff_t>(marks[i]));
    return replies;
}

// The replies cut after `keep` bytes in all.
std::vector<Bytes> truncated(const std::vector<Bytes> &replies, std::size_t keep)
{
    std::vector<Bytes> out;
    for (const Bytes &reply : replies) {
        const std::size_t n = std::min(keep, reply.size());
        out.emplace_back(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
        keep -= n;
    }
    return out;
}

TEST(Stm32Robustness, EveryTruncationOfACorrectReplyStreamIsABootloaderError)
{
    for (const auto &op : operations()) {
        const auto replies = correct_replies(op);
        std::size_t total = 0;
        for (const auto &r : replies)
            total += r.size();
        ASSERT_GT(total, 0u) << op.name;
        for (std::size_t cut = 0; cut < total; ++cut) {
            SCOPED_TRACE(std::string(op.name) + " cut at " + std::to_string(cut));
            Scripted s;
            s.link.set_responder(ScriptedLink::replies(truncated(replies, cut)));
            std::string detail;
            EXPECT_EQ(run_operation(op, s.bootloader, detail), Outcome::BootloaderFailure) << detail;
            EXPECT_LT(s.clock.seconds(), 120.0);
        }
        Scripted whole;
        whole.link.set_responder(ScriptedLink::replies(replies));
        std::string detail;
        EXPECT_EQ(run_operation(op, whole.bootloader, detail), Outcome::Success) << op.name << ": " << detail;
    }
}

TEST(Stm32Robustness, ADeadLineFailsEachOperationAfterOneTimeout)
{
    for (const auto &op : operations()) {
        SCOPED_TRACE(op.name);
        Scripted s;
        std::string detail;
        EXPECT_EQ(run_operation(op, s.bootloader, detail), Outcome::BootloaderFailure) << detail;
        const std::string name = op.name;
        if (name == "init_sequence") {
            EXPECT_NEAR(s.clock.seconds(), 3 * (2.0 + 0.2), 1e-9);
        } else if (name == "init_sequence_manual") {
            EXPECT_GT(s.clock.seconds(), 10.0);
            EXPECT_LT(s.clock.seconds(), 10.0 + 2.0 + 0.3 + 1e-9);
        } else {
            EXPECT_NEAR(s.clock.seconds(), 2.0, 1e-9); // the command byte's ACK never comes
            EXPECT_NE(detail.find("Pas de réponse du bootloader (envoi commande 0x"), std::string::npos) << detail;
        }
    }
}

TEST(Stm32Robustness, APeerAnsweringRandomBytesNeverDerailsTheClient)
{
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 300);
    std::uniform_int_distribution<int> percent(0, 99);
    int successes = 0;
    int failures = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const Operation &op = operations()[static_cast<std::size_t>(iteration) % operations().size()];
        Scripted s;
        s.link.set_responder([&](const Bytes &, ScriptedLink &link) {
            if (percent(rng) < 10)
                return; // silence
            Bytes reply;
            const int n = length(rng) % (percent(rng) < 50 ? 4 : 300);
            for (int i = 0; i < n; ++i) {
                // Lean on ACK so that exchanges get deep into their frames.
                reply.push_back(percent(rng) < 60 ? ACK : static_cast<std::uint8_t>(byte(rng)));
            }
            link.queue_input(reply);
        });
        std::string detail;
        const Outcome outcome = run_operation(op, s.bootloader, detail);
        ASSERT_NE(outcome, Outcome::OtherFailure) << op.name << " iteration " << iteration << ": " << detail;
        (outcome == Outcome::Success ? successes : failures)++;
        // Bounded: at most one timeout per read, and a handful of reads per operation.
        ASSERT_LT(s.clock.seconds(), 200.0) << op.name;
    }
    EXPECT_GT(successes, 0); // the stream did sometimes make sense
    EXPECT_GT(failures, 0);
}

TEST(Stm32Robustness, AFlashSessionAgainstARandomlyFaultyChipEndsCleanly)
{
    std::mt19937 rng(7);
    int completed = 0;
    for (int iteration = 0; iteration < 300; ++iteration) {
        Stm32Sim chip;
        VirtualClock clock;
        Stm32SimLink link(chip, clock);
        Stm32Bootloader bootloader(link);
        bootloader.set_clock(seconds_on(clock), sleep_on(clock));
        Stm32Faults faults;
        switch (iteration % 3) {
        case 0: faults.silent_after_rx_bytes = rng() % 1200; break;
        case 1: faults.silent_after_tx_bytes = rng() % 20; break;
        case 2:
            faults.replace_tx_index = rng() % 20;
            faults.replacement = static_cast<std::uint8_t>(rng());
            break;
        }
        chip.set_faults(faults);
        try {
            bootloader.init_sequence();
            bootloader.get_id(); // a corrupted ID byte has no checksum to catch it
            bootloader.extended_erase_sectors({0});
            for (std::uint32_t offset = 0; offset < 1024; offset += 256)
                bootloader.write_memory_block(FLASH + offset, Bytes(256, static_cast<std::uint8_t>(offset >> 8)));
            for (std::uint32_t offset = 0; offset < 1024; offset += 256)
                EXPECT_EQ(bootloader.read_memory_block(FLASH + offset, 256),
                          Bytes(256, static_cast<std::uint8_t>(offset >> 8)));
            bootloader.go();
            ++completed;
        } catch (const BootloaderError &) {
            EXPECT_EQ(link.timeout(), std::chrono::milliseconds(2000)); // whatever failed, the limit is back
        }
        EXPECT_LT(clock.seconds(), 60.0);
    }
    EXPECT_GT(completed, 0);
}

TEST(Stm32Robustness, RandomBytesDoNotDerailTheSimulator)
{
    std::mt19937 rng(99);
    for (int iteration = 0; iteration < 200; ++iteration) {
        Stm32SimOptions options;
        if (iteration % 2)
            options.model = Stm32ChipModel::f103_medium_density();
        Stm32Sim chip(options);
        VirtualClock clock;
        Stm32SimLink link(chip, clock);
        link.write({0x7F});
        ASSERT_EQ(link.read(1), Bytes{ACK});
        Bytes noise(rng() % 2000);
        for (auto &b : noise)
            b = static_cast<std::uint8_t>(rng());
        link.write(noise);
        link.read(1 << 16); // whatever it answers
        // However the noise left it, a reset into the bootloader gives a working chip.
        chip.enter_bootloader();
        Stm32Bootloader bootloader(link);
        bootloader.set_clock(seconds_on(clock), sleep_on(clock));
        bootloader.init_sequence(1);
        EXPECT_EQ(bootloader.get_id(), options.model.product_id);
        const Bytes block(16, 0x00);
        bootloader.write_memory_block(FLASH + 0x800, block);
        if (!chip.read_protected()) { // noise may have sent Readout Protect
            EXPECT_EQ(bootloader.read_memory_block(FLASH + 0x800, 16), block);
        }
    }
}

} // namespace
