/*
 * Keeps the simulation's lasting state as plain files in one folder: "key=value" text for the
 * knobs and for each device's state, a raw 1 MiB image for each device's flash, and append-only
 * logs of runs and events. Readers fall back to the struct defaults for a missing file or key, so
 * an empty folder reads as one chip idle in DFU mode with its pointer at the flash base. Flash
 * files are created erased on first read. State files are replaced by rename and log lines go out
 * in one write each, so several processes can share the folder.
 */
#include "dfuse_sim_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dfuse_sim {

namespace {

// An empty value means no offset. Otherwise base 0 lets std::stoul take the "0x..." form that
// hex() writes, plain decimal, or octal with a leading 0. Text that is not a number throws
// std::invalid_argument.
std::optional<std::uint32_t> parse_offset(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0));
}

std::string hex(std::uint32_t value)
{
    char buf[16];
    // "%08X" pads to eight uppercase digits, so FLASH_BASE comes out as 0x08000000. The longest
    // result is ten characters plus the terminator, which fits in the buffer.
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

const char *mode_name(Mode mode)
{
    switch (mode) {
    case Mode::dfu: return "dfu";
    case Mode::app: return "app";
    case Mode::unplugged: return "unplugged";
    }
    // Reached only for a value outside the enum; it writes the same mode that read_state assumes
    // for text it does not know.
    return "dfu";
}

// Calls `take(key, value)` for each "key=value" line of the file; a missing file has none.
template <typename Take>
void read_key_values(const std::string &path, Take take)
{
    // A missing file leaves the stream failed, so the loop never runs and take is never called.
    // The split is at the first '=', so a value may itself contain '='. Nothing is trimmed, so
    // "devices = 2" yields the key "devices " and matches no knob.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            take(line.substr(0, eq), line.substr(eq + 1));
    }
}

} // namespace

std::vector<std::uint32_t> sector_sizes()
{
    // 4 x 16 + 64 + 7 x 128 = 1024 KiB, which equals FLASH_SIZE, so the sectors tile the whole
    // flash.
    std::vector<std::uint32_t> sizes(4, 16 * 1024);
    sizes.push_back(64 * 1024);
    sizes.insert(sizes.end(), 7, 128 * 1024);
    return sizes;
}

SimDir::SimDir(std::string path) : path_(std::move(path)) {}

SimConfig SimDir::read_config() const
{
    SimConfig config;
    // Unknown keys are ignored. A flag is true only for exactly "1". std::stoi throws on a
    // non-numeric count or timeout.
    read_key_values(path_ + "/config", [&](const std::string &key, const std::string &value) {
        if (key == "devices")
            config.devices = std::stoi(value);
        else if (key == "open_refused")
            config.open_refused = value == "1";
        else if (key == "fail_write_at")
            config.fail_write_at = parse_offset(value);
        else if (key == "unplug_at")
            config.unplug_at = parse_offset(value);
        else if (key == "corrupt_at")
            config.corrupt_at = parse_offset(value);
        else if (key == "poll_ms")
            config.poll_ms = std::stoi(value);
        else if (key == "claim_busy")
            config.claim_busy = value == "1";
        else if (key == "mass_erase_poll_ms")
            config.mass_erase_poll_ms = std::stoi(value);
    });
    return config;
}

void SimDir::write_config(const SimConfig &config) const
{
    // The whole file is rewritten. Optional knobs are written only when set, so reading the file
    // back leaves the unset ones empty.
    std::ofstream out(path_ + "/config", std::ios::trunc);
    out << "devices=" << config.devices << "\n"
        << "open_refused=" << (config.open_refused ? 1 : 0) << "\n"
        << "claim_busy=" << (config.claim_busy ? 1 : 0) << "\n"
        << "poll_ms=" << config.poll_ms << "\n";
    if (config.mass_erase_poll_ms)
        out << "mass_erase_poll_ms=" << *config.mass_erase_poll_ms << "\n";
    if (config.fail_write_at)
        out << "fail_write_at=" << hex(*config.fail_write_at) << "\n";
    if (config.unplug_at)
        out << "unplug_at=" << hex(*config.unplug_at) << "\n";
    if (config.corrupt_at)
        out << "corrupt_at=" << hex(*config.corrupt_at) << "\n";
}

