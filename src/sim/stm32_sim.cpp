/*
 * Simulates an STM32 system-memory bootloader on a USART line, in simulated time. host_write
 * queues bytes with arrival times derived from the baud rate. advance_to then feeds them, together
 * with scheduled actions, in time order to process_byte. process_byte is a state machine: expect
 * sets the next step and its byte count, and handle_step dispatches once that many bytes are in.
 * Answers go through reply, which stamps each byte with a ready time, and the host drains them
 * with take_output once their time has come. Chip models supply the flash geometry, the RAM layout
 * and the programming and erase times.
 */
#include "sim/stm32_sim.h"

#include <algorithm>
#include <limits>

namespace tovan::sim {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t ACK = 0x79;
constexpr std::uint8_t NACK = 0x1F;
constexpr std::uint8_t SYNC = 0x7F;

constexpr std::uint8_t CMD_GET = 0x00;
constexpr std::uint8_t CMD_GET_VERSION = 0x01; // version and two option bytes
constexpr std::uint8_t CMD_GET_ID = 0x02;
constexpr std::uint8_t CMD_READ_MEMORY = 0x11;
constexpr std::uint8_t CMD_GO = 0x21;
constexpr std::uint8_t CMD_WRITE_MEMORY = 0x31;
constexpr std::uint8_t CMD_ERASE = 0x43;
constexpr std::uint8_t CMD_EXTENDED_ERASE = 0x44;
constexpr std::uint8_t CMD_GET_CHECKSUM = 0xA1;
constexpr std::uint8_t CMD_READOUT_PROTECT = 0x82;
constexpr std::uint8_t CMD_READOUT_UNPROTECT = 0x92;

// Extended Erase counts from 0xFFF0 up are special requests, answered with one checksum byte.
constexpr std::size_t EXT_ERASE_SPECIAL = 0xFFF0;
constexpr std::size_t EXT_ERASE_MASS = 0xFFFF;

constexpr SimTime NEVER = SimTime::max();

// XOR of bytes in [from, to), with `to` clamped to the buffer's end; the default range covers the
// whole buffer, and an empty range gives 0.
std::uint8_t xor_of(const Bytes &bytes, std::size_t from = 0, std::size_t to = std::numeric_limits<std::size_t>::max())
{
    std::uint8_t sum = 0;
    to = std::min(to, bytes.size());
    for (std::size_t i = from; i < to; ++i)
        sum ^= bytes[i];
    return sum;
}

// Reads the first four bytes, most significant first, so the caller must pass at least four; e.g.
// {0x20, 0x00, 0x10, 0x00} gives 0x20001000.
std::uint32_t be32(const Bytes &bytes)
{
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16)
           | (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

bool within(std::uint32_t address, std::size_t length, std::uint32_t base, std::size_t size)
{
    if (address < base)
        return false;
    // The offset is widened to 64 bits, so offset + length cannot wrap. E.g. base 0x20000000, size
    // 0x5000, address 0x20004FFC: length 4 gives 0x5000 <= size and is accepted, while length 5 is
    // rejected.
    const std::uint64_t offset = address - base;
    return offset + length <= size;
}

} // namespace

// --- chip models ---------------------------------------------------------------------------------------

std::uint32_t Stm32ChipModel::flash_size() const
{
    // The flash size is the sum of the erase units; e.g. f405: 4 x 16 KB + 64 KB + 7 x 128 KB =
    // 1024 KB.
    std::uint32_t total = 0;
    for (const auto size : erase_units)
        total += size;
    return total;
}

bool Stm32ChipModel::has_command(std::uint8_t code) const
{
    return std::find(commands.begin(), commands.end(), code) != commands.end();
}

std::uint32_t Stm32ChipModel::unit_offset(std::size_t index) const
{
    // Start of unit `index` as a byte offset from the flash start, the sum of all earlier units;
    // e.g. f405 unit 5 starts at 4 x 16 KB + 64 KB = 128 KB. An index past the last unit gives the
    // whole flash size.
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < index && i < erase_units.size(); ++i)
        offset += erase_units[i];
    return offset;
}

Stm32ChipModel Stm32ChipModel::f405()
{
    Stm32ChipModel m;
    m.name = "STM32F405";
    m.product_id = 0x413;
    m.bootloader_version = 0x31;
    m.commands = {CMD_GET, CMD_GET_VERSION, CMD_GET_ID, CMD_READ_MEMORY, CMD_GO, CMD_WRITE_MEMORY,
                  CMD_EXTENDED_ERASE, CMD_READOUT_PROTECT, CMD_READOUT_UNPROTECT};
    m.erase_units = {16 * 1024, 16 * 1024, 16 * 1024, 16 * 1024, 64 * 1024};
    for (int i = 0; i < 7; ++i)
        m.erase_units.push_back(128 * 1024);
    m.ram_base = 0x20000000;
    m.ram_size = 128 * 1024;
    m.bootloader_ram_size = 0x3000;
    // STM32F405 datasheet, flash programming at 32-bit parallelism (2.7-3.6 V), typical values.
    m.program_time_per_unit = 16us;
    m.program_unit_bytes = 4;
    m.erase_time_by_unit_size = {{16 * 1024, 250ms}, {64 * 1024, 550ms}, {128 * 1024, 1000ms}};
    m.mass_erase_time = 8s;
    return m;
}

