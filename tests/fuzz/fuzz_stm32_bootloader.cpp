// Every command of the bootloader client against a peer that answers whatever the input says.
//
// Input: operation, flags, address, a size, a number list, then the peer's answers (see PeerLink).
// Properties: an operation ends with a BootloaderError, a failure of the port itself, or — for
// arguments the client must refuse — std::invalid_argument before anything is sent; never in anything
// else, a hang or a crash. A refusal names only the operation's own command. The read timeout is the
// one it started with, whatever happened. What a command returns is exactly the bytes the chip sent
// for it: Read Memory gives `length` bytes, never more, even from a driver that hands over too many.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>

#include "flasher_core/stm32_bootloader.h"
#include "fuzz_serial_peer.h"

namespace {

using namespace flasher_core::stm32_bootloader;
using flasher_core::serial_link::SerialLinkError;
using tovan::fuzz::ByteReader;
using tovan::fuzz::PeerLink;
using tovan::fuzz::VirtualTime;

enum class Op {
    init_sequence,
    init_sequence_manual,
    get,
    get_id,
    go,
    extended_erase_mass,
    extended_erase_sectors,
    erase_mass_legacy,
    erase_pages_legacy,
    write_memory_block,
    read_memory_block,
    get_checksum,
    count
};

struct Request {
    Op op;
    bool greedy_driver;
    std::uint32_t address;
    int size;                // 0..259: block sizes both valid and not
    std::vector<int> numbers; // sector or page numbers, some negative or too large
};

Request parse_request(ByteReader &in)
{
    Request r;
    r.op = static_cast<Op>(in.byte() % static_cast<int>(Op::count));
    const std::uint8_t flags = in.byte();
    r.greedy_driver = flags & 0x01;
    r.address = in.u32();
    r.size = in.u16() % 260;
    const int count = in.byte() % 20;
    for (int i = 0; i < count; ++i) {
        const int v = in.u16();
        r.numbers.push_back(v >= 0xFFF8 ? v - 0x10000 : v);
    }
    return r;
}

// The command code whose refusal the operation may report.
std::optional<std::uint8_t> own_command(Op op)
{
    switch (op) {
    case Op::get: return CMD_GET;
    case Op::get_id: return CMD_GET_ID;
    case Op::go: return CMD_GO;
    case Op::extended_erase_mass:
    case Op::extended_erase_sectors: return CMD_EXTENDED_ERASE;
    case Op::erase_mass_legacy:
    case Op::erase_pages_legacy: return CMD_ERASE;
    case Op::write_memory_block: return CMD_WRITE_MEMORY;
    case Op::read_memory_block: return CMD_READ_MEMORY;
    case Op::get_checksum: return CMD_GET_CHECKSUM;
    default: return std::nullopt;
    }
}

// Whether the client must refuse the arguments themselves.
bool invalid_arguments(const Request &r)
{
    const auto any = [&](auto pred) { return std::any_of(r.numbers.begin(), r.numbers.end(), pred); };
    switch (r.op) {
    case Op::extended_erase_sectors:
        return r.numbers.empty() || any([](int n) { return n < 0 || n > 0xFFFF; });
    case Op::erase_pages_legacy:
        return r.numbers.empty() || any([](int n) { return n < 0; });
    case Op::write_memory_block:
    case Op::read_memory_block:
        return r.size == 0 || r.size > 256;
    case Op::get_checksum:
        return r.size == 0 || r.size % 4 != 0 || r.address % 4 != 0;
    default:
        return false;
    }
}

// Page numbers the older Erase cannot carry: refused before anything is sent.
bool beyond_legacy_pages(const Request &r)
{
    return r.op == Op::erase_pages_legacy
           && std::any_of(r.numbers.begin(), r.numbers.end(), [](int n) { return n > 255; });
}

Bytes block_data(const Request &r)
{
    Bytes data(static_cast<std::size_t>(r.size));
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31 + r.address);
    return data;
}

