// The bootloader client against the simulated chip (in-process, virtual clock), and the simulator's own
// behaviour: what a real STM32 bootloader accepts, refuses and does to its flash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flasher_core/stm32_bootloader.h"
#include "get_checksum_fixture.h"
#include "sim/stm32_sim.h"
#include "sim/sim_clock.h"
#include "sim/stm32_sim_link.h"

namespace {

using namespace flasher_core::stm32_bootloader;
using namespace tovan::sim;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Start of flash in the simulated chip's address space; every address below is an offset from it,
// and index 0 of chip.flash() is this address, as the sector checks in
// F405ErasesWholeSectorsAndOnlyThoseListed show.
constexpr std::uint32_t FLASH = 0x08000000;

// Deterministic test data: byte i is (31·i + 17·seed + i/256) mod 256, so pattern(n, 1) starts
// 0x11, 0x30, and the i >> 8 term raises each following 256-byte block by one so equal-length
// blocks at different offsets differ.
Bytes pattern(std::size_t n, unsigned seed)
{
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 31 + seed * 17 + (i >> 8)) & 0xFF);
    return out;
}

// One test rig: a virtual clock, the simulated chip, the link carrying bytes between them and the
// bootloader client on that link, whose log lines land in `log`. Members are built in declaration
// order, not initializer-list order, so clock, chip and link must stay declared before
// `bootloader`, which is built from the link.
struct Bench {
    explicit Bench(Stm32SimOptions options = {}) : chip(std::move(options)), link(chip, clock)
    {
        // Hands the client time and sleep functions built on the virtual clock, so its timeouts
        // and waits advance simulated seconds; the silent-erase test below measures exactly 30 s
        // this way without waiting in real time.
        bootloader.set_clock(seconds_on(clock), sleep_on(clock));
    }

    // Raw exchange: writes the bytes and reads up to `n` reply bytes.
    Bytes exchange(const Bytes &out, std::size_t n)
    {
        link.write(out);
        return link.read(n);
    }

    VirtualClock clock;
    Stm32Sim chip;
    Stm32SimLink link;
    // Every line the client reports, in order;
    // ManualEntryIsDetectedAtTheFirstAttemptAfterTheButtonPress checks the last one.
    std::vector<std::string> log;
    Stm32Bootloader bootloader{link, [this](const std::string &line) { log.push_back(line); }};
};

// The default options answer Get ID with 0x413, the F405 row of the first test, so a bare Bench()
// is an F405; this helper swaps in the F103 medium-density model instead.
Stm32SimOptions f103_options()
{
    Stm32SimOptions options;
    options.model = Stm32ChipModel::f103_medium_density();
    return options;
}

// --- identity and synchronisation ----------------------------------------------------------------------

TEST(Stm32Sim, ModelsAnswerGetAndGetIdAsTheRealChips)
{
    // One row per model: bootloader version, product ID, the erase opcode it must list, the one it
    // must not, and whether Get Checksum is listed.
    struct Case {
        Stm32ChipModel model;
        std::uint8_t version;
        std::uint32_t id;
        std::uint8_t erase;
        std::uint8_t not_erase;
        bool lists_checksum; // Get Checksum came with protocol 3.3
    };
    // Only the F103 row lists legacy Erase (0x43) instead of Extended Erase (0x44), and only the
    // protocol 0x33 rows list Get Checksum.
    for (const auto &c : std::vector<Case>{{Stm32ChipModel::f405(), 0x31, 0x413, 0x44, 0x43, false},
                                           {Stm32ChipModel::f103_medium_density(), 0x22, 0x410, 0x43, 0x44, false},
                                           {Stm32ChipModel::h743(), 0x31, 0x450, 0x44, 0x43, false},
                                           {Stm32ChipModel::g474(), 0x33, 0x469, 0x44, 0x43, true},
                                           {Stm32ChipModel::h723(), 0x33, 0x483, 0x44, 0x43, true}}) {
        SCOPED_TRACE(c.model.name);
        Stm32SimOptions options;
        options.model = c.model;
        Bench bench(options);
        // A fresh chip waits for the 0x7F sync byte; init_sequence must move it to command mode
        // before any command is sent.
        EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingSync);
        bench.bootloader.init_sequence();
        EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingCommand);
        const DeviceInfo info = bench.bootloader.get();
        EXPECT_EQ(info.bootloader_version, c.version);
        EXPECT_THAT(info.supported_commands, Contains(c.erase));
        EXPECT_THAT(info.supported_commands, Not(Contains(c.not_erase)));
        // Counting rather than Contains also fails if the command appeared twice in the Get list.
        EXPECT_EQ(std::count(info.supported_commands.begin(), info.supported_commands.end(), CMD_GET_CHECKSUM),
                  c.lists_checksum ? 1 : 0);
        EXPECT_EQ(bench.bootloader.get_id(), c.id);
        // Get Version (0x01): version and two option bytes, as stm32flash asks first.
        EXPECT_EQ(bench.exchange({0x01, 0xFE}, 5), (Bytes{ACK, c.version, 0x00, 0x00, ACK}));
    }
}

TEST(Stm32Sim, ASecondSyncByteIsRefusedOnceSynchronised)
{
    Bench bench;
    bench.bootloader.init_sequence();
    // Once synchronised, 0x7F is read as a command byte and refused after that single byte, and
    // the chip stays ready for the next command.
    EXPECT_EQ(bench.exchange({0x7F}, 1), Bytes{NACK});
    EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingCommand);
    EXPECT_THROW(bench.bootloader.init_sequence(), BootloaderError); // only an ACK counts
    EXPECT_EQ(bench.bootloader.get_id(), 0x413u);                     // and the session still works
}