Stm32ChipModel Stm32ChipModel::f103_medium_density()
{
    Stm32ChipModel m;
    m.name = "STM32F103 (medium density)";
    m.product_id = 0x410;
    m.bootloader_version = 0x22;
    m.commands = {CMD_GET, CMD_GET_VERSION, CMD_GET_ID, CMD_READ_MEMORY, CMD_GO, CMD_WRITE_MEMORY,
                  CMD_ERASE, CMD_READOUT_PROTECT, CMD_READOUT_UNPROTECT};
    // 128 pages of 1 KB: 128 KB of flash.
    m.erase_units.assign(128, 1024);
    m.ram_base = 0x20000000;
    m.ram_size = 20 * 1024;
    m.bootloader_ram_size = 0x200;
    // STM32F103x8/B datasheet: half-word programming 52.5 us typical; page and mass erase 20 to 40 ms
    // (no typical value given: the middle is taken).
    m.program_time_per_unit = 52500ns;
    m.program_unit_bytes = 2;
    m.erase_time_by_unit_size = {{1024, 30ms}};
    m.mass_erase_time = 30ms;
    return m;
}

Stm32ChipModel Stm32ChipModel::h743()
{
    Stm32ChipModel m;
    m.name = "STM32H743";
    m.product_id = 0x450;
    m.bootloader_version = 0x31;
    m.commands = {CMD_GET,          CMD_GET_VERSION,    CMD_GET_ID,          CMD_READ_MEMORY,      CMD_GO,
                  CMD_WRITE_MEMORY, CMD_EXTENDED_ERASE, CMD_READOUT_PROTECT, CMD_READOUT_UNPROTECT};
    // Sixteen 128 KB sectors: 2 MB of flash.
    m.erase_units.assign(16, 128 * 1024);
    m.ram_base = 0x20000000;
    m.ram_size = 128 * 1024;
    m.bootloader_ram_size = 0x4000;
    m.program_time_per_unit = 16us;
    m.program_unit_bytes = 32;
    m.erase_time_by_unit_size = {{128 * 1024, 1000ms}};
    m.mass_erase_time = 8s;
    return m;
}

Stm32ChipModel Stm32ChipModel::g474()
{
    Stm32ChipModel m;
    m.name = "STM32G474";
    m.product_id = 0x469;
    m.bootloader_version = 0x33;
    m.commands = {CMD_GET,          CMD_GET_VERSION,    CMD_GET_ID,          CMD_READ_MEMORY,       CMD_GO,
                  CMD_WRITE_MEMORY, CMD_EXTENDED_ERASE, CMD_READOUT_PROTECT, CMD_READOUT_UNPROTECT, CMD_GET_CHECKSUM};
    // Dual bank as it leaves the factory: two banks of 128 pages of 2 KB, numbered on from bank 1.
    m.erase_units.assign(256, 2 * 1024);
    m.ram_base = 0x20000000;
    m.ram_size = 96 * 1024; // SRAM1 and SRAM2, contiguous
    m.bootloader_ram_size = 0x4000;
    // STM32G474 datasheet, typical values: 81.7 us per 64-bit double word, 22 ms per page or mass erase.
    m.program_time_per_unit = 81700ns;
    m.program_unit_bytes = 8;
    m.erase_time_by_unit_size = {{2 * 1024, 22ms}};
    m.mass_erase_time = 22ms;
    // The CRC unit reading flash: about four cycles a word on the bootloader's 16 MHz clock.
    m.checksum_time_per_word = 250ns;
    return m;
}

Stm32ChipModel Stm32ChipModel::h723()
{
    Stm32ChipModel m;
    m.name = "STM32H723";
    m.product_id = 0x483;
    // ID, 1 MB of flash and bootloader V9.3 (ID 0x93) as ST's programmer reports them for this part. That its
    // USART bootloader speaks protocol 3.3, and so lists Get Checksum, is assumed: AN2606's table of protocol
    // versions per part could not be checked.
    m.bootloader_version = 0x33;
    m.commands = {CMD_GET,          CMD_GET_VERSION,    CMD_GET_ID,          CMD_READ_MEMORY,       CMD_GO,
                  CMD_WRITE_MEMORY, CMD_EXTENDED_ERASE, CMD_READOUT_PROTECT, CMD_READOUT_UNPROTECT, CMD_GET_CHECKSUM};
    // One bank of eight 128 KB sectors (RM0468).
    m.erase_units.assign(8, 128 * 1024);
    m.ram_base = 0x20000000;
    m.ram_size = 128 * 1024; // DTCM
    m.bootloader_ram_size = 0x4000;
    // The same flash word and sector as the H743: its figures.
    m.program_time_per_unit = 16us;
    m.program_unit_bytes = 32;
    m.erase_time_by_unit_size = {{128 * 1024, 1000ms}};
    m.mass_erase_time = 8s;
    // The CRC unit reading flash: about four cycles a word on the bootloader's 64 MHz clock (62.5 ns).
    m.checksum_time_per_word = 62ns;
    return m;
}

std::optional<Stm32ChipModel> Stm32ChipModel::by_name(const std::string &name)
{
    // Only these exact lower-case short names are recognised; anything else gives nullopt.
    if (name == "h743")
        return h743();
    if (name == "g474")
        return g474();
    if (name == "h723")
        return h723();
    if (name == "f405")
        return f405();
    if (name == "f103")
        return f103_medium_density();
    return std::nullopt;
}

SimTime Stm32Timing::byte_time() const
{
    // Timing off or a non-positive baud rate gives zero, so bytes arrive and leave with no line
    // delay.
    if (!enabled || baud_rate <= 0)
        return SimTime{0};
    // Nanoseconds per byte, truncated; e.g. 10 bits per byte at 115200 baud gives 1e10 / 115200 =
    // 86805 ns.
    return SimTime{static_cast<SimTime::rep>(1e9 * bits_per_byte / baud_rate)};
}

