// Whole flash and erase jobs against a chip whose every answer comes from the input. The bridge, when
// the system has one, is the healthy simulated MCP2221; the time is virtual.
//
// Input: job flags (system, flash or erase, verify), firmware size and pattern seed, then the peer's
// answers (see PeerLink).
// Properties: a job ends in success, a FlashError, or a failure of the port itself; never anything
// else, a hang or a crash. The port is closed and RESET released on every path. A flash reports success
// only if an erase was acknowledged first and every block that is not all erased value was written at its
// address, with its padded data, and acknowledged; "verified" only if every block was read back equal or
// lies in a range whose Get Checksum answer is the image's CRC. An erase reports success
// only after a mass erase was acknowledged, and leaves the chip in its bootloader (no Go).
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <exception>
#include <optional>
#include <typeinfo>

#include "flasher_core/config.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/serial_link.h"
#include "fuzz_serial_peer.h"
#include "sim/mcp2221_sim.h"

namespace {

namespace fw = flasher_core::flash_worker;
namespace sys = flasher_core::systems;
namespace bl = flasher_core::stm32_bootloader;
using flasher_core::config::FLASH_START_ADDRESS;
using flasher_core::serial_link::SerialLink;
using flasher_core::serial_link::SerialLinkError;
using tovan::fuzz::ByteReader;
using tovan::fuzz::Bytes;
using tovan::fuzz::PeerLink;
using tovan::fuzz::VirtualTime;

constexpr std::size_t MAX_FIRMWARE = 1536; // six blocks

struct Job {
    const sys::SystemProfile *profile;
    bool erase_only;
    bool verify;
    Bytes firmware;
};

Job parse_job(ByteReader &in)
{
    static const char *const systems[] = {"uart_generic", "velmont", "tarsel", "solvane"};
    const std::uint8_t flags = in.byte();
    Job job{&sys::get(systems[flags & 3]), (flags & 4) != 0, (flags & 8) != 0, {}};
    job.firmware.resize(1 + in.u16() % MAX_FIRMWARE);
    std::uint32_t x = in.byte();
    for (auto &b : job.firmware) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return job;
}

// The session opens its port through the serial factory and closes and drops it at the end; the peer
// link outlives it here so that its transcript can be checked.
class BorrowedLink final : public SerialLink {
public:
    explicit BorrowedLink(PeerLink &link) : link_(link) {}
    void write(const Bytes &data) override { link_.write(data); }
    Bytes read(std::size_t n) override { return link_.read(n); }
    void discard_input() override { link_.discard_input(); }
    Milliseconds timeout() const override { return link_.timeout(); }
    void set_timeout(Milliseconds t) override { link_.set_timeout(t); }
    void close() override { link_.close(); }
    bool is_open() const override { return link_.is_open(); }

private:
    PeerLink &link_;
};

// One host write and the bytes the client received after it, before its next write.
struct Exchange {
    Bytes sent;
    Bytes received;
    bool acked() const { return !received.empty() && received[0] == bl::ACK; }
};

std::vector<Exchange> exchanges(const PeerLink &link)
{
    std::vector<Exchange> out;
    for (const auto &event : link.transcript()) {
        if (event.from_host)
            out.push_back({event.bytes, {}});
        else if (!out.empty())
            out.back().received.insert(out.back().received.end(), event.bytes.begin(), event.bytes.end());
    }
    return out;
}

bool is_command(const Exchange &e, std::uint8_t code)
{
    return e.sent == Bytes{code, static_cast<std::uint8_t>(code ^ 0xFF)};
}

struct Observed {
    std::ptrdiff_t first_erase_acked = -1;  // exchange index of the first acknowledged erase request
    std::ptrdiff_t first_write = -1;        // exchange index of the first Write Memory command
    bool mass_erase_acked = false;
    bool go_sent = false;
    std::vector<std::pair<std::uint32_t, Bytes>> written;  // acknowledged Write Memory data, by address
    std::vector<std::pair<std::uint32_t, Bytes>> read_back; // Read Memory answers, by address
    struct Checksum {
        std::uint32_t address, length, crc;
    };
    std::vector<Checksum> checksums; // Get Checksum answers
};

std::uint32_t address_of(const Bytes &frame)
{
    return (static_cast<std::uint32_t>(frame[0]) << 24) | (static_cast<std::uint32_t>(frame[1]) << 16)
           | (static_cast<std::uint32_t>(frame[2]) << 8) | frame[3];
}

Observed observe(const PeerLink &link)
{
    Observed o;
    const auto ex = exchanges(link);
    for (std::size_t i = 0; i < ex.size(); ++i) {
        const bool has_next = i + 1 < ex.size();
        if (is_command(ex[i], bl::CMD_GO))
            o.go_sent = true;
        if ((is_command(ex[i], bl::CMD_EXTENDED_ERASE) || is_command(ex[i], bl::CMD_ERASE)) && ex[i].acked()
            && has_next && ex[i + 1].acked()) {
            if (o.first_erase_acked < 0)
                o.first_erase_acked = static_cast<std::ptrdiff_t>(i + 1);
            if (ex[i + 1].sent == Bytes{0xFF, 0xFF, 0x00} || ex[i + 1].sent == Bytes{0xFF, 0x00})
                o.mass_erase_acked = true;
        }
        if (is_command(ex[i], bl::CMD_WRITE_MEMORY)) {
            if (o.first_write < 0)
                o.first_write = static_cast<std::ptrdiff_t>(i);
            if (i + 2 < ex.size() && ex[i].acked() && ex[i + 1].acked() && ex[i + 2].acked()
                && ex[i + 1].sent.size() == 5 && ex[i + 2].sent.size() >= 3) {
                const Bytes &frame = ex[i + 2].sent;
                o.written.emplace_back(address_of(ex[i + 1].sent), Bytes(frame.begin() + 1, frame.end() - 1));
            }
        }
        if (is_command(ex[i], bl::CMD_READ_MEMORY) && i + 2 < ex.size() && ex[i + 1].sent.size() == 5
            && ex[i + 2].acked())
            o.read_back.emplace_back(address_of(ex[i + 1].sent),
                                     Bytes(ex[i + 2].received.begin() + 1, ex[i + 2].received.end()));
        // Get Checksum: command, address, size in words, polynomial, then the initial value answered by ACK,
        // ACK, four CRC bytes and their XOR. Only a CRC of the default definition proves the image's bytes.
        if (is_command(ex[i], bl::CMD_GET_CHECKSUM) && i + 4 < ex.size()
            && std::all_of(ex.begin() + static_cast<std::ptrdiff_t>(i + 1), ex.begin() + static_cast<std::ptrdiff_t>(i + 5),
                           [](const Exchange &e) { return e.sent.size() == 5; })
            && address_of(ex[i + 3].sent) == bl::CRC_POLYNOMIAL && address_of(ex[i + 4].sent) == bl::CRC_INITIAL_VALUE
            && ex[i + 4].received.size() >= 7 && ex[i + 4].received[1] == bl::ACK && ex[i + 4].acked()) {
            const Bytes &r = ex[i + 4].received;
            o.checksums.push_back({address_of(ex[i + 1].sent), address_of(ex[i + 2].sent) * 4,
                                   (std::uint32_t{r[2]} << 24) | (std::uint32_t{r[3]} << 16)
                                       | (std::uint32_t{r[4]} << 8) | r[5]});
        }
    }
    return o;
}

bool contains(const std::vector<std::pair<std::uint32_t, Bytes>> &list, std::uint32_t address, const Bytes &data)
{
    return std::find(list.begin(), list.end(), std::make_pair(address, data)) != list.end();
}

struct Harness {
    QTemporaryDir dir;
    QString firmware_path;
    PeerLink *current = nullptr;
    int opens = 0;