DeviceState SimDir::read_state(int device) const
{
    DeviceState state;
    // Any mode text other than "app" or "unplugged" reads as dfu. The address is parsed with base
    // 0, so the hex form that write_state produces reads back unchanged.
    read_key_values(path_ + "/state" + std::to_string(device), [&](const std::string &key, const std::string &value) {
        if (key == "mode")
            state.mode = value == "app" ? Mode::app : value == "unplugged" ? Mode::unplugged : Mode::dfu;
        else if (key == "dfu_state")
            state.dfu_state = std::stoi(value);
        else if (key == "address")
            state.address = static_cast<std::uint32_t>(std::stoul(value, nullptr, 0));
    });
    return state;
}

void SimDir::write_state(int device, const DeviceState &state) const
{
    // Written beside and renamed: a run or a test reading the state meanwhile (a listing beside the bench's
    // checks) sees the old state or the new one, never an empty file that would read as the defaults.
    const std::string path = path_ + "/state" + std::to_string(device);
    // The process id in the temporary name keeps two runs that save the same device from writing
    // into one scratch file.
    const std::string written = path + ".new" + std::to_string(::getpid());
    {
        std::ofstream out(written, std::ios::trunc);
        out << "mode=" << mode_name(state.mode) << "\n"
            << "dfu_state=" << state.dfu_state << "\n"
            << "address=" << hex(state.address) << "\n";
    }
    // rename within one folder replaces the target in a single step on POSIX, which gives readers
    // the old-or-new guarantee.
    if (std::rename(written.c_str(), path.c_str()) != 0)
        throw std::runtime_error("dfuse_sim: cannot write " + path);
}

std::string SimDir::serial(int device)
{
    // An F405 names itself by its 96-bit unique ID, folded into 12 hex digits.
    char buf[16];
    // The device index is added to a fixed base in the last four hex digits, so every device gets
    // a different serial.
    std::snprintf(buf, sizeof buf, "3276386D%04X", 0x3235 + device);
    return buf;
}

std::string SimDir::flash_path(int device) const
{
    return path_ + "/flash" + std::to_string(device) + ".bin";
}

void SimDir::ensure_flash(int device) const
{
    const std::string path = flash_path(device);
    // An existing file is kept as it is; its size is not checked here.
    if (::access(path.c_str(), F_OK) == 0)
        return;
    write_flash(device, std::vector<std::uint8_t>(FLASH_SIZE, 0xFF));
}

std::vector<std::uint8_t> SimDir::read_flash(int device) const
{
    ensure_flash(device);
    std::ifstream in(flash_path(device), std::ios::binary);
    // The vector starts zero-filled, so a file shorter than FLASH_SIZE leaves its tail as 0x00
    // bytes, not 0xFF.
    std::vector<std::uint8_t> content(FLASH_SIZE);
    in.read(reinterpret_cast<char *>(content.data()), FLASH_SIZE);
    return content;
}

void SimDir::write_flash(int device, const std::vector<std::uint8_t> &content) const
{
    // Requiring the exact size keeps every flash offset inside the file that read_flash later
    // reads back.
    if (content.size() != FLASH_SIZE)
        throw std::invalid_argument("flash image must be exactly 1 MiB");
    std::ofstream out(flash_path(device), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
}

namespace {

// One line appended in one write: several dfu-util runs may append at once.
void append_line(const std::string &path, const std::string &line)
{
    // O_APPEND puts each write at the current end of the file, even with other writers. If the
    // file cannot be opened, the line is dropped without a report.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

} // namespace

void SimDir::append_run(long pid) const
{
    append_line(path_ + "/runs.log", std::to_string(pid) + "\n");
}

std::vector<long> SimDir::runs() const
{
    std::vector<long> pids;
    std::ifstream in(path_ + "/runs.log");
    // Reads whitespace-separated numbers and stops at the first token that is not a number.
    for (long pid = 0; in >> pid;)
        pids.push_back(pid);
    return pids;
}

void SimDir::append_event(int device, const std::string &event) const
{
    append_line(path_ + "/events.log", "dev" + std::to_string(device) + " " + event + "\n");
}

std::vector<std::string> SimDir::events() const
{
    std::vector<std::string> lines;
    std::ifstream in(path_ + "/events.log");
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void SimDir::clear_events() const
{
    // Removing a missing file fails quietly. The next append_event creates the file again.
    std::remove((path_ + "/events.log").c_str());
}

} // namespace dfuse_sim