const char *to_string(Stm32SimState state)
{
    switch (state) {
    case Stm32SimState::InReset: return "in-reset";
    case Stm32SimState::Application: return "application";
    case Stm32SimState::AwaitingSync: return "awaiting-sync";
    case Stm32SimState::AwaitingCommand: return "awaiting-command";
    case Stm32SimState::InCommand: return "in-command";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// --- construction and the line -------------------------------------------------------------------------

Stm32Sim::Stm32Sim(Stm32SimOptions options)
    : model_(std::move(options.model)),
      timing_(options.timing),
      faults_(options.faults),
      read_protected_(options.read_protected),
      boot0_(options.boot0_high),
      state_(options.boot0_high ? Stm32SimState::AwaitingSync : Stm32SimState::Application),
      flash_(model_.flash_size(), 0xFF),
      ram_(model_.ram_size, 0x00)
{
}

void Stm32Sim::host_write(SimTime at, const Bytes &data)
{
    std::lock_guard lock(mutex_);
    // Bytes follow each other on the line: the first starts at the latest of the given time, the
    // chip's time and the previous byte's arrival. E.g. byte time 100 us, at = 0, previous arrival
    // 1 ms: three bytes arrive at 1.1, 1.2 and 1.3 ms.
    SimTime arrival = std::max({at, now_, last_rx_arrival_});
    const SimTime byte_time = timing_.byte_time();
    for (const auto byte : data) {
        arrival += byte_time;
        input_.push_back({byte, arrival});
    }
    last_rx_arrival_ = arrival;
}

SimTime Stm32Sim::next_input_time() const
{
    if (input_.empty())
        return NEVER;
    // A byte is not taken before busy_until_, so input arriving while flash is programmed, erased
    // or checksummed waits until that work ends.
    return std::max(input_.front().arrival, busy_until_);
}

void Stm32Sim::advance_to(SimTime t)
{
    std::lock_guard lock(mutex_);
    // Handles events in time order up to t. Actions and bytes may queue new events at or before t,
    // and the loop picks those up as well.
    for (;;) {
        const SimTime input_at = next_input_time();
        const SimTime action_at = scheduled_.empty() ? NEVER : scheduled_.begin()->first;
        if (std::min(input_at, action_at) > t)
            break;
        // On a tie, the scheduled action runs before the input byte.
        if (action_at <= input_at) {
            now_ = std::max(now_, action_at);
            auto action = std::move(scheduled_.begin()->second);
            scheduled_.erase(scheduled_.begin());
            action(*this);
        } else {
            now_ = std::max(now_, input_at);
            const std::uint8_t byte = input_.front().byte;
            input_.pop_front();
            process_byte(byte, now_);
        }
    }
    // Time moves to t even when nothing happened, and never moves backwards.
    now_ = std::max(now_, t);
}

std::optional<SimTime> Stm32Sim::next_event_time() const
{
    std::lock_guard lock(mutex_);
    // Earliest pending change: the next input byte, the next scheduled action, or the first output
    // byte not yet ready. reply gives output bytes non-decreasing ready times, so the first future
    // one is enough. A past time is clamped to now_, and nullopt means nothing is pending.
    SimTime next = std::min(next_input_time(), scheduled_.empty() ? NEVER : scheduled_.begin()->first);
    for (const auto &out : output_) {
        if (out.ready > now_) {
            next = std::min(next, out.ready);
            break;
        }
    }
    if (next == NEVER)
        return std::nullopt;
    return std::max(next, now_);
}

std::size_t Stm32Sim::output_available() const
{
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts from the front and stops at the first byte still in flight.
    for (const auto &out : output_) {
        if (out.ready > now_)
            break;
        ++n;
    }
    return n;
}

Bytes Stm32Sim::take_output(std::size_t max)
{
    std::lock_guard lock(mutex_);
    Bytes bytes;
    // Returns at most `max` bytes that are ready by now_; bytes still on the line stay queued.
    while (bytes.size() < max && !output_.empty() && output_.front().ready <= now_) {
        bytes.push_back(output_.front().byte);
        output_.pop_front();
    }
    return bytes;
}

SimTime Stm32Sim::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

// --- frame assembly ------------------------------------------------------------------------------------

void Stm32Sim::process_byte(std::uint8_t byte, SimTime at)
{
    // Every byte is counted and logged whatever the state. The silence fault triggers on the count
    // alone: once it is exceeded, reply sends nothing more.
    ++rx_count_;
    rx_log_.push_back(byte);
    if (faults_.silent_after_rx_bytes && rx_count_ > *faults_.silent_after_rx_bytes)
        muted_ = true;

    switch (state_) {
    case Stm32SimState::InReset:
    case Stm32SimState::Application:
        return; // nobody listens
    case Stm32SimState::AwaitingSync:
        // The bootloader measures the baud rate on 0x7F; anything else does not start it.
        if (byte == SYNC) {
            ack(at);
            state_ = Stm32SimState::AwaitingCommand;
        }
        return;
    case Stm32SimState::AwaitingCommand:
        handle_command_byte(byte, at);
        return;
    case Stm32SimState::InCommand:
        // The complement byte is judged on its own; every other step collects need_ bytes in
        // frame_ before handle_step runs.
        if (step_ == Step::Complement) {
            handle_complement(byte, at);
            return;
        }
        frame_.push_back(byte);
        if (frame_.size() >= need_)
            handle_step(at);
        return;
    }
}

void Stm32Sim::handle_command_byte(std::uint8_t byte, SimTime at)
{
    // A second SYNC after synchronisation is NACKed, and the chip keeps awaiting a command.
    if (byte == SYNC) {
        nack(at); // already synchronised
        return;
    }
    // Any other byte is taken as a command code; it is judged only once its complement has
    // arrived.
    command_ = byte;
    state_ = Stm32SimState::InCommand;
    expect(Step::Complement, 1);
}

void Stm32Sim::handle_complement(std::uint8_t byte, SimTime at)
{
    // A wrong complement, e.g. 0x11 followed by anything but 0xEE, is NACKed and the chip returns
    // to awaiting a command.
    if (byte != static_cast<std::uint8_t>(command_ ^ 0xFF)) {
        nack(at);
        finish_command();
        return;
    }
    // Under read-out protection nothing may reveal the flash: neither its bytes nor their CRC.
    const bool reveals_flash = command_ == CMD_READ_MEMORY || command_ == CMD_GET_CHECKSUM;
    // A code the model does not list is refused as well. Every command with a correct complement
    // is logged in commands_, refused or not.
    const bool refused = !model_.has_command(command_) || (reveals_flash && read_protected_);
    commands_.push_back({command_, !refused, at});
    if (refused) {
        nack(at);
        finish_command();
        return;
    }
    start_command(at);
}

// Sets the length of the next frame and empties frame_; process_byte calls handle_step once need_
// bytes are in.
void Stm32Sim::expect(Step step, std::size_t bytes)
{
    step_ = step;
    need_ = bytes;
    frame_.clear();
}

void Stm32Sim::finish_command()
{
    step_ = Step::None;
    need_ = 0;
    frame_.clear();
    header_.clear();
    // Only InCommand falls back to AwaitingCommand; any other state that the step set is kept.
    if (state_ == Stm32SimState::InCommand)
        state_ = Stm32SimState::AwaitingCommand;
}

void Stm32Sim::start_command(SimTime at)
{
    switch (command_) {
    case CMD_GET: {
        // N counts the bytes that follow minus one: the version byte and the command codes.
        Bytes answer;
        answer.reserve(model_.commands.size() + 4);
        answer.push_back(ACK);
        // E.g. f405 with nine codes: ACK, 9, version, nine codes, ACK, 13 bytes in all. The
        // version and the codes make ten bytes, and ten minus one gives the 9.
        answer.push_back(static_cast<std::uint8_t>(model_.commands.size()));
        answer.push_back(model_.bootloader_version);
        for (const auto code : model_.commands)
            answer.push_back(code);
        answer.push_back(ACK);
        reply(answer, at);
        finish_command();
        return;
    }
    case CMD_GET_VERSION:
        // The two option bytes are fixed at 0 for compatibility with the generic protocol.
        reply({ACK, model_.bootloader_version, 0x00, 0x00, ACK}, at);
        finish_command();
        return;
    case CMD_GET_ID:
        // N = 1 announces two ID bytes, high byte first; e.g. product ID 0x413 is sent as 0x04
        // 0x13.
        reply({ACK, 0x01, static_cast<std::uint8_t>(model_.product_id >> 8),
               static_cast<std::uint8_t>(model_.product_id), ACK},
              at);
        finish_command();
        return;
    case CMD_READ_MEMORY:
        // A command with parameters is ACKed at once, then the chip waits for its first frame: an
        // address frame is four bytes plus their XOR.
        ack(at);
        expect(Step::ReadAddress, 5);
        return;
    case CMD_GO:
        ack(at);
        expect(Step::GoAddress, 5);
        return;
    case CMD_WRITE_MEMORY:
        ack(at);
        expect(Step::WriteAddress, 5);
        return;
    case CMD_ERASE:
        ack(at);
        expect(Step::EraseCount, 1);
        return;
    case CMD_EXTENDED_ERASE:
        ack(at);
        expect(Step::ExtEraseCount, 2);
        return;
    case CMD_GET_CHECKSUM:
        ack(at);
        expect(Step::ChecksumAddress, 5);
        return;
    case CMD_READOUT_PROTECT:
        // Two answers: ACK for the command, then ACK once protection is set, or NACK if the chip
        // was already protected.
        ack(at);
        if (read_protected_) {
            nack(at);
            finish_command();
            return;
        }
        read_protected_ = true;
        ack(at);
        finish_command();
        // The option bytes take effect through a system reset once the answer is out.
        schedule(std::max(last_tx_ready_, at), [](Stm32Sim &chip) { chip.system_reset(false); });
        return;
    case CMD_READOUT_UNPROTECT: {
        ack(at);
        // Unprotection first erases all flash. Its second ACK and any further input wait for the
        // mass erase time, and the reset follows the last answer byte.
        const SimTime duration = erase_all(at);
        read_protected_ = false;
        busy_until_ = at + duration;
        ack(at + duration);
        finish_command();
        schedule(std::max(last_tx_ready_, at + duration), [](Stm32Sim &chip) { chip.system_reset(false); });
        return;
    }
    // A code the model lists that this switch does not handle is NACKed.
    default:
        nack(at);
        finish_command();
        return;
    }
}

void Stm32Sim::handle_step(SimTime at)
{
    switch (step_) {
    case Step::ReadAddress:
    case Step::ReadCount:
        handle_read_step(at);
        return;
    case Step::GoAddress: {
        const std::uint32_t address = be32(frame_);
        // Go needs a correct XOR and an address in flash or RAM. On success the chip leaves the
        // bootloader and only records the address.
        const bool ok = xor_of(frame_, 0, 4) == frame_[4]
                        && (in_flash(address, 4) || within(address, 4, model_.ram_base, model_.ram_size));
        if (!ok) {
            nack(at);
            finish_command();
            return;
        }
        ack(at);
        finish_command();
        go_address_ = address;
        state_ = Stm32SimState::Application;
        return;
    }
    case Step::WriteAddress:
    case Step::WriteCount:
    case Step::WriteData:
        handle_write_step(at);
        return;
    case Step::EraseCount:
    case Step::EraseGlobal:
    case Step::ErasePages:
        handle_erase_step(at);
        return;
    case Step::ExtEraseCount:
    case Step::ExtEraseSpecial:
    case Step::ExtEraseSectors:
        handle_extended_erase_step(at);
        return;
    case Step::ChecksumAddress:
    case Step::ChecksumSize:
    case Step::ChecksumPolynomial:
    case Step::ChecksumInitial:
        handle_checksum_step(at);
        return;
    // A frame completing in these steps drops the command without an answer.
    case Step::None:
    case Step::Complement:
        finish_command();
        return;
    }
}

// Get Checksum: the address, the size in 32-bit words, the CRC polynomial and the CRC initial value,
// each four bytes most significant first and their XOR, each acknowledged; once the CRC unit is done,
// ACK, the CRC most significant first and the XOR of its four bytes.
void Stm32Sim::handle_checksum_step(SimTime at)
{
    // Every checksum frame is four big-endian bytes plus their XOR, so the value and its check are
    // computed once for whichever step is current.
    const std::uint32_t value = be32(frame_);
    const bool well_formed = xor_of(frame_, 0, 4) == frame_[4];
    switch (step_) {
    case Step::ChecksumAddress: {
        address_ = value;
        const bool refused = faults_.refuse_checksum_address && *faults_.refuse_checksum_address == address_;
        // The start must be word-aligned inside flash; the refused-address fault is NACKed like a
        // bad frame.
        if (!well_formed || address_ % 4 != 0 || !in_flash(address_, 4) || refused)
            break;
        ack(at);
        expect(Step::ChecksumSize, 5);
        return;
    }
    case Step::ChecksumSize:
        // The size is counted in words: non-zero, no more than the whole flash, and address + 4 x
        // size must stay in flash. E.g. with 1 MB of flash, at most 262144 words from the flash
        // start.
        if (!well_formed || value == 0 || value > model_.flash_size() / 4 || !in_flash(address_, std::size_t{value} * 4))
            break;
        count_ = value;
        ack(at);
        expect(Step::ChecksumPolynomial, 5);
        return;
    case Step::ChecksumPolynomial:
        if (!well_formed)
            break;
        crc_polynomial_ = value;
        ack(at);
        expect(Step::ChecksumInitial, 5);
        return;
    // The default case is the initial-value step: its ACK is followed by the CRC answer once the
    // computation time has passed.
    default:
        if (!well_formed)
            break;
        ack(at);
        answer_checksum(value, at);
        finish_command();
        return;
    }
    // Every failed check ends here: NACK, then back to awaiting a command.
    nack(at);
    finish_command();
}

void Stm32Sim::answer_checksum(std::uint32_t initial_value, SimTime at)
{
    // Unreflected, most-significant-bit-first CRC-32 with no final XOR. Each word is XORed into
    // the register, which is then shifted 32 times, XORing in the polynomial whenever the top bit
    // was set.
    std::uint32_t crc = initial_value;
    for (std::size_t i = 0; i < count_; ++i) {
        // The CRC unit takes each 32-bit word as the core reads it: little-endian from flash.
        std::uint32_t word = 0;
        // Built from the highest address down: flash bytes 01 02 03 04 give the word 0x04030201.
        for (int k = 3; k >= 0; --k)
            word = (word << 8) | read_byte(static_cast<std::uint32_t>(address_ + 4 * i + static_cast<std::size_t>(k)));
        crc ^= word;
        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 0x80000000U) ? (crc << 1) ^ crc_polynomial_ : crc << 1;
    }
    const auto faulty = [this](const std::optional<std::uint32_t> &at_address) {
        return at_address && *at_address == address_;
    };
    // The silence fault answers nothing after the initial value's ACK, and it also leaves
    // busy_until_ unset.
    if (faulty(faults_.silent_checksum_address))
        return;
    if (faulty(faults_.wrong_checksum_address))
        crc ^= faults_.checksum_flip_mask;
    // E.g. g474 at 250 ns a word: 1024 words take 256 us, and input waits that long.
    const SimTime duration = model_.checksum_time_per_word * static_cast<SimTime::rep>(count_);
    busy_until_ = at + duration;
    const Bytes value = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                         static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    // This fault flips bit 0 of the XOR byte only; the four CRC bytes stay correct.
    const auto sum = static_cast<std::uint8_t>(xor_of(value) ^ (faulty(faults_.bad_xor_checksum_address) ? 0x01 : 0x00));
    reply({ACK, value[0], value[1], value[2], value[3], sum}, at + duration);
}

void Stm32Sim::handle_read_step(SimTime at)
{
    if (step_ == Step::ReadAddress) {
        address_ = be32(frame_);
        const bool refused = faults_.refuse_read_address && *faults_.refuse_read_address == address_;
        if (xor_of(frame_, 0, 4) != frame_[4] || !readable(address_, 1) || refused) {
            nack(at);
            finish_command();
            return;
        }
        ack(at);
        expect(Step::ReadCount, 2);
        return;
    }
    // Count byte N asks for N + 1 bytes (1 to 256); it must be followed by its complement, and the
    // whole range must be readable.
    const std::size_t length = static_cast<std::size_t>(frame_[0]) + 1;
    if (frame_[1] != static_cast<std::uint8_t>(frame_[0] ^ 0xFF) || !readable(address_, length)) {
        nack(at);
        finish_command();
        return;
    }
    // ACK, then the data, with no checksum after it.
    Bytes answer = {ACK};
    for (std::size_t i = 0; i < length; ++i)
        answer.push_back(read_byte(static_cast<std::uint32_t>(address_ + i)));
    reply(answer, at);
    finish_command();
}

void Stm32Sim::handle_write_step(SimTime at)
{
    if (step_ == Step::WriteAddress) {
        address_ = be32(frame_);
        // The first byte must be writable: flash, or RAM above the bootloader's own area.
        if (xor_of(frame_, 0, 4) != frame_[4] || !writable(address_, 1)) {
            nack(at);
            finish_command();
            return;
        }
        ack(at);
        expect(Step::WriteCount, 1);
        return;
    }
    if (step_ == Step::WriteCount) {
        // The count byte is kept in header_ because expect clears frame_, and it takes part in the
        // checksum.
        header_ = frame_;
        count_ = static_cast<std::size_t>(frame_[0]) + 1;
        // N + 1 data bytes plus one checksum byte; e.g. N = 0xFF makes a 257-byte frame.
        expect(Step::WriteData, count_ + 1);
        return;
    }
    const Bytes data(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(count_));
    // The checksum is N XOR all data bytes; e.g. N = 3 with data 01 02 03 04 gives 03 ^ 01 ^ 02 ^
    // 03 ^ 04 = 0x07.
    const std::uint8_t checksum = static_cast<std::uint8_t>(header_[0] ^ xor_of(data));
    // Flash is programmed in whole words: the start address and byte count must be word-aligned.
    const bool aligned = !in_flash(address_, 1) || (address_ % 4 == 0 && count_ % 4 == 0);
    const bool refused = faults_.refuse_write_address && *faults_.refuse_write_address == address_;
    if (checksum != frame_[count_] || !writable(address_, count_) || !aligned || refused) {
        nack(at);
        finish_command();
        return;
    }
    // A dropped write is ACKed at once without changing memory or taking programming time.
    const bool dropped = faults_.drop_write_address && *faults_.drop_write_address == address_;
    const SimTime duration = dropped ? SimTime{0} : program(address_, data);
    busy_until_ = at + duration;
    ack(at + duration);
    finish_command();
}

void Stm32Sim::handle_erase_step(SimTime at)
{
    if (step_ == Step::EraseCount) {
        header_ = frame_;
        // Count 0xFF asks for a global erase, followed by one byte that must be 0x00.
        if (frame_[0] == 0xFF) {
            expect(Step::EraseGlobal, 1);
            return;
        }
        // Otherwise N + 1 one-byte page numbers follow, then their XOR with N.
        count_ = static_cast<std::size_t>(frame_[0]) + 1;
        expect(Step::ErasePages, count_ + 1);
        return;
    }
    if (step_ == Step::EraseGlobal) {
        if (frame_[0] != 0x00) {
            nack(at);
            finish_command();
            return;
        }
        const SimTime duration = erase_all(at);
        busy_until_ = at + duration;
        ack(at + duration);
        finish_command();
        return;
    }
    // A page listed twice is erased twice, and its time is added twice.
    std::vector<int> pages;
    for (std::size_t i = 0; i < count_; ++i)
        pages.push_back(frame_[i]);
    const std::uint8_t checksum = static_cast<std::uint8_t>(header_[0] ^ xor_of(frame_, 0, count_));
    const bool valid = std::all_of(pages.begin(), pages.end(),
                                   [&](int p) { return static_cast<std::size_t>(p) < model_.erase_units.size(); });
    if (checksum != frame_[count_] || !valid) {
        nack(at);
        finish_command();
        return;
    }
    const SimTime duration = erase_units(pages, at);
    busy_until_ = at + duration;
    ack(at + duration);
    finish_command();
}

void Stm32Sim::handle_extended_erase_step(SimTime at)
{
    if (step_ == Step::ExtEraseCount) {
        header_ = frame_;
        // Big-endian 16-bit count. Values from 0xFFF0 are special codes followed by one checksum
        // byte; otherwise N + 1 two-byte sector numbers and a checksum follow. E.g. 0x0001 means
        // two sectors, a 5-byte frame.
        const std::size_t n = (static_cast<std::size_t>(frame_[0]) << 8) | frame_[1];
        if (n >= EXT_ERASE_SPECIAL) {
            count_ = n;
            expect(Step::ExtEraseSpecial, 1);
            return;
        }
        count_ = n + 1;
        expect(Step::ExtEraseSectors, 2 * count_ + 1);
        return;
    }
    if (step_ == Step::ExtEraseSpecial) {
        // Bank erases (0xFFFE, 0xFFFD) do not exist on a single-bank chip; the rest is reserved.
        if (frame_[0] != xor_of(header_) || count_ != EXT_ERASE_MASS) {
            nack(at);
            finish_command();
            return;
        }
        const SimTime duration = erase_all(at);
        busy_until_ = at + duration;
        ack(at + duration);
        finish_command();
        return;
    }
    std::vector<int> sectors;
    for (std::size_t i = 0; i < count_; ++i)
        sectors.push_back((frame_[2 * i] << 8) | frame_[2 * i + 1]);
    // The checksum covers both count bytes and every sector byte.
    const std::uint8_t checksum = static_cast<std::uint8_t>(xor_of(header_) ^ xor_of(frame_, 0, 2 * count_));
    const bool valid = std::all_of(sectors.begin(), sectors.end(),
                                   [&](int s) { return static_cast<std::size_t>(s) < model_.erase_units.size(); });
    if (checksum != frame_[2 * count_] || !valid) {
        nack(at);
        finish_command();
        return;
    }
    const SimTime duration = erase_units(sectors, at);
    busy_until_ = at + duration;
    ack(at + duration);
    finish_command();
}

// --- replies -------------------------------------------------------------------------------------------

void Stm32Sim::nack(SimTime at)
{
    reply({NACK}, at);
}

void Stm32Sim::reply(const Bytes &bytes, SimTime at)
{
    // Each byte becomes ready one byte time after the later of `at` plus the reply latency and the
    // previous byte sent, so an answer queues behind earlier ones. E.g. zero latency, 100 us
    // bytes, idle line, at = 0: ACK is ready at 100 us and the next byte at 200 us.
    const SimTime byte_time = timing_.byte_time();
    const SimTime start = at + timing_.reply_latency;
    for (auto byte : bytes) {
        // Once muted, bytes are neither logged nor counted, and muting is never lifted here.
        if (faults_.silent_after_tx_bytes && tx_count_ >= *faults_.silent_after_tx_bytes)
            muted_ = true;
        if (muted_)
            continue;
        // The replacement and duplicate indices count bytes actually sent, and a duplicated byte
        // counts twice.
        if (faults_.replace_tx_index && *faults_.replace_tx_index == tx_count_)
            byte = faults_.replacement;
        const bool doubled = faults_.duplicate_tx_index && *faults_.duplicate_tx_index == tx_count_;
        for (int copy = 0; copy < (doubled ? 2 : 1); ++copy) {
            ++tx_count_;
            tx_log_.push_back(byte);
            const SimTime ready = std::max(start, last_tx_ready_) + byte_time;
            last_tx_ready_ = ready;
            output_.push_back({byte, ready});
        }
    }
}

// --- memory --------------------------------------------------------------------------------------------

bool Stm32Sim::in_flash(std::uint32_t address, std::size_t length) const
{
    // Flash spans flash_.size() bytes from STM32_FLASH_BASE.
    return within(address, length, STM32_FLASH_BASE, flash_.size());
}

bool Stm32Sim::readable(std::uint32_t address, std::size_t length) const
{
    return in_flash(address, length) || within(address, length, model_.ram_base, ram_.size());
}

bool Stm32Sim::writable(std::uint32_t address, std::size_t length) const
{
    // The bootloader's area at the bottom of RAM can be read but not written. E.g. f103, 20 KB of
    // RAM with 0x200 reserved: writes are accepted from ram_base + 0x200 up to ram_base + 20 KB.
    const std::uint32_t user_ram = model_.ram_base + model_.bootloader_ram_size;
    return in_flash(address, length)
           || within(address, length, user_ram, ram_.size() - model_.bootloader_ram_size);
}

std::uint8_t Stm32Sim::read_byte(std::uint32_t address) const
{
    // Callers check the range first; any address outside flash is taken as a RAM offset.
    if (in_flash(address, 1))
        return flash_[address - STM32_FLASH_BASE];
    return ram_[address - model_.ram_base];
}

SimTime Stm32Sim::program(std::uint32_t address, const Bytes &data)
{
    // Flash or RAM is decided once for the whole range.
    const bool flash = in_flash(address, data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint32_t at = static_cast<std::uint32_t>(address + i);
        std::uint8_t value = data[i];
        // The bit-flip fault applies to one write only and is then cleared.
        if (faults_.flip_address && *faults_.flip_address == at) {
            value ^= faults_.flip_mask;
            faults_.flip_address.reset();
        }
        if (flash)
            flash_[at - STM32_FLASH_BASE] &= value; // programming only clears bits
        else
            ram_[at - model_.ram_base] = value;
    }
    if (!flash || !timing_.enabled || model_.program_unit_bytes == 0)
        return SimTime{0};
    // Time counts program units rounded up; RAM writes take none. E.g. g474 with 8-byte units: 256
    // bytes make 32 units x 81.7 us = 2.6144 ms, and 12 bytes make 2 units.
    const std::size_t units = (data.size() + model_.program_unit_bytes - 1) / model_.program_unit_bytes;
    return model_.program_time_per_unit * static_cast<SimTime::rep>(units);
}

SimTime Stm32Sim::erase_units(const std::vector<int> &units, SimTime at)
{
    // Indices must already be in range. Each unit adds the erase time listed for its size, and a
    // size missing from the table adds nothing. The whole request is logged as one record.
    SimTime duration{0};
    for (const int unit : units) {
        const std::uint32_t offset = model_.unit_offset(static_cast<std::size_t>(unit));
        const std::uint32_t size = model_.erase_units[static_cast<std::size_t>(unit)];
        clear_flash(offset, size);
        if (timing_.enabled) {
            const auto it = model_.erase_time_by_unit_size.find(size);
            if (it != model_.erase_time_by_unit_size.end())
                duration += it->second;
        }
    }
    erases_.push_back({false, units, at});
    return duration;
}

void Stm32Sim::clear_flash(std::uint32_t offset, std::uint32_t size)
{
    const std::optional<std::uint32_t> stuck = faults_.unerased_address;
    // The byte at the unerased-fault address keeps its value when that address lies in the cleared
    // range.
    const bool keeps = stuck && *stuck >= STM32_FLASH_BASE + offset && *stuck - STM32_FLASH_BASE - offset < size;
    const std::uint8_t kept = keeps ? flash_[*stuck - STM32_FLASH_BASE] : 0xFF;
    std::fill(flash_.begin() + offset, flash_.begin() + offset + size, 0xFF);
    if (keeps)
        flash_[*stuck - STM32_FLASH_BASE] = kept;
}

SimTime Stm32Sim::erase_all(SimTime at)
{
    // A mass erase is logged with every unit index and takes mass_erase_time, whatever the flash
    // size.
    clear_flash(0, static_cast<std::uint32_t>(flash_.size()));
    std::vector<int> all(model_.erase_units.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<int>(i);
    erases_.push_back({true, all, at});
    return timing_.enabled ? model_.mass_erase_time : SimTime{0};
}

// --- reset and pins ------------------------------------------------------------------------------------

void Stm32Sim::drop_pending_output()
{
    // Bytes already on the line have reached the host; the rest never leave the chip.
    while (!output_.empty() && output_.back().ready > now_)
        output_.pop_back();
    // Pulls the transmit clock back, so the next reply starts from now instead of queuing behind
    // dropped bytes.
    last_tx_ready_ = std::min(last_tx_ready_, now_);
    // Bytes that had arrived but were waiting for a busy chip are lost with its state.
    while (!input_.empty() && input_.front().arrival <= now_)
        input_.pop_front();
    // Busy time and any half-assembled frame go with the chip's state.
    busy_until_ = now_;
    step_ = Step::None;
    need_ = 0;
    frame_.clear();
    header_.clear();
}

void Stm32Sim::system_reset(bool force_bootloader)
{
    drop_pending_output();
    // BOOT0 decides where the chip starts unless the bootloader is forced.
    state_ = (force_bootloader || boot0_) ? Stm32SimState::AwaitingSync : Stm32SimState::Application;
}

void Stm32Sim::set_boot0(bool high)
{
    std::lock_guard lock(mutex_);
    // Only stored: it takes effect when the chip next leaves reset.
    boot0_ = high;
}

void Stm32Sim::set_nrst(bool high)
{
    std::lock_guard lock(mutex_);
    // A level already set is ignored. Low holds the chip in reset and drops its pending output;
    // high releases it through a system reset.
    if (high == nrst_)
        return;
    nrst_ = high;
    if (!high) {
        drop_pending_output();
        state_ = Stm32SimState::InReset;
        return;
    }
    system_reset(false); // BOOT0 is sampled as the chip leaves reset
}

bool Stm32Sim::boot0() const
{
    std::lock_guard lock(mutex_);
    return boot0_;
}

bool Stm32Sim::nrst() const
{
    std::lock_guard lock(mutex_);
    return nrst_;
}

void Stm32Sim::enter_bootloader()
{
    std::lock_guard lock(mutex_);
    // No effect while NRST holds the chip in reset.
    if (!nrst_)
        return;
    system_reset(true);
}

void Stm32Sim::schedule(SimTime at, std::function<void(Stm32Sim &)> action)
{
    std::lock_guard lock(mutex_);
    // advance_to runs actions in time order once the chip's time reaches `at`.
    scheduled_.emplace(at, std::move(action));
}

// --- configuration and inspection ----------------------------------------------------------------------

void Stm32Sim::set_faults(const Stm32Faults &faults)
{
    std::lock_guard lock(mutex_);
    // Replaces every fault setting at once; muted_ and the byte counters are left as they are.
    faults_ = faults;
}

void Stm32Sim::set_read_protected(bool on)
{
    std::lock_guard lock(mutex_);
    // Only the flag changes: no erase and no reset follow.
    read_protected_ = on;
}

void Stm32Sim::set_timing(const Stm32Timing &timing)
{
    std::lock_guard lock(mutex_);
    timing_ = timing;
}

Stm32SimState Stm32Sim::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

bool Stm32Sim::read_protected() const
{
    std::lock_guard lock(mutex_);
    return read_protected_;
}

bool Stm32Sim::muted() const
{
    std::lock_guard lock(mutex_);
    return muted_;
}

Bytes Stm32Sim::flash() const
{
    std::lock_guard lock(mutex_);
    return flash_;
}

Bytes Stm32Sim::flash_range(std::uint32_t address, std::size_t length) const
{
    std::lock_guard lock(mutex_);
    // Returns empty unless the whole range lies in flash.
    if (!in_flash(address, length))
        return {};
    const auto begin = flash_.begin() + (address - STM32_FLASH_BASE);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}

// Bytes are ANDed in as programming does, so a preload over non-erased flash can only clear bits;
// a range not entirely in flash is ignored.
void Stm32Sim::preload_flash(std::uint32_t address, const Bytes &data)
{
    std::lock_guard lock(mutex_);
    if (!in_flash(address, data.size()))
        return;
    for (std::size_t i = 0; i < data.size(); ++i)
        flash_[address - STM32_FLASH_BASE + i] &= data[i];
}

Bytes Stm32Sim::received_bytes() const
{
    std::lock_guard lock(mutex_);
    return rx_log_;
}

Bytes Stm32Sim::transmitted_bytes() const
{
    std::lock_guard lock(mutex_);
    return tx_log_;
}

std::vector<Stm32CommandRecord> Stm32Sim::commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<Stm32EraseRecord> Stm32Sim::erases() const
{
    std::lock_guard lock(mutex_);
    return erases_;
}

std::optional<std::uint32_t> Stm32Sim::last_go_address() const
{
    std::lock_guard lock(mutex_);
    return go_address_;
}

void Stm32Sim::clear_logs()
{
    std::lock_guard lock(mutex_);
    // Only the logs are cleared: memory, state, counters and faults stay.
    rx_log_.clear();
    tx_log_.clear();
    commands_.clear();
    erases_.clear();
}

} // namespace tovan::sim
