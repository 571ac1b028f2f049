// The bootloader client at the wire: the bytes it sends, how it judges each kind of reply, its
// synchronisation procedures and its argument checks, against a scripted peer on a virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flasher_core/errors.h"
#include "flasher_core/stm32_bootloader.h"
#include "get_checksum_fixture.h"
#include "sim/stm32_sim_scripted_link.h"

namespace {

using namespace flasher_core::stm32_bootloader;
using tovan::sim::ScriptedLink;
using tovan::sim::VirtualClock;
using ::testing::ElementsAre;
using Ms = std::chrono::milliseconds;

// Tail shared by every "no reply" message; the tests append it to a message prefix that ends just
// before the closing parenthesis, so the prefix names the step and this text closes it.
constexpr char NO_REPLY_TAIL[] =
    "). Vérifie le câblage BOOT0/RESET, que le port COM du MCP2221 est correct, et que le calculateur est "
    "alimenté.";
// Top-level message of a failed automatic synchronisation; the tests expect it whatever the last
// attempt's cause was, with that cause nested beneath it.
constexpr char SYNC_FAILED[] =
    "Impossible de synchroniser avec le bootloader STM32. Vérifie que BOOT0 est bien actif pendant le reset, "
    "que le câblage BOOT0/RESET est correct, et que rien d'autre n'utilise le port COM.";

// A peer reply made of a single ACK, the answer most frames expect.
Bytes ack() { return {ACK}; }

// An ACK followed by the payload, for replies such as a read block or a Get answer, where the data
// follows the acknowledgement.
Bytes ack_then(const Bytes &data)
{
    Bytes out = {ACK};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// n bytes counting up from first and wrapping at 256; for example counting(4, 0xFE) gives FE FF 00
// 01.
Bytes counting(std::size_t n, std::uint8_t first = 0)
{
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// A bootloader wired to a scripted link on a virtual clock. The members must stay in this order:
// they are built in declaration order, so the clock exists before the link that takes its address,
// and the link and log exist before the bootloader that uses them.
struct Client {
    VirtualClock clock;
    // The link advances the virtual clock when it waits, so silent reads cost simulated time
    // rather than real time.
    ScriptedLink link{&clock};
    std::vector<std::string> log;
    // Every line the bootloader logs is appended to log, so tests can check the exact progress
    // messages.
    Stm32Bootloader bootloader{link, [this](const std::string &line) { log.push_back(line); }};

    Client()
    {
        // Gives the bootloader the virtual clock as its time source, and a sleep that advances it.
        // The double seconds are cast to SimTime with duration_cast, which truncates, so pauses
        // such as 0.2 s land exactly on the clock only if SimTime is fine enough.
        bootloader.set_clock([this] { return clock.seconds(); },
                             [this](double s) { clock.advance(std::chrono::duration_cast<tovan::sim::SimTime>(std::chrono::duration<double>(s))); });
    }
    // Simulated seconds since the client was built; the timing tests compare it with their
    // expected totals.
    double elapsed() const { return clock.seconds(); }
};

// The cause attached with std::throw_with_nested, as an exception_ptr.
std::exception_ptr cause_of(const std::exception &error)
{
    try {
        // Throws the nested cause only if error also derives from std::nested_exception. Otherwise
        // it returns normally, and the function yields nullptr.
        std::rethrow_if_nested(error);
    } catch (...) {
        return std::current_exception();
    }
    // No nested cause; the manual-wait test with an already elapsed window relies on this.
    return nullptr;
}

// Runs f and returns what it threw, or nullptr if it returned. Tests can then inspect the
// exception after the call, outside any try block.
template <typename F>
std::exception_ptr capture(F &&f)
{
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Precondition: error is non-null and holds a std::exception. Anything else escapes this function
// rather than producing a message.
std::string message_of(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    }
}

// --- wire bytes -----------------------------------------------------------------------------------------

struct WireCase {
    // Label shown through SCOPED_TRACE when a case fails.
    const char *name;
    std::function<void(Stm32Bootloader &)> action;
    // Handed to ScriptedLink::replies, which pairs the answers with the writes in order.
    std::vector<Bytes> replies;       // the peer's answer to each write
    // Compared whole with link.writes(), so a frame split across two writes fails the case even if
    // the bytes match.
    std::vector<Bytes> expected_writes; // one entry per write: frames go out whole
};

// Each command frame is its bytes followed by their XOR; single command bytes are followed by
// their complement, as in 0x44 then 0xBB. Worked for sectors {0,1,2}: the count minus one goes as
// 00 02, then 00 00, 00 01, 00 02, and the XOR of all eight bytes is 0x01. The legacy pages
// {0,1,2} frame is 02 00 01 02 with XOR 0x01. The 0x1234 sector frame ends 0x12 ^ 0x34 = 0x26, and
// addresses end with the XOR of their four big-endian bytes, e.g. 0x20 ^ 0x30 = 0x10 for
// 0x20003000.
TEST(Stm32BootloaderWire, SendsTheFramesOfEachCommand)
{
    Bytes block4 = {0xDE, 0xAD, 0xBE, 0xEF};
    std::vector<int> pages256(256);
    for (int i = 0; i < 256; ++i)
        pages256[i] = i;
    // Expected first legacy frame of the 256-page erase: count byte 0xFE (255 pages minus one),
    // pages 0 to 254, then the XOR checksum seeded with the count byte.
    Bytes first255 = {0xFE};
    std::uint8_t cs255 = 0xFE;
    for (int i = 0; i < 255; ++i) {
        first255.push_back(static_cast<std::uint8_t>(i));
        cs255 ^= static_cast<std::uint8_t>(i);
    }
    first255.push_back(cs255);

    // The 256-page erase goes as two full exchanges: the second frame is 00 (one page), page 0xFF,
    // and checksum 0xFF. Reads send count minus one and its complement (256 bytes gives FF 00, 4
    // bytes gives 03 FC). The checksum command sends the address, the word count (1024 bytes gives
    // 0x100, checksum 0x01), the polynomial 04 C1 1D B7 (XOR 0x6F) and the initial value FF FF FF
    // FF (XOR 0x00). Each of these is followed by its own ACK, and the final reply carries the CRC
    // and its XOR.
    const std::vector<WireCase> cases = {
        {"extended erase of sectors 0,1,2", [](auto &b) { b.extended_erase_sectors({0, 1, 2}); }, {ack(), ack()},
         {{0x44, 0xBB}, {0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01}}},
        {"extended erase of sector 0", [](auto &b) { b.extended_erase_sectors({0}); }, {ack(), ack()},
         {{0x44, 0xBB}, {0x00, 0x00, 0x00, 0x00, 0x00}}},
        {"extended erase of a two-byte sector number", [](auto &b) { b.extended_erase_sectors({0x1234}); },
         {ack(), ack()}, {{0x44, 0xBB}, {0x00, 0x00, 0x12, 0x34, 0x26}}},
        {"extended mass erase", [](auto &b) { b.extended_erase_mass(); }, {ack(), ack()},
         {{0x44, 0xBB}, {0xFF, 0xFF, 0x00}}},
        {"legacy erase of pages 0,1,2", [](auto &b) { b.erase_pages_legacy({0, 1, 2}); }, {ack(), ack()},
         {{0x43, 0xBC}, {0x02, 0x00, 0x01, 0x02, 0x01}}},
        {"legacy mass erase", [](auto &b) { b.erase_mass_legacy(); }, {ack(), ack()}, {{0x43, 0xBC}, {0xFF, 0x00}}},
        {"legacy erase of 256 pages goes as 255 + 1, never with count 0xFF",
         [pages256](auto &b) { b.erase_pages_legacy(pages256); }, {ack(), ack(), ack(), ack()},
         {{0x43, 0xBC}, first255, {0x43, 0xBC}, {0x00, 0xFF, 0xFF}}},
        {"read of 256 bytes", [](auto &b) { b.read_memory_block(0x08000000, 256); },
         {ack(), ack(), ack_then(counting(256))}, {{0x11, 0xEE}, {0x08, 0x00, 0x00, 0x00, 0x08}, {0xFF, 0x00}}},
        {"read of 4 bytes", [](auto &b) { b.read_memory_block(0x08000100, 4); }, {ack(), ack(), ack_then(counting(4))},
         {{0x11, 0xEE}, {0x08, 0x00, 0x01, 0x00, 0x09}, {0x03, 0xFC}}},
        {"write of 4 bytes", [block4](auto &b) { b.write_memory_block(0x08000000, block4); }, {ack(), ack(), ack()},
         {{0x31, 0xCE}, {0x08, 0x00, 0x00, 0x00, 0x08}, {0x03, 0xDE, 0xAD, 0xBE, 0xEF, 0x03 ^ 0xDE ^ 0xAD ^ 0xBE ^ 0xEF}}},
        {"go to the flash start", [](auto &b) { b.go(); }, {ack(), ack()}, {{0x21, 0xDE}, {0x08, 0x00, 0x00, 0x00, 0x08}}},
        {"go to RAM", [](auto &b) { b.go(0x20003000); }, {ack(), ack()}, {{0x21, 0xDE}, {0x20, 0x00, 0x30, 0x00, 0x10}}},
        {"get", [](auto &b) { b.get(); }, {ack_then({0x01, 0x31, 0x00, ACK})}, {{0x00, 0xFF}}},
        {"get id", [](auto &b) { b.get_id(); }, {ack_then({0x01, 0x04, 0x13, ACK})}, {{0x02, 0xFD}}},
        {"checksum of 1 KiB at 0x08000400: 256 words, the default polynomial and initial value",
         [](auto &b) { b.get_checksum(0x08000400, 1024); },
         {ack(), ack(), ack(), ack(), {ACK, ACK, 0x12, 0x34, 0x56, 0x78, 0x12 ^ 0x34 ^ 0x56 ^ 0x78}},
         {{0xA1, 0x5E},
          {0x08, 0x00, 0x04, 0x00, 0x0C},
          {0x00, 0x00, 0x01, 0x00, 0x01},
          {0x04, 0xC1, 0x1D, 0xB7, 0x6F},
          {0xFF, 0xFF, 0xFF, 0xFF, 0x00}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client per case, so writes, pending input and the clock never carry over between
        // cases.
        Client client;
        client.link.set_responder(ScriptedLink::replies(c.replies));
        c.action(client.bootloader);
        EXPECT_EQ(client.link.writes(), c.expected_writes);
        // All scripted reply bytes were consumed, so the client read exactly the answer length the
        // protocol defines.
        EXPECT_EQ(client.link.pending_input(), 0u);
    }
}

// A 256-byte block is the largest write: its count byte is 0xFF, and the frame is 1 + 256 + 1 =
// 258 bytes.
TEST(Stm32BootloaderWire, WriteOfAFullBlockCarriesCountAndChecksumOverAllBytes)
{
    Client client;
    client.link.set_responder(ScriptedLink::replies({ack(), ack(), ack()}));
    const Bytes data = counting(256, 0x10);
    client.bootloader.write_memory_block(0x08000300, data);
    ASSERT_EQ(client.link.writes().size(), 3u);
    const Bytes &frame = client.link.writes()[2];
    ASSERT_EQ(frame.size(), 258u);
    EXPECT_EQ(frame.front(), 0xFF);
    // Recomputes the checksum as the XOR of every byte before the last, the count byte included.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
        sum ^= frame[i];
    EXPECT_EQ(frame.back(), sum);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.begin() + 1));
}

// --- replies --------------------------------------------------------------------------------------------

TEST(Stm32BootloaderWire, GetChecksumIsTheExchangeOfTheApplicationNote)
{
    // The fixture gives host frames paired with chip replies, the memory contents, its address and
    // the expected CRC. The test replays the replies and checks that the client sends exactly the
    // host frames.
    const auto exchange = test_fixtures::load_get_checksum_exchange();
    ASSERT_FALSE(exchange.steps.empty());
    std::vector<Bytes> replies;
    std::vector<Bytes> frames;
    for (const auto &[host, chip] : exchange.steps) {
        frames.push_back(host);
        replies.push_back(chip);
    }
    Client client;
    client.link.set_responder(ScriptedLink::replies(replies));
    // The size passed is the fixture memory's length in bytes; the client converts it to a word
    // count on the wire.
    EXPECT_EQ(client.bootloader.get_checksum(exchange.address, static_cast<std::uint32_t>(exchange.memory.size())),
              exchange.crc());
    EXPECT_EQ(client.link.writes(), frames);
    EXPECT_EQ(client.link.pending_input(), 0u);
    // The fixture's CRC is the CRC this client computes for the same memory.
    EXPECT_EQ(stm32_crc(exchange.memory), exchange.crc());
}

// Each failing step of the checksum exchange yields its own message. Only a NACK of the command
// byte fills BootloaderCommandRefused::command; refusals later in the exchange leave it empty.
TEST(Stm32BootloaderReplies, ChecksumAnswersThatAreNotACrcAreErrorsOfTheirOwn)
{
    const Bytes crc = {0xC7, 0x04, 0xDD, 0x7B};
    const auto sum = static_cast<std::uint8_t>(crc[0] ^ crc[1] ^ crc[2] ^ crc[3]);
    // A well-formed final reply: the ACK that ends the initial value, an ACK once computed, the
    // CRC big-endian, then the XOR of the four CRC bytes.
    const Bytes answer = {ACK, ACK, crc[0], crc[1], crc[2], crc[3], sum};
    struct Case {
        const char *name;
        std::vector<Bytes> replies;
        // nullopt for refusals after the command byte, which name the step in the message instead.
        std::optional<std::uint8_t> refused_command; // a refusal of the command byte names its command
        bool refused;
        std::string message;
    };
    // Prefix for silence and truncated CRC answers alike: a CRC with only two of its four bytes is
    // treated as no reply, not as a malformed one.
    const std::string no_reply = "Pas de réponse du bootloader (somme de contrôle @0x08000000";
    // A bad trailing checksum is an "altered" reply, and a byte after a complete answer is
    // reported with its value as a stray byte. Silence on the size names the size step, not the
    // address.
    const std::vector<Case> cases = {
        {"command refused", {{NACK}}, 0xA1, true, "Le bootloader a refusé la commande (envoi commande 0xA1)."},
        {"address refused", {ack(), {NACK}}, std::nullopt, true,
         "Le bootloader a refusé la commande (somme de contrôle (adresse))."},
        {"size refused", {ack(), ack(), {NACK}}, std::nullopt, true,
         "Le bootloader a refusé la commande (somme de contrôle (taille en mots))."},
        {"polynomial refused", {ack(), ack(), ack(), {NACK}}, std::nullopt, true,
         "Le bootloader a refusé la commande (somme de contrôle (polynôme))."},
        {"initial value refused", {ack(), ack(), ack(), ack(), {NACK}}, std::nullopt, true,
         "Le bootloader a refusé la commande (somme de contrôle (valeur initiale))."},
        {"refused once computed", {ack(), ack(), ack(), ack(), {ACK, NACK}}, std::nullopt, true,
         "Le bootloader a refusé la commande (somme de contrôle @0x08000000)."},
        {"silent after the initial value", {ack(), ack(), ack(), ack(), {ACK}}, std::nullopt, false,
         no_reply + NO_REPLY_TAIL},
        {"silent on the size", {ack(), ack(), {}}, std::nullopt, false,
         std::string("Pas de réponse du bootloader (somme de contrôle (taille en mots)") + NO_REPLY_TAIL},
        {"CRC cut short", {ack(), ack(), ack(), ack(), {ACK, ACK, crc[0], crc[1]}}, std::nullopt, false,
         no_reply + NO_REPLY_TAIL},
        {"altered CRC", {ack(), ack(), ack(), ack(), {ACK, ACK, crc[0], crc[1], crc[2], crc[3], static_cast<std::uint8_t>(sum ^ 1)}},
         std::nullopt, false,
         "Réponse inattendue du bootloader pendant 'somme de contrôle @0x08000000' : somme de contrôle reçue altérée."},
        {"a byte past the answer", {ack(), ack(), ack(), ack(), {ACK, ACK, crc[0], crc[1], crc[2], crc[3], sum, ACK}},
         std::nullopt, false,
         "Réponse inattendue du bootloader après 'somme de contrôle @0x08000000' (0x79) : octet en trop sur la ligne."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.link.set_responder(ScriptedLink::replies(c.replies));
        // 4 bytes is one word, the smallest size the command accepts.
        const auto error = capture([&] { client.bootloader.get_checksum(0x08000000, 4); });
        ASSERT_TRUE(error);
        // BootloaderCommandRefused is caught before BootloaderError, so it must be derived from it
        // or be separate; a refusal that reached the second handler would fail on c.refused.
        try {
            std::rethrow_exception(error);
        } catch (const BootloaderCommandRefused &refusal) {
            EXPECT_TRUE(c.refused) << refusal.what();
            EXPECT_EQ(refusal.command, c.refused_command);
            EXPECT_EQ(refusal.what(), c.message);
        } catch (const BootloaderError &e) {
            EXPECT_FALSE(c.refused) << e.what();
            EXPECT_EQ(e.what(), c.message);
        }
    }
    {
        Client client;
        client.link.set_responder(ScriptedLink::replies({ack(), ack(), ack(), ack(), answer}));
        // The CRC is assembled big-endian from the reply bytes C7 04 DD 7B.
        EXPECT_EQ(client.bootloader.get_checksum(0x08000000, 4), 0xC704DD7Bu);
    }
    // Ranges the command cannot express are refused before anything is sent.
    Client client;
    // Sizes must be a non-zero multiple of 4 and addresses word-aligned: 6 bytes, address
    // 0x08000002 and size 0 are each rejected with std::invalid_argument.
    EXPECT_THROW(client.bootloader.get_checksum(0x08000000, 6), std::invalid_argument);
    EXPECT_THROW(client.bootloader.get_checksum(0x08000002, 8), std::invalid_argument);
    EXPECT_THROW(client.bootloader.get_checksum(0x08000000, 0), std::invalid_argument);
    // No frame left the client for any of the three rejected calls.
    EXPECT_TRUE(client.link.writes().empty());
}

TEST(Stm32BootloaderCrc, MatchesTheWordWiseDefinitionAndCarriesOn)
{
    // The definition bit by bit: each little-endian word XORed in, then 32 shifts through 0x04C11DB7.
    const auto reference = [](const Bytes &data) {
        // The STM32 CRC starts at all ones, and the loop ignores a trailing partial word; every
        // size tested below is a multiple of 4.
        std::uint32_t crc = 0xFFFFFFFF;
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
            crc ^= static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8
                   | static_cast<std::uint32_t>(data[i + 2]) << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24;
            for (int bit = 0; bit < 32; ++bit)
                crc = (crc & 0x80000000U) ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
        }
        return crc;
    };
    // Sizes from one word up to beyond 1 KiB, each filled with a pattern seeded by its size, so
    // every case uses different data.
    for (const std::size_t size : {4u, 8u, 256u, 1028u}) {
        const Bytes data = counting(size, static_cast<std::uint8_t>(size));
        EXPECT_EQ(flasher_core::stm32_bootloader::stm32_crc(data), reference(data)) << size;
    }
    const Bytes whole = counting(512, 3);
    // The second argument of stm32_crc is the running value: the CRC of the first 256 bytes,
    // carried into the last 256, must equal the CRC of all 512.
    const auto first = flasher_core::stm32_bootloader::stm32_crc(std::span(whole).first(256));
    EXPECT_EQ(flasher_core::stm32_bootloader::stm32_crc(std::span(whole).last(256), first),
              flasher_core::stm32_bootloader::stm32_crc(whole));
    // Known answers: one zero word gives the STM32 CRC unit's well-known 0xC704DD7B; the words read from
    // memory as "4321" "8765" are CRC-32/MPEG-2 of "12345678".
    EXPECT_EQ(flasher_core::stm32_bootloader::stm32_crc(Bytes{0, 0, 0, 0}), 0xC704DD7Bu);
    EXPECT_EQ(flasher_core::stm32_bootloader::stm32_crc(Bytes{'4', '3', '2', '1', '8', '7', '6', '5'}), 0x49E3C2FBu);
}

// Get ID answers ACK, the number of ID bytes minus one, the bytes, then ACK. The ID is the first
// two bytes big-endian, and any further byte is read but ignored, as the 0x04 0x13 0x77 case
// shows.
TEST(Stm32BootloaderReplies, GetIdReadsTheTwoIdBytesBigEndian)
{
    for (const auto &[bytes, id] : std::vector<std::pair<Bytes, std::uint32_t>>{
             {{0x04, 0x13}, 0x413}, {{0x04, 0x10}, 0x410}, {{0x04, 0x13, 0x77}, 0x413}}) {
        Client client;
        // The length byte is one less than the count of ID bytes, e.g. 1 for two bytes.
        Bytes answer = {ACK, static_cast<std::uint8_t>(bytes.size() - 1)};
        answer.insert(answer.end(), bytes.begin(), bytes.end());
        answer.push_back(ACK);
        client.link.set_responder(ScriptedLink::replies({answer}));
        EXPECT_EQ(client.bootloader.get_id(), id);
        EXPECT_EQ(client.link.pending_input(), 0u);
    }
}

// A one-byte ID cannot form the two-byte ID, yet the client still reads the closing ACK before
// failing.
TEST(Stm32BootloaderReplies, GetIdWithASingleIdByteIsAFailureAfterTheClosingAck)
{
    Client client;
    client.link.set_responder(ScriptedLink::replies({{ACK, 0x00, 0x04, ACK}}));
    EXPECT_THROW(client.bootloader.get_id(), BootloaderError);
    EXPECT_EQ(client.link.pending_input(), 0u); // the line stays in step for the next command
}

// Get answers ACK, N, then N + 1 bytes (the version followed by the command codes), then ACK. Here
// N = 3 covers 0x31 and three commands.
TEST(Stm32BootloaderReplies, GetReturnsVersionAndCommandsInOrder)
{
    Client client;
    client.link.set_responder(
        ScriptedLink::replies({{ACK, 0x03, 0x31, 0x00, 0x02, 0x44, ACK}}));
    const DeviceInfo info = client.bootloader.get();
    EXPECT_EQ(info.bootloader_version, 0x31);
    EXPECT_THAT(info.supported_commands, ElementsAre(0x00, 0x02, 0x44));
    // Get does not ask for the product ID, so it stays at its default of zero.
    EXPECT_EQ(info.product_id, 0u);
}

// Zero-padded to four digits, with longer IDs shown in full, e.g. 0x12345 keeps five digits.
TEST(Stm32BootloaderReplies, ProductIdHexHasAtLeastFourUppercaseDigits)
{
    for (const auto &[id, text] : std::vector<std::pair<std::uint32_t, std::string>>{
             {0x413, "0x0413"}, {0x6, "0x0006"}, {0xABC, "0x0ABC"}, {0x12345, "0x12345"}}) {
        DeviceInfo info;
        info.product_id = id;
        EXPECT_EQ(info.product_id_hex(), text);
    }
}

// How the answer to the Get ID command byte is judged: NACK is a refusal naming CMD_GET_ID,
// silence is a no-reply, and any other byte is an unexpected reply quoting its value, the 0x00
// case included.
TEST(Stm32BootloaderReplies, NackSilenceAndStrayByteEachGiveTheirOwnError)
{
    struct Case {
        Bytes reply;
        bool refused;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{NACK}, true, "Le bootloader a refusé la commande (envoi commande 0x02)."},
        {{}, false, std::string("Pas de réponse du bootloader (envoi commande 0x02") + NO_REPLY_TAIL},
        {{0x00}, false, "Réponse inattendue du bootloader pendant 'envoi commande 0x02' (0x00)."},
        {{0xA5}, false, "Réponse inattendue du bootloader pendant 'envoi commande 0x02' (0xA5)."},
    };
    for (const auto &c : cases) {
        Client client;
        client.link.set_responder(ScriptedLink::replies({c.reply}));
        const auto error = capture([&] { client.bootloader.get_id(); });
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const BootloaderCommandRefused &refusal) {
            EXPECT_TRUE(c.refused) << refusal.what();
            EXPECT_EQ(refusal.command, std::optional<std::uint8_t>(CMD_GET_ID));
            EXPECT_EQ(std::string(refusal.what()), c.message);
        } catch (const BootloaderError &failure) {
            EXPECT_FALSE(c.refused) << failure.what();
            EXPECT_EQ(std::string(failure.what()), c.message);
        }
    }
}

// One stray byte must never shift the answers of later exchanges: a doubled ACK fails the exchange it
// follows, and a command never takes a leftover byte for its own answer.
TEST(Stm32BootloaderReplies, EachAnswerBelongsToItsOwnExchange)
{
    const Bytes block4 = {0x01, 0x02, 0x03, 0x04};
    struct Case {
        const char *name;
        std::vector<Bytes> replies;
        std::function<void(Stm32Bootloader &)> action;
        std::string message; // empty: the exchange succeeds
    };
    // In the first case the extra ACK after the address is reported as a stray byte, so the NACK
    // that follows is never taken for the data's answer. The Go case passes because, once the
    // address is acknowledged, nothing the started program sends is read.
    const std::vector<Case> cases = {
        {"doubled ACK of the write address", {ack(), {ACK, ACK}, {NACK}},
         [&](auto &b) { b.write_memory_block(0x08000000, block4); },
         "Réponse inattendue du bootloader après 'écriture mémoire (adresse)' (0x79) : octet en trop sur la ligne."},
        {"doubled ACK of the command byte", {{ACK, ACK}, ack(), ack()},
         [&](auto &b) { b.write_memory_block(0x08000000, block4); },
         "Réponse inattendue du bootloader après 'envoi commande 0x31' (0x79) : octet en trop sur la ligne."},
        {"a byte after the data of a read", {ack(), ack(), ack_then({1, 2, 3, 4, ACK})},
         [](auto &b) { b.read_memory_block(0x08000000, 4); },
         "Réponse inattendue du bootloader après 'lecture des données @0x08000000' (0x79) : octet en trop sur la "
         "ligne."},
        {"a byte after the closing ACK of Get ID", {ack_then({0x01, 0x04, 0x13, ACK, NACK})},
         [](auto &b) { b.get_id(); },
         "Réponse inattendue du bootloader après 'fin de GET ID' (0x1F) : octet en trop sur la ligne."},
        {"a doubled erase ACK", {ack(), {ACK, ACK}}, [](auto &b) { b.extended_erase_sectors({0}); },
         "Réponse inattendue du bootloader après 'effacement de secteurs' (0x79) : octet en trop sur la ligne."},
        {"whatever the application says after Go is not checked", {ack(), {ACK, 'h', 'i'}},
         [](auto &b) { b.go(); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.link.set_responder(ScriptedLink::replies(c.replies));
        const auto error = capture([&] { c.action(client.bootloader); });
        // An empty expected message marks an exchange that must succeed.
        if (c.message.empty()) {
            // The streamed message_of is evaluated only when the expectation fails, that is when
            // error is non-null, so it is never handed a null pointer.
            EXPECT_FALSE(error) << message_of(error);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(message_of(error), c.message);
    }

    // A late byte left over from an earlier exchange is dropped before the next command is sent.
    Client client;
    // The NACK is queued before any write, as a leftover from an earlier exchange; the client must
    // discard it rather than take it for the command's ACK.
    client.link.set_responder(ScriptedLink::replies({ack(), ack(), ack()}));
    client.link.queue_input({NACK});
    client.bootloader.write_memory_block(0x08000000, block4);
    // Exactly one discard: the input is flushed once before the command, not before every frame of
    // the write.
    EXPECT_EQ(client.link.discards(), 1u);
    EXPECT_EQ(client.link.pending_input(), 0u);
}

// NACKs after an acknowledged command byte raise BootloaderCommandRefused without a command code.
// The message names the step instead, with the address for reads and writes.
TEST(Stm32BootloaderReplies, RefusalLaterInTheExchangeCarriesNoCommand)
{
    struct Case {
        const char *name;
        std::function<void(Stm32Bootloader &)> action;
        std::vector<Bytes> replies;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"go address", [](auto &b) { b.go(); }, {ack(), {NACK}}, "Le bootloader a refusé la commande (commande GO (adresse))."},
        {"sector list", [](auto &b) { b.extended_erase_sectors({0}); }, {ack(), {NACK}},
         "Le bootloader a refusé la commande (effacement de secteurs)."},
        {"write data", [](auto &b) { b.write_memory_block(0x08000000, {1, 2, 3, 4}); }, {ack(), ack(), {NACK}},
         "Le bootloader a refusé la commande (écriture mémoire @0x08000000)."},
        {"read count", [](auto &b) { b.read_memory_block(0x0800ABC0, 16); }, {ack(), ack(), {NACK}},
         "Le bootloader a refusé la commande (lecture mémoire @0x0800ABC0)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.link.set_responder(ScriptedLink::replies(c.replies));
        try {
            c.action(client.bootloader);
            ADD_FAILURE() << "no refusal";
        } catch (const BootloaderCommandRefused &refusal) {
            EXPECT_FALSE(refusal.command.has_value());
            EXPECT_EQ(std::string(refusal.what()), c.message);
        }
    }
}

// Both extended erase forms stop after a NACKed command byte, without sending the sector list or
// the mass-erase code.
TEST(Stm32BootloaderReplies, RefusedExtendedEraseSendsNothingAfterTheCommandByte)
{
    for (const auto &erase : std::vector<std::function<void(Stm32Bootloader &)>>{
             [](auto &b) { b.extended_erase_sectors({0, 1}); }, [](auto &b) { b.extended_erase_mass(); }}) {
        Client client;
        client.link.set_responder(ScriptedLink::replies({{NACK}}));
        try {
            erase(client.bootloader);
            ADD_FAILURE() << "no refusal";
        } catch (const BootloaderCommandRefused &refusal) {
            EXPECT_EQ(refusal.command, std::optional<std::uint8_t>(CMD_EXTENDED_ERASE));
            EXPECT_EQ(std::string(refusal.what()), "Le bootloader a refusé la commande (envoi commande 0x44).");
        }
        // Only the command byte and its complement were written.
        EXPECT_THAT(client.link.writes(), ElementsAre(Bytes{0x44, 0xBB}));
    }
}

// 100 of the 256 requested bytes arrive: a short block is a no-reply whose message carries the
// read address.
TEST(Stm32BootloaderReplies, MissingReadDataIsANoReplyWithTheAddressInTheMessage)
{
    Client client;
    Bytes partial = ack_then(counting(100));
    client.link.set_responder(ScriptedLink::replies({ack(), ack(), partial}));
    const auto error = capture([&] { client.bootloader.read_memory_block(0x08000200, 256); });
    EXPECT_EQ(message_of(error),
              std::string("Pas de réponse du bootloader (lecture des données @0x08000200") + NO_REPLY_TAIL);
}

// --- erase timeout ---------------------------------------------------------------------------------------

TEST(Stm32BootloaderErase, WaitsThirtySecondsForTheEraseAckAndRestoresTheTimeoutOnEveryPath)
{
    // Every erase form is tried against every answer to its erase frame. The command byte's ACK is
    // read with the port's timeout, and only the erase ACK gets ERASE_ACK_TIMEOUT.
    const std::vector<std::pair<const char *, std::function<void(Stm32Bootloader &)>>> erases = {
        {"extended mass", [](auto &b) { b.extended_erase_mass(); }},
        {"extended sectors", [](auto &b) { b.extended_erase_sectors({3, 4}); }},
        {"legacy mass", [](auto &b) { b.erase_mass_legacy(); }},
        {"legacy pages", [](auto &b) { b.erase_pages_legacy({7}); }},
    };
    // Only "ack" succeeds; a NACK, silence or a stray byte must each fail and still restore the
    // port timeout.
    const std::vector<std::pair<const char *, Bytes>> outcomes = {{"ack", ack()}, {"nack", {NACK}}, {"silence", {}}, {"stray", {0x42}}};
    for (const auto &[erase_name, erase] : erases) {
        for (const auto &[outcome_name, reply] : outcomes) {
            SCOPED_TRACE(std::string(erase_name) + " / " + outcome_name);
            Client client;
            // An unusual timeout value, so restoring a default instead of the caller's value would
            // show.
            client.link.set_timeout(Ms{1234});
            client.link.set_responder(ScriptedLink::replies({ack(), reply}));
            const auto error = capture([&] { erase(client.bootloader); });
            EXPECT_EQ(bool(error), reply != ack());
            EXPECT_EQ(client.link.timeout(), Ms{1234});
            const auto &reads = client.link.reads();
            ASSERT_EQ(reads.size(), 2u);
            EXPECT_EQ(reads[0].timeout, Ms{1234}); // the command byte's ACK: the port's own timeout
            // Silence takes the full erase wait on the virtual clock, which is 30 s, as the
            // elapsed check below confirms.
            EXPECT_EQ(reads[1].timeout, ERASE_ACK_TIMEOUT);
            if (reply.empty()) {
                EXPECT_DOUBLE_EQ(client.elapsed(), 30.0); // silence: the chip had the full 30 s
            }
        }
    }
}

TEST(Stm32BootloaderErase, LogsTheListAndTheEnd)
{
    Client client;
    // Four ACKs: command byte and frame for each of the two erases.
    client.link.set_responder(ScriptedLink::replies({ack(), ack(), ack(), ack()}));
    client.bootloader.extended_erase_sectors({0, 1, 2});
    client.bootloader.erase_pages_legacy({5, 6});
    EXPECT_THAT(client.log,
                ElementsAre("Effacement des secteurs de flash [0, 1, 2] (préserve le reste de la mémoire)...",
                            "Effacement terminé.",
                            "Effacement des pages de flash [5, 6] (préserve le reste de la mémoire, commande "
                            "historique 0x43)...",
                            "Effacement terminé."));
}

// --- bad arguments ---------------------------------------------------------------------------------------

TEST(Stm32BootloaderArguments, AreRefusedBeforeAnythingIsSent)
{
    // Each argument check fires before any write or log line; the messages tell which exception
    // type each check uses.
    struct Case {
        const char *name;
        std::function<void(Stm32Bootloader &)> action;
        bool invalid_value; // std::invalid_argument, else BootloaderError
        std::string message;
    };
    // Pages at or beyond 256 cannot fit the legacy one-byte page number. They are reported as an
    // unsupported chip (BootloaderError), while negative numbers are invalid values.
    const std::string too_many_pages =
        "Ce composant nécessite l'effacement par pages individuelles, mais le firmware couvre trop de pages pour "
        "l'ancienne commande d'effacement (limitée à 256 pages sur 1 octet chacune) : composant non pris en charge "
        "par ce mode de repli.";
    // Sector numbers must fit two bytes (0 to 0xFFFF). Block sizes for reads and writes must be 1
    // to 256, so 0, -5 and 257 are all rejected.
    const std::vector<Case> cases = {
        {"empty sectors", [](auto &b) { b.extended_erase_sectors({}); }, true, "Liste de secteurs à effacer vide."},
        {"empty pages", [](auto &b) { b.erase_pages_legacy({}); }, true, "Liste de pages à effacer vide."},
        {"page 256", [](auto &b) { b.erase_pages_legacy({0, 256}); }, false, too_many_pages},
        {"page 1000", [](auto &b) { b.erase_pages_legacy({1000}); }, false, too_many_pages},
        {"negative page", [](auto &b) { b.erase_pages_legacy({-1}); }, true, "Numéro de page à effacer invalide : -1."},
        {"negative sector", [](auto &b) { b.extended_erase_sectors({2, -3}); }, true,
         "Numéro de secteur à effacer invalide : -3."},
        {"sector beyond two bytes", [](auto &b) { b.extended_erase_sectors({0x10000}); }, true,
         "Numéro de secteur à effacer invalide : 65536."},
        {"empty write", [](auto &b) { b.write_memory_block(0x08000000, {}); }, true,
         "Taille de bloc invalide pour l'écriture mémoire."},
        {"write of 257", [](auto &b) { b.write_memory_block(0x08000000, Bytes(257, 0)); }, true,
         "Taille de bloc invalide pour l'écriture mémoire."},
        {"read of 0", [](auto &b) { b.read_memory_block(0x08000000, 0); }, true,
         "Taille de bloc invalide pour la lecture mémoire."},
        {"read of -5", [](auto &b) { b.read_memory_block(0x08000000, -5); }, true,
         "Taille de bloc invalide pour la lecture mémoire."},
        {"read of 257", [](auto &b) { b.read_memory_block(0x08000000, 257); }, true,
         "Taille de bloc invalide pour la lecture mémoire."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        const auto error = capture([&] { c.action(client.bootloader); });
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const std::invalid_argument &e) {
            EXPECT_TRUE(c.invalid_value);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const BootloaderError &e) {
            EXPECT_FALSE(c.invalid_value);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Rejection happens before the link is touched and before the erase log line.
        EXPECT_TRUE(client.link.writes().empty());
        EXPECT_TRUE(client.log.empty());
    }
}

// --- synchronisation ------------------------------------------------------------------------------------

TEST(Stm32BootloaderSync, GivesUpAfterThreeRefusalsWithTheLastOneAsCause)
{
    // Every sync byte 0x7F is answered with NACK, so all three attempts are refused at once with
    // no timeout spent.
    Client client;
    client.link.set_responder([](const Bytes &written, ScriptedLink &link) {
        if (written == Bytes{SYNC_BYTE})
            link.queue_input({NACK});
    });
    // init_sequence with no argument makes three attempts, as the three writes and the "/3" log
    // lines show.
    const auto error = capture([&] { client.bootloader.init_sequence(); });
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const BootloaderError &e) {
        EXPECT_EQ(std::string(e.what()), SYNC_FAILED);
        const auto cause = cause_of(e);
        ASSERT_TRUE(cause);
        EXPECT_THROW(std::rethrow_exception(cause), BootloaderCommandRefused);
        EXPECT_EQ(message_of(cause), "Le bootloader a refusé la commande (synchronisation initiale).");
        // diagnostic_str joins the message and its nested cause with " <- ".
        EXPECT_EQ(flasher_core::diagnostic_str(e),
                  std::string(SYNC_FAILED) + " <- Le bootloader a refusé la commande (synchronisation initiale).");
    }
    EXPECT_THAT(client.link.writes(), ElementsAre(Bytes{0x7F}, Bytes{0x7F}, Bytes{0x7F}));
    // One discard per attempt, so a late answer to a failed attempt cannot be taken for the next
    // attempt's reply.
    EXPECT_EQ(client.link.discards(), 3u); // stale bytes dropped before every attempt
    EXPECT_THAT(client.log, ElementsAre("Synchronisation avec le bootloader (tentative 1/3)...",
                                        "Synchronisation avec le bootloader (tentative 2/3)...",
                                        "Synchronisation avec le bootloader (tentative 3/3)..."));
    // Refusals cost no read time, so the elapsed time is three pauses of 0.2 s.
    EXPECT_NEAR(client.elapsed(), 0.6, 1e-9); // a 0.2 s pause after each failed attempt
}

// No responder: every sync byte goes unanswered. Against 0.6 s for three immediate refusals, 6.6 s
// means each silent read waits 2.0 s here before its 0.2 s pause.
TEST(Stm32BootloaderSync, ASilentChipIsGivenUpAfterAbout6Point6Seconds)
{
    Client client;
    const auto error = capture([&] { client.bootloader.init_sequence(); });
    EXPECT_EQ(message_of(error), SYNC_FAILED);
    EXPECT_NEAR(client.elapsed(), 6.6, 1e-9);
}

// Attempt 1 gets a stray 0x00 and attempt 2 gets an ACK, so the sequence stops after two tries and
// logs the detection.
TEST(Stm32BootloaderSync, AStrayByteIsAFailedAttemptAndAnAckEndsTheSequence)
{
    Client client;
    int attempt = 0;
    client.link.set_responder([&](const Bytes &, ScriptedLink &link) {
        ++attempt;
        link.queue_input({attempt == 1 ? std::uint8_t{0x00} : ACK});
    });
    client.bootloader.init_sequence();
    EXPECT_THAT(client.log, ElementsAre("Synchronisation avec le bootloader (tentative 1/3)...",
                                        "Synchronisation avec le bootloader (tentative 2/3)...", "Bootloader détecté."));

    Client stray;
    stray.link.set_responder([](const Bytes &, ScriptedLink &link) { link.queue_input({0x00}); });
    // A single attempt (count 1) answered by a stray byte: the nested cause is the
    // unexpected-reply error, not a refusal.
    const auto error = capture([&] { stray.bootloader.init_sequence(1); });
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const BootloaderError &e) {
        EXPECT_EQ(message_of(cause_of(e)), "Réponse inattendue du bootloader pendant 'synchronisation initiale' (0x00).");
    }
}

// Only the third sync byte is answered. Each silent attempt costs the 2.0 s read plus the 0.3 s
// interval, so the ticks fall at 0, 2.3 and 4.6 s.
TEST(Stm32BootloaderSync, ManualWaitReportsTicksAndTheDetectionTime)
{
    Client client;
    int attempt = 0;
    client.link.set_responder([&](const Bytes &, ScriptedLink &link) {
        if (++attempt == 3)
            link.queue_input({ACK});
    });
    std::vector<double> ticks;
    // Arguments are the window in seconds, the interval between attempts, and a callback receiving
    // the elapsed time before each attempt.
    client.bootloader.init_sequence_manual(60.0, 0.3, [&](double elapsed) { ticks.push_back(elapsed); });
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_NEAR(ticks[0], 0.0, 1e-9);
    EXPECT_NEAR(ticks[1], 2.3, 1e-9);
    EXPECT_NEAR(ticks[2], 4.6, 1e-9);
    EXPECT_THAT(client.log,
                ElementsAre("En attente de la mise en bootloader manuelle du calculateur (jusqu'à 60 s)...",
                            "Bootloader détecté après 4.6 s d'attente."));
    // Three attempts, each preceded by a discard, just as in the automatic sequence.
    EXPECT_EQ(client.link.discards(), 3u);
}

// The wait never answers: a tick beyond 60 s ends the loop before another sync byte, so there is
// one write fewer than ticks.
TEST(Stm32BootloaderSync, ManualWaitEndsOnTheFirstTickBeyondTheWindow)
{
    Client client;
    std::vector<double> ticks;
    const auto error =
        capture([&] { client.bootloader.init_sequence_manual(60.0, 0.3, [&](double e) { ticks.push_back(e); }); });
    ASSERT_TRUE(error);
    EXPECT_EQ(message_of(error),
              "Impossible de synchroniser avec le bootloader STM32 après 60 s d'attente. Vérifie que le composant a "
              "bien été mis en mode bootloader (bouton/cavalier BOOT0), que le câblage UART est correct, et que rien "
              "d'autre n'utilise le port COM.");
    ASSERT_FALSE(ticks.empty());
    EXPECT_GT(ticks.back(), 60.0);
    EXPECT_LE(ticks[ticks.size() - 2], 60.0);
    EXPECT_EQ(client.link.writes().size(), ticks.size() - 1); // no attempt after the last tick
    try {
        std::rethrow_exception(error);
    } catch (const BootloaderError &e) {
        // The cause is the last attempt's no-reply, tagged as the manual wait step.
        EXPECT_EQ(message_of(cause_of(e)),
                  std::string("Pas de réponse du bootloader (synchronisation (attente manuelle)") + NO_REPLY_TAIL);
    }
    // The single log line is the waiting announcement; neither ticks nor the failure are logged.
    EXPECT_EQ(client.log.size(), 1u); // ticks are not logged
}

// A negative window has already elapsed: the call fails without writing a sync byte, so there is
// no attempt to nest as a cause.
TEST(Stm32BootloaderSync, ManualWaitWithAnElapsedWindowMakesNoAttemptAndHasNoCause)
{
    Client client;
    const auto error = capture([&] { client.bootloader.init_sequence_manual(-1.0, 0.3); });
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const BootloaderError &e) {
        EXPECT_FALSE(cause_of(e));
        // The window appears in the message as given, here -1.
        EXPECT_NE(std::string(e.what()).find("après -1 s d'attente"), std::string::npos);
    }
    EXPECT_TRUE(client.link.writes().empty());
}

// format_fixed always writes a decimal point, whatever the locale, and rounds the binary value, so
// a value stored just under a half rounds down.
TEST(Stm32BootloaderFormat, NumbersAreWrittenWithAPointAndRoundedLikeTheMessagesExpect)
{
    EXPECT_EQ(detail::format_fixed(4.6, 1), "4.6");
    EXPECT_EQ(detail::format_fixed(4.55, 1), "4.5"); // 4.55 is stored just below 4.55
    EXPECT_EQ(detail::format_fixed(60.0, 0), "60");
    // With zero decimals the value rounds to the nearest integer, so 59.6 prints as 60.
    EXPECT_EQ(detail::format_fixed(59.6, 0), "60");
    EXPECT_EQ(detail::format_number_list({}), "[]");
    EXPECT_EQ(detail::format_number_list({7}), "[7]");
    EXPECT_EQ(detail::format_number_list({0, 1, 2}), "[0, 1, 2]");
}

} // namespace