    Harness()
    {
        FUZZ_CHECK(dir.isValid(), "a temporary folder for the firmware file");
        firmware_path = dir.filePath("firmware.bin");
    }
};

// The one place that calls into the flash jobs.
std::optional<fw::FlashResult> run(const Job &job, const std::string &port, const fw::SessionEnvironment &env,
                                   const QString &firmware_path)
{
    const fw::UnitAccess unit{port, *job.profile, nullptr, std::nullopt, nullptr, env};
    if (job.erase_only) {
        fw::erase_only(fw::EraseRequest{unit});
        return std::nullopt;
    }
    fw::FlashRequest request{firmware_path, unit, job.verify, flasher_core::firmware_image::ImageCheck::accept_any};
    return fw::flash_firmware(request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Harness harness;
    ByteReader in(data, size);
    const Job job = parse_job(in);
    {
        QFile file(harness.firmware_path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "the firmware file can be written");
        file.write(reinterpret_cast<const char *>(job.firmware.data()), static_cast<qint64>(job.firmware.size()));
    }

    VirtualTime time;
    PeerLink link(in, time);
    harness.current = &link;
    harness.opens = 0;

    auto bridge = std::make_shared<tovan::sim::Mcp2221Sim>();
    auto backend = std::make_shared<tovan::sim::SimHidBackend>();
    backend->add(bridge);
    using PlatformClock = flasher_core::Platform::Clock;
    fw::SessionEnvironment env;
    env.manual_boot_timeout_s = 1.0;
    env.platform.open_serial_link = [&](const std::string &) -> std::unique_ptr<flasher_core::serial_link::SerialLink> {
        ++harness.opens;
        return std::make_unique<BorrowedLink>(*harness.current);
    };
    env.platform.hid = backend;
    env.platform.now = [&] {
        return PlatformClock::time_point(
            std::chrono::duration_cast<PlatformClock::duration>(std::chrono::duration<double>(time.seconds)));
    };
    env.platform.sleep = [&](PlatformClock::duration d) { time.seconds += std::chrono::duration<double>(d).count(); };

    std::optional<fw::FlashResult> result;
    bool succeeded = false;
    try {
        result = run(job, "COM7", env, harness.firmware_path);
        succeeded = true;
    } catch (const fw::FlashError &) {
    } catch (const SerialLinkError &) {
        FUZZ_CHECK(link.failed(), "a port failure reaches the caller only when the port failed");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", typeid(e).name(), e.what());
        FUZZ_CHECK(false, "a job ends in success, a FlashError or a port failure");
    }

    FUZZ_CHECK(harness.opens == 1, "the port is opened once");
    FUZZ_CHECK(!link.is_open(), "the port is closed on every path");
    FUZZ_CHECK(bridge->open_handle_count() == 0, "the temporary bridge is released");
    if (job.profile->reset_pin)
        FUZZ_CHECK(bridge->pin_level(*job.profile->reset_pin) == flasher_core::config::RESET_INACTIVE_LEVEL,
                   "RESET is never left active");
    FUZZ_CHECK(time.seconds < 400.0, "a job ends within its timeouts");

    if (!succeeded)
        return 0;
    const Observed seen = observe(link);
    if (job.erase_only) {
        FUZZ_CHECK(seen.mass_erase_acked, "an erase succeeds only once a mass erase was acknowledged");
        FUZZ_CHECK(!seen.go_sent, "an erase leaves the chip in its bootloader");
        return 0;
    }
    FUZZ_CHECK(result->bytes_written == job.firmware.size(), "a flash writes the whole firmware");
    FUZZ_CHECK(seen.first_erase_acked >= 0 && (seen.first_write < 0 || seen.first_erase_acked < seen.first_write),
               "a flash writes only after an acknowledged erase");
    const Bytes image = fw::detail::pad_to_multiple_of_4(job.firmware);
    for (const auto &block : fw::detail::chunk_firmware(image, job.firmware.size())) {
        const std::uint32_t address = FLASH_START_ADDRESS + block.offset;
        if (!fw::detail::is_erased(block.filled))
            FUZZ_CHECK(contains(seen.written, address, Bytes(block.filled.begin(), block.filled.end())),
                       "every block was written and acknowledged");
        if (result->verified) {
            const auto it = std::find_if(seen.read_back.begin(), seen.read_back.end(),
                                         [&](const auto &r) { return r.first == address; });
            const bool read_back_equal = it != seen.read_back.end() && it->second.size() >= block.raw.size()
                                         && std::equal(block.raw.begin(), block.raw.end(), it->second.begin());
            const bool crc_equal = std::any_of(seen.checksums.begin(), seen.checksums.end(), [&](const auto &c) {
                const std::uint64_t from = c.address - std::uint64_t{FLASH_START_ADDRESS};
                return c.address <= address && address + block.filled.size() <= std::uint64_t{c.address} + c.length
                       && from + c.length <= image.size()
                       && c.crc == bl::stm32_crc(std::span<const std::uint8_t>(image.data() + from, c.length));
            });
            FUZZ_CHECK(read_back_equal || crc_equal,
                       "\"verified\" only when every block read back equal or matched the chip's CRC");
        }
    }
    FUZZ_CHECK(result->verified == job.verify, "a success is verified exactly when verification was asked");
    return 0;
}