TEST(Stm32Sim, BeforeSynchronisationOtherBytesAreIgnored)
{
    Bench bench;
    // Before sync, a command frame draws no reply at all and leaves the chip waiting for 0x7F.
    EXPECT_TRUE(bench.exchange({0x02, 0xFD, 0x00}, 1).empty());
    EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingSync);
    // The ignored bytes left nothing pending, so synchronising with argument 1 still succeeds.
    bench.bootloader.init_sequence(1);
}

// --- flash behaviour -------------------------------------------------------------------------------------

TEST(Stm32Sim, F405ErasesWholeSectorsAndOnlyThoseListed)
{
    Bench bench;
    // The whole flash is preloaded with 0x00 so erased bytes stand out as 0xFF.
    bench.chip.preload_flash(FLASH, Bytes(bench.chip.model().flash_size(), 0x00));
    bench.bootloader.init_sequence();
    bench.bootloader.extended_erase_sectors({1, 4});
    const Bytes flash = bench.chip.flash();
    auto all = [&](std::size_t from, std::size_t to, std::uint8_t v) {
        return std::all_of(flash.begin() + from, flash.begin() + to, [v](std::uint8_t b) { return b == v; });
    };
    // Sector layout traced: sectors 0 to 3 are 16 KB each (0x0000 to 0x10000) and sector 4 is 64
    // KB, so sector 1 spans 0x4000 to 0x8000 and sector 4 spans 0x10000 to 0x20000; every other
    // byte must keep its 0x00.
    EXPECT_TRUE(all(0x0000, 0x4000, 0x00));
    EXPECT_TRUE(all(0x4000, 0x8000, 0xFF));   // sector 1, 16 KB
    EXPECT_TRUE(all(0x8000, 0x10000, 0x00));
    EXPECT_TRUE(all(0x10000, 0x20000, 0xFF)); // sector 4, 64 KB
    EXPECT_TRUE(all(0x20000, flash.size(), 0x00));
    // The simulator records one erase per request, with the units in the order they were sent.
    ASSERT_EQ(bench.chip.erases().size(), 1u);
    EXPECT_THAT(bench.chip.erases()[0].units, ElementsAre(1, 4));
}