// The one place that calls into the client.
void run(Stm32Bootloader &client, const Request &r, PeerLink &link)
{
    switch (r.op) {
    case Op::init_sequence: client.init_sequence(1 + r.size % 3); break;
    case Op::init_sequence_manual: client.init_sequence_manual(1.0 + r.size % 8, 0.3); break;
    case Op::get: {
        const DeviceInfo info = client.get();
        // ACK, count N, version and N command codes, ACK.
        const Bytes all = link.received();
        FUZZ_CHECK(all.size() == info.supported_commands.size() + 4 && all[1] == info.supported_commands.size(),
                   "Get's list is as long as the count byte says");
        FUZZ_CHECK(all[2] == info.bootloader_version, "Get returns the version the chip sent");
        FUZZ_CHECK(Bytes(all.begin() + 3, all.end() - 1) == info.supported_commands,
                   "Get returns the command list the chip sent");
        break;
    }
    case Op::get_id: {
        const std::uint32_t id = client.get_id();
        // ACK, count N, N + 1 ID bytes, ACK: the ID is the first two.
        const Bytes all = link.received();
        FUZZ_CHECK(all.size() >= 5 && all.size() == all[1] + 4u, "Get ID reads as many bytes as its count says");
        FUZZ_CHECK(id == ((static_cast<std::uint32_t>(all[2]) << 8) | all[3]),
                   "Get ID returns the first two ID bytes the chip sent");
        break;
    }
    case Op::go: client.go(r.address); break;
    case Op::extended_erase_mass: client.extended_erase_mass(); break;
    case Op::extended_erase_sectors: client.extended_erase_sectors(r.numbers); break;
    case Op::erase_mass_legacy: client.erase_mass_legacy(); break;
    case Op::erase_pages_legacy: client.erase_pages_legacy(r.numbers); break;
    case Op::write_memory_block: client.write_memory_block(r.address, block_data(r)); break;
    case Op::read_memory_block: {
        const Bytes data = client.read_memory_block(r.address, r.size);
        FUZZ_CHECK(data.size() == static_cast<std::size_t>(r.size), "Read Memory returns exactly what was asked");
        // Three ACKs (command, address, count), then the data.
        const Bytes all = link.received();
        FUZZ_CHECK(all.size() == 3u + data.size() && Bytes(all.begin() + 3, all.end()) == data,
                   "Read Memory returns the bytes the chip sent after its ACKs");
        break;
    }
    case Op::get_checksum: {
        const std::uint32_t crc = client.get_checksum(r.address, static_cast<std::uint32_t>(r.size));
        // Six ACKs (command, address, size, polynomial, initial value, the computed CRC), the CRC and its XOR.
        const Bytes all = link.received();
        FUZZ_CHECK(all.size() == 11u && crc == ((std::uint32_t{all[6]} << 24) | (std::uint32_t{all[7]} << 16)
                                                | (std::uint32_t{all[8]} << 8) | all[9]),
                   "Get Checksum returns the CRC the chip sent after its ACKs");
        // The frames after the command: address, size in words, polynomial, initial value.
        std::vector<Bytes> frames;
        for (const auto &e : link.transcript())
            if (e.from_host)
                frames.push_back(e.bytes);
        const auto word = [](std::uint32_t w) {
            Bytes f = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                       static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
            f.push_back(static_cast<std::uint8_t>(f[0] ^ f[1] ^ f[2] ^ f[3]));
            return f;
        };
        FUZZ_CHECK(frames.size() == 5u && frames[1] == word(r.address)
                       && frames[2] == word(static_cast<std::uint32_t>(r.size) / 4) && frames[3] == word(CRC_POLYNOMIAL)
                       && frames[4] == word(CRC_INITIAL_VALUE),
                   "Get Checksum sends the address, the size in words, the polynomial and the initial value");
        break;
    }
    case Op::count: break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ByteReader in(data, size);
    const Request request = parse_request(in);
    VirtualTime time;
    PeerLink link(in, time, request.greedy_driver);
    Stm32Bootloader client(link);
    client.set_clock([&] { return time.seconds; }, [&](double s) {
        FUZZ_CHECK(s >= 0.0, "no negative pause");
        time.seconds += s;
    });
    const auto timeout_before = link.timeout();
    const bool invalid = invalid_arguments(request);
    const bool too_many_pages = !invalid && beyond_legacy_pages(request);

    try {
        run(client, request, link);
        FUZZ_CHECK(!invalid && !too_many_pages, "invalid arguments are refused");
    } catch (const BootloaderCommandRefused &refusal) {
        FUZZ_CHECK(!invalid && !too_many_pages, "arguments are checked before anything is sent");
        if (refusal.command)
            FUZZ_CHECK(refusal.command == own_command(request.op), "a refusal names the operation's own command");
    } catch (const BootloaderError &) {
        FUZZ_CHECK(!invalid, "invalid arguments are refused as such");
        if (too_many_pages)
            FUZZ_CHECK(link.writes() == 0, "pages the older Erase cannot carry are refused before anything is sent");
    } catch (const SerialLinkError &) {
        FUZZ_CHECK(!invalid && !too_many_pages, "arguments are checked before anything is sent");
        FUZZ_CHECK(link.failed(), "a port failure reaches the caller only when the port failed");
    } catch (const std::invalid_argument &) {
        FUZZ_CHECK(invalid, "std::invalid_argument only for invalid arguments");
        FUZZ_CHECK(link.writes() == 0, "invalid arguments are refused before anything is sent");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", typeid(e).name(), e.what());
        FUZZ_CHECK(false, "only the documented failures leave the client");
    }

    if (!link.failed())
        FUZZ_CHECK(link.timeout() == timeout_before, "the read timeout is put back whatever happened");
    // Bounded: the longest is an erase (a command ACK, then up to 30 s for the erase ACK) or the manual
    // window (at most 8 s here, plus one attempt with its Get check).
    FUZZ_CHECK(time.seconds < 60.0, "an operation ends within its timeouts");
    return 0;
}