TEST(Stm32Sim, WriteReadBackAndProgrammingOnlyClearsBits)
{
    Bench bench;
    bench.bootloader.init_sequence();
    const Bytes block = pattern(256, 1);
    bench.bootloader.write_memory_block(FLASH + 0x100, block);
    EXPECT_EQ(bench.bootloader.read_memory_block(FLASH + 0x100, 256), block);
    // flash_range reads the simulator's store directly, so the protocol read above and the stored
    // bytes are checked separately.
    EXPECT_EQ(bench.chip.flash_range(FLASH + 0x100, 256), block);

    // Programming ANDs into flash: 0xF0 then 0x0F gives 0x00, 0xF0 then 0xFF keeps 0xF0, 0xFF then
    // 0x0F gives 0x0F, 0x12 then 0xFF keeps 0x12; a second write never sets a bit back to 1.
    bench.bootloader.write_memory_block(FLASH + 0x400, {0xF0, 0xF0, 0xFF, 0x12});
    bench.bootloader.write_memory_block(FLASH + 0x400, {0x0F, 0xFF, 0x0F, 0xFF});
    EXPECT_EQ(bench.bootloader.read_memory_block(FLASH + 0x400, 4), (Bytes{0x00, 0xF0, 0x0F, 0x12}));
    // Outside what was written the flash is still blank.
    EXPECT_EQ(bench.bootloader.read_memory_block(FLASH + 0x404, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Stm32Sim, F405MassEraseBlanksEverything)
{
    Bench bench;
    // Preloading 0x5A over the whole flash means any byte a mass erase missed would fail the 0xFF
    // check.
    bench.chip.preload_flash(FLASH, Bytes(bench.chip.model().flash_size(), 0x5A));
    bench.bootloader.init_sequence();
    bench.bootloader.extended_erase_mass();
    const Bytes flash = bench.chip.flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    ASSERT_EQ(bench.chip.erases().size(), 1u);
    // A mass erase is recorded with its mass flag rather than as a list of units.
    EXPECT_TRUE(bench.chip.erases()[0].mass);
}

TEST(Stm32Sim, F103RefusesExtendedEraseAtItsCommandByteAndErasesPagesWithTheOlderCommand)
{
    Bench bench(f103_options());
    bench.chip.preload_flash(FLASH, Bytes(128 * 1024, 0x00));
    bench.bootloader.init_sequence();
    // Extended Erase must be refused at its command byte, and the exception carries that byte.
    try {
        bench.bootloader.extended_erase_sectors({0, 1});
        FAIL() << "0x44 accepted";
    } catch (const BootloaderCommandRefused &refusal) {
        EXPECT_EQ(refusal.command, std::optional<std::uint8_t>(CMD_EXTENDED_ERASE));
    }
    // The refusal leaves the session usable, so the legacy erase can follow without a new sync.
    EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingCommand);
    bench.bootloader.erase_pages_legacy({0, 1, 5});
    const Bytes flash = bench.chip.flash();
    // Pages are 1 KB on this model: the first and last byte of each of pages 0 to 7 show that
    // exactly pages 0, 1 and 5 were blanked.
    for (int page = 0; page < 8; ++page) {
        const bool erased = page == 0 || page == 1 || page == 5;
        EXPECT_EQ(flash[page * 1024], erased ? 0xFF : 0x00) << page;
        EXPECT_EQ(flash[page * 1024 + 1023], erased ? 0xFF : 0x00) << page;
    }
    bench.bootloader.erase_mass_legacy();
    EXPECT_TRUE(bench.chip.erases().back().mass);
    // Byte 100 KB lies in page 100, which the page erase left at 0x00, so 0xFF here shows the
    // legacy mass erase reached it.
    EXPECT_EQ(bench.chip.flash()[100 * 1024], 0xFF);
}

TEST(Stm32Sim, A256PageListIsErasedInTwoRequestsOnAChipThatHas256Pages)
{
    Stm32SimOptions options = f103_options();
    // 256 pages of 2048 bytes, 512 KB, replacing the medium-density layout; the preload below
    // matches that size.
    options.model.erase_units.assign(256, 2048); // high density: 512 KB in 2 KB pages
    Bench bench(options);
    bench.chip.preload_flash(FLASH, Bytes(256 * 2048, 0x00));
    bench.bootloader.init_sequence();
    std::vector<int> pages(256);
    for (int i = 0; i < 256; ++i)
        pages[i] = i;
    // In the legacy erase frame a count byte of 0xFF is the global-erase form (see
    // F103LegacyEraseChecksTheGlobalEraseByteAndThePageChecksum), so 256 pages cannot be named in
    // one request; the test expects two page requests that together name all 256.
    bench.bootloader.erase_pages_legacy(pages);
    const Bytes flash = bench.chip.flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    const auto erases = bench.chip.erases();
    ASSERT_EQ(erases.size(), 2u);
    EXPECT_FALSE(erases[0].mass);
    EXPECT_FALSE(erases[1].mass);
    EXPECT_EQ(erases[0].units.size() + erases[1].units.size(), 256u);
}

TEST(Stm32Sim, ReadProtectedChipRefusesReadingButAcceptsEraseAndWrite)
{
    // Runs once with the default F405 options and once with the F103, each read-protected.
    for (auto options : {Stm32SimOptions{}, f103_options()}) {
        options.read_protected = true;
        Bench bench(options);
        bench.bootloader.init_sequence();
        // The F103 does not list Extended Erase, so each model is erased with the command it
        // lists.
        if (options.model.has_command(CMD_EXTENDED_ERASE))
            bench.bootloader.extended_erase_sectors({0});
        else
            bench.bootloader.erase_pages_legacy({0});
        bench.bootloader.write_memory_block(FLASH, {1, 2, 3, 4});
        EXPECT_EQ(bench.chip.flash_range(FLASH, 4), (Bytes{1, 2, 3, 4}));
        try {
            bench.bootloader.read_memory_block(FLASH, 4);
            FAIL() << "read allowed";
        } catch (const BootloaderCommandRefused &refusal) {
            EXPECT_EQ(refusal.command, std::optional<std::uint8_t>(CMD_READ_MEMORY));
        }
        // A refused read does not end the session: Get ID still answers with the model's product
        // ID.
        EXPECT_EQ(bench.bootloader.get_id(), options.model.product_id);
    }
}

TEST(Stm32Sim, ReadoutUnprotectErasesEverythingAndRestartsTheBootloader)
{
    Stm32SimOptions options;
    options.read_protected = true;
    Bench bench(options);
    bench.chip.preload_flash(FLASH, Bytes(64, 0x00));
    bench.bootloader.init_sequence();
    // Readout Unprotect (0x92, complement 0x6D) answers with two ACKs, one for the command and a
    // second one, before the chip resets.
    EXPECT_EQ(bench.exchange({0x92, 0x6D}, 2), (Bytes{ACK, ACK}));
    bench.link.read(1); // let the reset happen
    // After the reset protection is off, the chip is back waiting for sync and the preloaded zeros
    // are erased, so the client must resynchronise before it can read.
    EXPECT_FALSE(bench.chip.read_protected());
    EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingSync);
    EXPECT_EQ(bench.chip.flash_range(FLASH, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    bench.bootloader.init_sequence(1);
    EXPECT_EQ(bench.bootloader.read_memory_block(FLASH, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// --- malformed frames --------------------------------------------------------------------------------------

TEST(Stm32Sim, MalformedFramesAreAnsweredWithNackAndTheChipWaitsForTheNextCommand)
{
    // Each case is a list of (bytes sent, reply expected) steps run against a fresh synchronised
    // F405 whose first 16 flash bytes are 0x00.
    struct Case {
        const char *name;
        std::vector<std::pair<Bytes, Bytes>> steps; // bytes sent, reply expected
    };
    // A well-formed address frame: 0x08000000 most significant byte first, then the XOR of its
    // four bytes, 0x08.
    const Bytes ok_addr = {0x08, 0x00, 0x00, 0x00, 0x08};
    // Worked values: 0x02 needs complement 0xFD but gets 0xFC; 0x63/0x9C is a valid pair for an
    // unlisted opcode; the write data needs checksum 0x03^1^2^3^4 = 0x07 but gets 0x00; the
    // unaligned address 0x08000002 carries a correct XOR 0x0A and is ACKed, so only its data frame
    // is refused; count byte 0x01 means two bytes; count 0x1F asks for 32 bytes from 0x080FFFF0.
    const std::vector<Case> cases = {
        {"wrong complement", {{{0x02, 0xFC}, {NACK}}}},
        {"unknown command", {{{0x63, 0x9C}, {NACK}}}},
        {"bad address checksum", {{{0x11, 0xEE}, {ACK}}, {{0x08, 0x00, 0x00, 0x00, 0x09}, {NACK}}}},
        {"address outside memory", {{{0x31, 0xCE}, {ACK}}, {{0x09, 0x00, 0x00, 0x00, 0x09}, {NACK}}}},
        {"go outside memory", {{{0x21, 0xDE}, {ACK}}, {{0x00, 0x00, 0x00, 0x00, 0x00}, {NACK}}}},
        {"read count without its complement", {{{0x11, 0xEE}, {ACK}}, {ok_addr, {ACK}}, {{0x03, 0x03}, {NACK}}}},
        {"read past the end of flash",
         {{{0x11, 0xEE}, {ACK}}, {{0x08, 0x0F, 0xFF, 0xF0, 0x08 ^ 0x0F ^ 0xFF ^ 0xF0}, {ACK}}, {{0x1F, 0xE0}, {NACK}}}},
        {"write data checksum", {{{0x31, 0xCE}, {ACK}}, {ok_addr, {ACK}}, {{0x03, 1, 2, 3, 4, 0x00}, {NACK}}}},
        {"write to an unaligned flash address",
         {{{0x31, 0xCE}, {ACK}}, {{0x08, 0x00, 0x00, 0x02, 0x0A}, {ACK}}, {{0x03, 1, 2, 3, 4, 0x03 ^ 1 ^ 2 ^ 3 ^ 4}, {NACK}}}},
        {"write of a count not multiple of 4", {{{0x31, 0xCE}, {ACK}}, {ok_addr, {ACK}}, {{0x01, 1, 2, 0x01 ^ 1 ^ 2}, {NACK}}}},
        {"write into the bootloader's RAM",
         {{{0x31, 0xCE}, {ACK}}, {{0x20, 0x00, 0x01, 0x00, 0x21}, {NACK}}}},
        {"sector list checksum", {{{0x44, 0xBB}, {ACK}}, {{0x00, 0x00, 0x00, 0x01, 0x00}, {NACK}}}},
        {"sector beyond the chip", {{{0x44, 0xBB}, {ACK}}, {{0x00, 0x00, 0x00, 0x0C, 0x0C}, {NACK}}}},
        {"bank erase on a single-bank chip", {{{0x44, 0xBB}, {ACK}}, {{0xFF, 0xFE, 0x01}, {NACK}}}},
        {"mass erase with a wrong checksum", {{{0x44, 0xBB}, {ACK}}, {{0xFF, 0xFF, 0xFF}, {NACK}}}},
    };
    // In the 0x44 cases a list frame is a 2-byte count minus one, 2-byte sector numbers and an
    // XOR: sector 0x0001 needs XOR 0x01 but gets 0x00, sector 0x000C has a correct XOR and is
    // refused only as out of range, 0xFFFE with 0x01 is a well-formed bank erase, and 0xFFFF needs
    // 0x00, not 0xFF.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.chip.preload_flash(FLASH, Bytes(16, 0x00));
        bench.bootloader.init_sequence();
        for (const auto &[sent, expected] : c.steps)
            EXPECT_EQ(bench.exchange(sent, expected.size() + 1), expected);
        // Whatever was refused, the chip must be back at command level and still answer Get ID.
        EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingCommand);
        EXPECT_EQ(bench.chip.flash_range(FLASH, 4), (Bytes{0, 0, 0, 0})); // nothing written or erased
        EXPECT_TRUE(bench.chip.erases().empty());
        EXPECT_EQ(bench.bootloader.get_id(), 0x413u);
    }
}

// --- Get Checksum ------------------------------------------------------------------------------------------

Stm32SimOptions g474_options()
{
    Stm32SimOptions options;
    options.model = Stm32ChipModel::g474();
    return options;
}

// Encodes a 32-bit value the way the bootloader expects it: four bytes, most significant first,
// then their XOR; word_frame(8) is {0, 0, 0, 8, 8} and word_frame(FLASH) is {0x08, 0, 0, 0, 0x08}.
Bytes word_frame(std::uint32_t word)
{
    Bytes frame = {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                   static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    frame.push_back(static_cast<std::uint8_t>(frame[0] ^ frame[1] ^ frame[2] ^ frame[3]));
    return frame;
}

TEST(Stm32Sim, GetChecksumAnswersTheApplicationNotesExchange)
{
    // Replays the fixture's recorded host and chip steps over memory preloaded at the fixture's
    // address, expecting every chip reply byte for byte.
    const auto exchange = test_fixtures::load_get_checksum_exchange();
    ASSERT_FALSE(exchange.steps.empty());
    Bench bench(g474_options());
    bench.chip.preload_flash(exchange.address, exchange.memory);
    bench.bootloader.init_sequence();
    // Reading one byte more than each recorded reply also catches an extra byte.
    for (const auto &[host, chip] : exchange.steps)
        EXPECT_EQ(bench.exchange(host, chip.size() + 1), chip);
    EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingCommand);
}

TEST(Stm32Sim, GetChecksumUsesThePolynomialAndInitialValueItIsSent)
{
    Bench bench(g474_options());
    // 4 KB of pattern data at FLASH + 0x800; each checked range is an offset into it, so FLASH +
    // 0x804 for 1024 bytes is data[4] to data[1027].
    const Bytes data = pattern(4096, 5);
    bench.chip.preload_flash(FLASH + 0x800, data);
    bench.bootloader.init_sequence();
    for (const auto &[address, length] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {FLASH + 0x800, 4}, {FLASH + 0x800, 4096}, {FLASH + 0x804, 1024}})
        EXPECT_EQ(bench.bootloader.get_checksum(address, length),
                  stm32_crc(std::span(data).subspan(address - FLASH - 0x800, length)));
    // The CRC unit takes what it is given: CRC-32C's polynomial from 0, the same bit-by-bit definition.
    const auto reference = [&](std::uint32_t polynomial, std::uint32_t crc, std::size_t words) {
        for (std::size_t i = 0; i < 4 * words; i += 4) {
            crc ^= static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8
                   | static_cast<std::uint32_t>(data[i + 2]) << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24;
            for (int bit = 0; bit < 32; ++bit)
                crc = (crc & 0x80000000U) ? (crc << 1) ^ polynomial : crc << 1;
        }
        return crc;
    };
    // Eight words, the first 32 bytes of data, with polynomial 0x1EDC6F41 and initial value 0, for
    // comparison with what the chip reports for the same request below.
    const std::uint32_t crc = reference(0x1EDC6F41, 0, 8);
    const Bytes value = word_frame(crc);
    // The request goes frame by frame: command 0xA1/0x5E, address, word count 8, polynomial,
    // initial value; each is ACKed, and the last ACK is followed by a second ACK and the CRC as a
    // word frame, seven bytes in all.
    EXPECT_EQ(bench.exchange({0xA1, 0x5E}, 2), Bytes{ACK});
    EXPECT_EQ(bench.exchange(word_frame(FLASH + 0x800), 2), Bytes{ACK});
    EXPECT_EQ(bench.exchange(word_frame(8), 2), Bytes{ACK});
    EXPECT_EQ(bench.exchange(word_frame(0x1EDC6F41), 2), Bytes{ACK});
    EXPECT_EQ(bench.exchange(word_frame(0), 8), (Bytes{ACK, ACK, value[0], value[1], value[2], value[3], value[4]}));
}

TEST(Stm32Sim, GetChecksumRefusesMalformedFramesAndChipsThatDoNotListIt)
{
    // Each case runs its steps on a fresh synchronised chip built from its own options.
    struct Case {
        const char *name;
        Stm32SimOptions options;
        std::vector<std::pair<Bytes, Bytes>> steps; // bytes sent, reply expected
    };
    // The command with its complement, plus well-formed address, four-word count and
    // CRC_POLYNOMIAL frames that the cases chain together to reach the faulty one.
    const Bytes cmd = {0xA1, 0x5E};
    const Bytes address = word_frame(FLASH);
    const Bytes words = word_frame(4);
    const Bytes polynomial = word_frame(CRC_POLYNOMIAL);
    Stm32SimOptions h743;
    h743.model = Stm32ChipModel::h743();
    Stm32SimOptions protected_g474 = g474_options();
    protected_g474.read_protected = true;
    // Worked values: 128·1024 + 1 words from FLASH is 512 KB plus one word; FLASH + 512 KB − 4 is
    // accepted as the last word, but two words from there run one past the end; {0xFF, 0xFF, 0xFF,
    // 0xFF} needs XOR 0x00, not 0xFF; {0, 0, 0, 4} needs 0x04, not 0.
    const std::vector<Case> cases = {
        {"a chip whose Get does not list it (STM32H743)", h743, {{cmd, {NACK}}}},
        {"a read-protected chip", protected_g474, {{cmd, {NACK}}}},
        {"bad address XOR", g474_options(), {{cmd, {ACK}}, {{0x08, 0x00, 0x00, 0x00, 0x09}, {NACK}}}},
        {"unaligned address", g474_options(), {{cmd, {ACK}}, {word_frame(FLASH + 2), {NACK}}}},
        {"address outside flash", g474_options(), {{cmd, {ACK}}, {word_frame(0x20000000), {NACK}}}},
        {"bad size XOR", g474_options(), {{cmd, {ACK}}, {address, {ACK}}, {{0, 0, 0, 4, 0}, {NACK}}}},
        {"no words", g474_options(), {{cmd, {ACK}}, {address, {ACK}}, {word_frame(0), {NACK}}}},
        {"past the end of flash", g474_options(), {{cmd, {ACK}}, {address, {ACK}}, {word_frame(128 * 1024 + 1), {NACK}}}},
        {"from the last word on past the end of flash",
         g474_options(),
         {{cmd, {ACK}}, {word_frame(FLASH + 512 * 1024 - 4), {ACK}}, {word_frame(2), {NACK}}}},
        {"bad polynomial XOR", g474_options(), {{cmd, {ACK}}, {address, {ACK}}, {words, {ACK}}, {{4, 0xC1, 0x1D, 0xB7, 0}, {NACK}}}},
        {"bad initial value XOR",
         g474_options(),
         {{cmd, {ACK}}, {address, {ACK}}, {words, {ACK}}, {polynomial, {ACK}}, {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {NACK}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(c.options);
        bench.bootloader.init_sequence();
        for (const auto &[sent, expected] : c.steps)
            EXPECT_EQ(bench.exchange(sent, expected.size() + 1), expected);
        // A refused checksum request leaves the chip at command level with Get ID answering the
        // model's product ID.
        EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingCommand);
        EXPECT_EQ(bench.bootloader.get_id(), c.options.model.product_id);
    }
}

TEST(Stm32Sim, GetChecksumFaultsReachTheClientAsWrongCrcAlteredAnswerOrSilence)
{
    const Bytes data = pattern(1024, 3);
    // CRC of the whole 1 KB as the chip reports it when no fault is set.
    const std::uint32_t right = stm32_crc(data);
    {
        Bench bench(g474_options());
        bench.chip.preload_flash(FLASH, data);
        Stm32Faults faults;
        // The fault is keyed to a request starting at FLASH: that CRC comes back with bit 16
        // flipped, while the request starting four bytes later is unaffected.
        faults.wrong_checksum_address = FLASH;
        faults.checksum_flip_mask = 0x00010000;
        bench.chip.set_faults(faults);
        bench.bootloader.init_sequence();
        EXPECT_EQ(bench.bootloader.get_checksum(FLASH, 1024), right ^ 0x00010000);
        EXPECT_EQ(bench.bootloader.get_checksum(FLASH + 4, 1020), stm32_crc(std::span(data).subspan(4)));
    }
    {
        Bench bench(g474_options());
        bench.chip.preload_flash(FLASH, data);
        Stm32Faults faults;
        // A checksum reply whose XOR byte is wrong must surface as BootloaderError, and a Read
        // Memory afterwards still works.
        faults.bad_xor_checksum_address = FLASH;
        bench.chip.set_faults(faults);
        bench.bootloader.init_sequence();
        EXPECT_THROW(bench.bootloader.get_checksum(FLASH, 1024), BootloaderError);
        EXPECT_EQ(bench.bootloader.read_memory_block(FLASH, 4), Bytes(data.begin(), data.begin() + 4));
    }
    {
        Bench bench(g474_options());
        bench.chip.preload_flash(FLASH, data);
        Stm32Faults faults;
        // The chip says nothing to the checksum request at FLASH; handlers are tried in order, so
        // the refusal handler must stay first to tell a refusal from silence, which must give the
        // client's no-response message naming the address.
        faults.silent_checksum_address = FLASH;
        bench.chip.set_faults(faults);
        bench.bootloader.init_sequence();
        try {
            bench.bootloader.get_checksum(FLASH, 1024);
            FAIL() << "a silent chip gave a CRC";
        } catch (const BootloaderCommandRefused &) {
            FAIL() << "silence taken for a refusal";
        } catch (const BootloaderError &e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("Pas de réponse du bootloader (somme de contrôle @0x08000000)"));
        }
        // After the silence the session still answers a read with the preloaded bytes.
        EXPECT_EQ(bench.bootloader.read_memory_block(FLASH, 4), Bytes(data.begin(), data.begin() + 4));
    }
}

TEST(Stm32Sim, F103LegacyEraseChecksTheGlobalEraseByteAndThePageChecksum)
{
    Bench bench(f103_options());
    bench.bootloader.init_sequence();
    // Legacy Erase (0x43, 0xBC) is accepted at the command byte; each refusal comes from the frame
    // that follows.
    EXPECT_EQ(bench.exchange({0x43, 0xBC}, 1), Bytes{ACK});
    EXPECT_EQ(bench.exchange({0xFF, 0xFF}, 1), Bytes{NACK}); // global erase takes 0x00, nothing else
    EXPECT_EQ(bench.exchange({0x43, 0xBC}, 1), Bytes{ACK});
    // Count byte 0x00 means one page and the XOR 0x80 is right, so only the page number is at
    // fault.
    EXPECT_EQ(bench.exchange({0x00, 0x80, 0x80}, 1), Bytes{NACK}); // page 128 does not exist
    // Neither refused request leaves an erase record.
    EXPECT_TRUE(bench.chip.erases().empty());
}

TEST(Stm32Sim, FramesMayArriveInPieces)
{
    Bench whole;
    Bench pieces;
    for (Bench *bench : {&whole, &pieces})
        bench->bootloader.init_sequence();
    const Bytes data = pattern(64, 3);
    // The reference: the client writes 64 bytes at FLASH + 0x40 on one bench.
    whole.bootloader.write_memory_block(FLASH + 0x40, data);

    // The same Write Memory frame built by hand: command 0x31/0xCE, address 0x08000040 with XOR
    // 0x48, count byte 63 for 64 bytes, the data, and a checksum that starts at 63 and XORs in
    // each data byte.
    Bytes frame = {0x31, 0xCE, 0x08, 0x00, 0x00, 0x40, 0x48, 63};
    std::uint8_t sum = 63;
    for (auto b : data) {
        frame.push_back(b);
        sum ^= b;
    }
    frame.push_back(sum);
    Bytes replies;
    // One byte per write with a read after each: replies come only where a frame completes, three
    // ACKs in all, for command, address and data.
    for (const auto byte : frame) {
        pieces.link.write({byte});
        const Bytes got = pieces.link.read(1);
        replies.insert(replies.end(), got.begin(), got.end());
    }
    EXPECT_EQ(replies, (Bytes{ACK, ACK, ACK}));
    EXPECT_EQ(pieces.chip.flash(), whole.chip.flash());
    // Equal received bytes show the client sends exactly this hand-built framing, and equal flash
    // shows splitting changed nothing.
    EXPECT_EQ(pieces.chip.received_bytes(), whole.chip.received_bytes());
}

// --- Go, reset, pins -----------------------------------------------------------------------------------

TEST(Stm32Sim, GoLeavesTheBootloaderAndTheApplicationIgnoresTheLine)
{
    Bench bench;
    bench.bootloader.init_sequence();
    // go() with no argument jumps to FLASH, as last_go_address shows.
    bench.bootloader.go();
    EXPECT_EQ(bench.chip.state(), Stm32SimState::Application);
    EXPECT_EQ(bench.chip.last_go_address(), std::optional<std::uint32_t>(FLASH));
    // In the application state neither a sync byte nor a command frame draws a reply.
    EXPECT_TRUE(bench.exchange({0x7F}, 1).empty());
    EXPECT_TRUE(bench.exchange({0x02, 0xFD}, 1).empty());
}

TEST(Stm32Sim, ResetSamplesBoot0AndAHeldResetAnswersNothing)
{
    Bench bench;
    // NRST low holds the chip in reset, where it answers nothing.
    bench.chip.set_nrst(false);
    EXPECT_EQ(bench.chip.state(), Stm32SimState::InReset);
    EXPECT_TRUE(bench.exchange({0x7F}, 1).empty());

    // BOOT0 is sampled when reset is released: low here starts the application, high further down
    // starts the bootloader.
    bench.chip.set_boot0(false);
    bench.chip.set_nrst(true);
    EXPECT_EQ(bench.chip.state(), Stm32SimState::Application);
    EXPECT_TRUE(bench.exchange({0x7F}, 1).empty());

    bench.chip.set_nrst(false);
    bench.chip.set_boot0(true);
    bench.chip.enter_bootloader(); // a button cannot beat a held reset
    EXPECT_EQ(bench.chip.state(), Stm32SimState::InReset);
    bench.chip.set_nrst(true);
    EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingSync);
    bench.bootloader.init_sequence();

    // A reset in the middle of a session drops the synchronisation.
    bench.chip.set_nrst(false);
    bench.chip.set_nrst(true);
    bench.bootloader.init_sequence(1);
}

TEST(Stm32Sim, TheBootButtonStartsTheBootloaderWhateverBoot0Says)
{
    Stm32SimOptions options;
    // BOOT0 low at start means the chip comes up in the application.
    options.boot0_high = false;
    Bench bench(options);
    EXPECT_EQ(bench.chip.state(), Stm32SimState::Application);
    // The boot button's entry works with BOOT0 low, as long as reset is not held.
    bench.chip.enter_bootloader();
    EXPECT_EQ(bench.chip.state(), Stm32SimState::AwaitingSync);
    bench.bootloader.init_sequence(1);
}

TEST(Stm32Sim, ManualEntryIsDetectedAtTheFirstAttemptAfterTheButtonPress)
{
    Stm32SimOptions options;
    options.boot0_high = false;
    Bench bench(options);
    // At 10 s of virtual time the scheduled action enters the bootloader, as a button press would.
    bench.chip.schedule(std::chrono::duration_cast<SimTime>(10s), [](Stm32Sim &chip) { chip.enter_bootloader(); });
    std::vector<double> ticks;
    // The callback is called with each attempt's elapsed seconds, so `ticks` holds one entry per
    // attempt.
    bench.bootloader.init_sequence_manual(60.0, 0.3, [&](double e) { ticks.push_back(e); });
    // Attempts at 0, 2.3, 4.6, 6.9, 9.2 meet the application; the one at 11.5 meets the bootloader.
    ASSERT_EQ(ticks.size(), 6u);
    EXPECT_NEAR(ticks.back(), 11.5, 1e-6);
    // The client logs the elapsed time at detection, 11.5 s here.
    EXPECT_EQ(bench.log.back(), "Bootloader détecté après 11.5 s d'attente.");
}

// --- faults --------------------------------------------------------------------------------------------

TEST(Stm32Sim, InjectedFaultsReachTheClientAsItsOwnErrors)
{
    // Common end of the client's no-response message, shared by the expected texts below.
    const std::string tail =
        "). Vérifie le câblage BOOT0/RESET, que le port COM du MCP2221 est correct, et que le calculateur est "
        "alimenté.";
    {
        Bench bench;
        bench.bootloader.init_sequence();
        Stm32Faults faults;
        // Counting from what the chip has received so far, two more bytes are heard, the Read
        // Memory command and its complement, and answered; the address frame then gets no reply.
        faults.silent_after_rx_bytes = bench.chip.received_bytes().size() + 2; // the command byte is answered
        bench.chip.set_faults(faults);
        try {
            bench.bootloader.read_memory_block(FLASH, 16);
            FAIL();
        } catch (const BootloaderCommandRefused &) {
            FAIL() << "silence taken for a refusal";
        } catch (const BootloaderError &e) {
            EXPECT_EQ(std::string(e.what()), "Pas de réponse du bootloader (lecture mémoire (adresse)" + tail);
        }
        // The chip reports itself muted once the fault has fired.
        EXPECT_TRUE(bench.chip.muted());
    }
    {
        Bench bench;
        bench.bootloader.init_sequence();
        Stm32Faults faults;
        // Index of the second byte the chip sends from here: Go's command ACK is at the current
        // count and its address ACK one later, which goes out as 0x55.
        faults.replace_tx_index = bench.chip.transmitted_bytes().size() + 1; // the ACK of the address
        faults.replacement = 0x55;
        bench.chip.set_faults(faults);
        try {
            bench.bootloader.go();
            FAIL();
        } catch (const BootloaderError &e) {
            EXPECT_EQ(std::string(e.what()), "Réponse inattendue du bootloader pendant 'commande GO (adresse)' (0x55).");
        }
    }
    {
        Bench bench;
        bench.bootloader.init_sequence();
        Stm32Faults faults;
        // Flips bit 0x10 at FLASH + 0x102, byte 2 of the block written below.
        faults.flip_address = FLASH + 0x102;
        faults.flip_mask = 0x10;
        bench.chip.set_faults(faults);
        const Bytes block = pattern(256, 9);
        bench.bootloader.write_memory_block(FLASH + 0x100, block);
        Bytes expected = block;
        // Bit 0x10 of byte 2 ends clear whatever the block held: pattern(256, 9) has 0xD7 there,
        // and 0xD7 & 0xC7 reads back as 0xC7.
        expected[2] &= static_cast<std::uint8_t>(block[2] ^ 0x10);
        EXPECT_EQ(bench.bootloader.read_memory_block(FLASH + 0x100, 256), expected);
        bench.bootloader.write_memory_block(FLASH + 0x200, block); // one flip only
        EXPECT_EQ(bench.bootloader.read_memory_block(FLASH + 0x200, 256), block);
    }
}

TEST(Stm32Sim, TheTimeoutIsBackAfterAnEraseThatWasRefusedOrWentSilent)
{
    {
        Bench bench;
        bench.bootloader.init_sequence();
        // A refused erase must still leave the port's 2 s timeout in place.
        EXPECT_THROW(bench.bootloader.extended_erase_sectors({12}), BootloaderCommandRefused); // no sector 12
        EXPECT_EQ(bench.link.timeout(), 2000ms);
    }
    {
        Bench bench;
        bench.bootloader.init_sequence();
        Stm32Faults faults;
        faults.silent_after_tx_bytes = bench.chip.transmitted_bytes().size() + 1; // the erase request's ACK
        bench.chip.set_faults(faults);
        // The client waits its full erase timeout, 30 s of virtual time, before giving up, and
        // then restores the 2 s timeout.
        const double before = bench.clock.seconds();
        EXPECT_THROW(bench.bootloader.extended_erase_mass(), BootloaderError);
        EXPECT_EQ(bench.link.timeout(), 2000ms);
        EXPECT_NEAR(bench.clock.seconds() - before, 30.0, 1e-6);
    }
}

// --- timing model ----------------------------------------------------------------------------------------

TEST(Stm32Sim, TimingModelChargesLineTimeLatencyAndFlashTimes)
{
    Stm32SimOptions options;
    options.timing.enabled = true;
    options.timing.reply_latency = 1ms;
    Bench bench(options);
    // 11 bit times per byte at 115200 baud, about 95.5 µs.
    const double byte_s = 11.0 / 115200.0;

    bench.bootloader.init_sequence();
    double t0 = bench.clock.seconds();
    bench.bootloader.write_memory_block(FLASH, pattern(256, 5));
    // 2 + 5 + 258 bytes out, three ACKs back with their latency, 64 words programmed at 16 us.
    const double write_s = (2 + 5 + 258) * byte_s + 3 * (byte_s + 0.001) + 64 * 16e-6;
    EXPECT_NEAR(bench.clock.seconds() - t0, write_s, 1e-6);

    t0 = bench.clock.seconds();
    bench.bootloader.extended_erase_sectors({0, 4, 5}); // 16 KB + 64 KB + 128 KB
    // Erase: 2 command bytes, then 9 (2-byte count, three 2-byte sector numbers, XOR); two ACKs,
    // each one byte plus 1 ms latency; then 0.25 s for sector 0, 0.55 s for sector 4 and 1.0 s for
    // sector 5.
    const double erase_s = (2 + 9) * byte_s + 2 * (byte_s + 0.001) + 0.250 + 0.550 + 1.000;
    EXPECT_NEAR(bench.clock.seconds() - t0, erase_s, 1e-6);

    t0 = bench.clock.seconds();
    bench.bootloader.extended_erase_mass(); // 8 s: within the 30 s erase limit, beyond the port's 2 s
    EXPECT_NEAR(bench.clock.seconds() - t0, (2 + 3) * byte_s + 2 * (byte_s + 0.001) + 8.0, 1e-6);
    EXPECT_EQ(bench.link.timeout(), 2000ms);
    // The last read used the erase timeout, and the port timeout was put back to 2 s afterwards.
    EXPECT_EQ(bench.link.read_timeouts().back(), ERASE_ACK_TIMEOUT);
}

TEST(Stm32Sim, WithoutTheTimingModelNothingTakesTime)
{
    Bench bench;
    bench.bootloader.init_sequence();
    bench.bootloader.extended_erase_mass();
    bench.bootloader.write_memory_block(FLASH, pattern(256, 2));
    bench.bootloader.read_memory_block(FLASH, 256);
    // With timing off, the default, even a mass erase, a write and a read leave the virtual clock
    // at exactly 0.
    EXPECT_EQ(bench.clock.seconds(), 0.0);
}

} // namespace
