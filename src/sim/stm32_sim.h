// A simulated STM32 system bootloader speaking AN3155 over its USART, byte for byte.
//
// The chip is a discrete-event model: the host side hands it bytes with the time they were written, the
// chip handles each byte when it has arrived (and when it is not busy erasing or programming), and its
// replies become readable at the time they would have finished crossing the line. Time is a SimTime that
// the caller supplies (a virtual clock in unit tests, the real clock on a pseudo-terminal); the chip
// itself never reads a clock or sleeps.
//
// What it models:
// - reset: NRST low silences the chip; on the rising edge of NRST it samples BOOT0: high starts the
//   system bootloader (awaiting 0x7F), low starts the application, which ignores the line;
// - synchronisation: the first 0x7F is acknowledged; once synchronised, a 0x7F where a command is
//   expected is refused with NACK, as a bootloader that is already synchronised does;
// - commands: Get, Get Version, Get ID, Read Memory, Go, Write Memory, Erase (0x43) or Extended Erase
//   (0x44) depending on the model, Get Checksum (0xA1) on a model that lists it, Readout Protect and
//   Readout Unprotect; a command the model does not
//   list is refused at its command byte; bad complements, checksums, addresses and lengths get NACK;
// - flash: starts erased (0xFF); programming can only clear bits; erase works on whole pages or sectors;
// - read-out protection: Read Memory is refused at its command byte, erase and write stay allowed;
// - an optional timing model (off by default): 11 bits per byte at 115200 baud, a reply latency, and
//   typical erase and programming times of the model (see Stm32ChipModel);
// - fault injection for tests, and inspection of the flash, the bytes on the line and the commands.
//
// Thread-safe: every public method takes the chip's lock, so pins may be driven from another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_clock.h"

namespace tovan::sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t STM32_FLASH_BASE = 0x08000000;

struct Stm32ChipModel {
    std::string name;
    std::uint16_t product_id = 0;
    std::uint8_t bootloader_version = 0;
    Bytes commands;                    // as listed by Get, in this order
    std::vector<std::uint32_t> erase_units; // page or sector sizes from STM32_FLASH_BASE on
    std::uint32_t ram_base = 0x20000000;
    std::uint32_t ram_size = 0;
    std::uint32_t bootloader_ram_size = 0; // start of RAM used by the bootloader itself: not writable

    // Timing model figures (typical datasheet values).
    SimTime program_time_per_unit{0};
    std::uint32_t program_unit_bytes = 4;
    std::map<std::uint32_t, SimTime> erase_time_by_unit_size;
    SimTime mass_erase_time{0};
    SimTime checksum_time_per_word{0}; // Get Checksum: the CRC unit reading flash


    std::uint32_t flash_size() const;
    bool has_command(std::uint8_t code) const;
    // Start offset of erase unit `index` from STM32_FLASH_BASE.
    std::uint32_t unit_offset(std::size_t index) const;

    // STM32F405: ID 0x413, bootloader 3.1 with Extended Erase only; 1 MB in 4 x 16 KB, 64 KB,
    // 7 x 128 KB sectors. Times at 32-bit parallelism: 16 KB sector 250 ms, 64 KB 550 ms, 128 KB 1 s,
    // mass erase 8 s, 16 us per 32-bit word.
    static Stm32ChipModel f405();
    // STM32F103 medium density: ID 0x410, bootloader 2.2 with the older Erase only (it refuses 0x44);
    // 128 KB in 1 KB pages. Page and mass erase 30 ms (datasheet: 20 to 40 ms), 52.5 us per half-word.
    static Stm32ChipModel f103_medium_density();
    // STM32H743: ID 0x450, bootloader 3.1 with Extended Erase and no Get Checksum; 2 MB in 16 x 128 KB
    // sectors (two banks, numbered on from bank 1). Times: 128 KB sector erase 1 s, mass erase 8 s,
    // 16 us per 32-byte flash word.
    static Stm32ChipModel h743();
    // STM32G474: ID 0x469, bootloader 3.3 with Extended Erase and Get Checksum (0xA1); 512 KB in 256 x
    // 2 KB pages (dual bank, as it leaves the factory). Times: page and mass erase 22 ms, 81.7 us per
    // 64-bit double word, 250 ns per word for the CRC.
    static Stm32ChipModel g474();
    // STM32H723: ID 0x483, bootloader 3.3 with Extended Erase and Get Checksum; 1 MB in 8 x 128 KB sectors
    // (one bank). Times as the H743's flash: 128 KB sector erase 1 s, mass erase 8 s, 16 us per 32-byte
    // flash word; 62 ns per word for the CRC.
    static Stm32ChipModel h723();
    // "f405", "f103", "h743", "g474" or "h723"; std::nullopt for another name.
    static std::optional<Stm32ChipModel> by_name(const std::string &name);
};

struct Stm32Timing {
    bool enabled = false;   // byte times on the line, erase and programming times
    int baud_rate = 115200;
    int bits_per_byte = 11; // start bit, 8 data bits, parity, stop bit
    SimTime reply_latency{0}; // before each reply, applies even with the timing model off

    SimTime byte_time() const;
};

// Faults for tests. Byte counts and indices are over the whole life of the chip, from 0.
struct Stm32Faults {
    // The chip goes mute (keeps working, answers nothing) once it has received more than this many bytes.
    std::optional<std::size_t> silent_after_rx_bytes;
    // ... once it has sent this many bytes.
    std::optional<std::size_t> silent_after_tx_bytes;
    // The byte it sends at this index goes out as `replacement`.
    std::optional<std::size_t> replace_tx_index;
    std::uint8_t replacement = 0x00;
    // The byte it sends at this index goes out twice (a doubled or late answer on the line).
    std::optional<std::size_t> duplicate_tx_index;
    // Write Memory refuses the data frame of a block at this address (NACK, nothing programmed).
    std::optional<std::uint32_t> refuse_write_address;
    // Write Memory acknowledges the data frame of a block at this address but programs nothing (a write
    // lost on the way: only a read-back can tell).
    std::optional<std::uint32_t> drop_write_address;
    // Read Memory refuses the address frame for this address (NACK), as a chip may mid-way.
    std::optional<std::uint32_t> refuse_read_address;
    // Get Checksum refuses the address frame for this address (NACK).
    std::optional<std::uint32_t> refuse_checksum_address;
    // Get Checksum of a range starting at this address answers a CRC with `checksum_flip_mask` toggled,
    // with the XOR of the altered bytes: a wrong CRC that looks well-formed.
    std::optional<std::uint32_t> wrong_checksum_address;
    std::uint32_t checksum_flip_mask = 0x00000001;
    // ... answers the right CRC followed by a wrong XOR byte.
    std::optional<std::uint32_t> bad_xor_checksum_address;
    // ... acknowledges the initial value, then sends nothing more for that command.
    std::optional<std::uint32_t> silent_checksum_address;
    // Erases leave the byte at this address as it was (a flash cell that no longer clears).
    std::optional<std::uint32_t> unerased_address;
    // The next programming that covers this address stores the byte with `flip_mask` toggled (once).
    std::optional<std::uint32_t> flip_address;
    std::uint8_t flip_mask = 0x01;
};

struct Stm32SimOptions {
    Stm32ChipModel model = Stm32ChipModel::f405();
    bool read_protected = false;
    Stm32Timing timing;
    Stm32Faults faults;
    bool boot0_high = true; // level of the BOOT0 pin at start; the chip starts out of reset accordingly
};

enum class Stm32SimState {
    InReset,         // NRST held low
    Application,     // started with BOOT0 low, or after Go: ignores the line
    AwaitingSync,    // system bootloader waiting for 0x7F
    AwaitingCommand, // synchronised, between commands
    InCommand        // in the middle of a command frame
};

const char *to_string(Stm32SimState state);

struct Stm32CommandRecord {
    std::uint8_t code = 0;
    bool accepted = false; // the command byte got ACK
    SimTime at{0};
};

struct Stm32EraseRecord {
    bool mass = false;
    std::vector<int> units; // erased pages or sectors, as requested (all of them for a mass erase)
    SimTime at{0};
};

class Stm32Sim {
public:
    explicit Stm32Sim(Stm32SimOptions options = {});

    // --- the line -----------------------------------------------------------------------------------
    // Bytes the host wrote at time `at`; they reach the chip one byte time apart when timing is on.
    void host_write(SimTime at, const Bytes &data);
    // Handles everything due up to `t` (arrived bytes, scheduled actions) and moves the chip's time on.
    void advance_to(SimTime t);
    // The earliest future time at which something will change (a byte handled, an action run, a reply
    // byte becoming readable); std::nullopt when the chip will stay quiet until it is sent something.
    std::optional<SimTime> next_event_time() const;
    // Reply bytes readable at the chip's current time.
    std::size_t output_available() const;
    Bytes take_output(std::size_t max);
    SimTime now() const;

    // --- pins and buttons ---------------------------------------------------------------------------
    void set_boot0(bool high);
    void set_nrst(bool high); // the chip leaves reset on the rising edge and samples BOOT0 then
    bool boot0() const;
    bool nrst() const;
    // A reset into the system bootloader whatever BOOT0 says, as the remote board's boot button does.
    // Has no effect while NRST is held low.
    void enter_bootloader();
    // Runs `action` (with the chip's lock held) when the chip's time reaches `at`.
    void schedule(SimTime at, std::function<void(Stm32Sim &)> action);

    // --- configuration ------------------------------------------------------------------------------
    void set_faults(const Stm32Faults &faults);
    void set_read_protected(bool on);
    void set_timing(const Stm32Timing &timing);

    // --- inspection ---------------------------------------------------------------------------------
    const Stm32ChipModel &model() const { return model_; }
    Stm32SimState state() const;
    bool read_protected() const;
    bool muted() const;
    Bytes flash() const;
    Bytes flash_range(std::uint32_t address, std::size_t length) const;
    // Programs flash directly (bits can only be cleared), e.g. to start from an existing firmware.
    void preload_flash(std::uint32_t address, const Bytes &data);
    Bytes received_bytes() const;
    Bytes transmitted_bytes() const;
    std::vector<Stm32CommandRecord> commands() const;
    std::vector<Stm32EraseRecord> erases() const;
    std::optional<std::uint32_t> last_go_address() const;
    void clear_logs();

private:
    enum class Step {
        None,
        Complement,
        ReadAddress,
        ReadCount,
        GoAddress,
        WriteAddress,
        WriteCount,
        WriteData,
        EraseCount,
        EraseGlobal,
        ErasePages,
        ExtEraseCount,
        ExtEraseSpecial,
        ExtEraseSectors,
        ChecksumAddress,
        ChecksumSize,
        ChecksumPolynomial,
        ChecksumInitial
    };

    struct Incoming {
        std::uint8_t byte;
        SimTime arrival;
    };
    struct Outgoing {
        std::uint8_t byte;
        SimTime ready;
    };

    SimTime next_input_time() const;
    void process_byte(std::uint8_t byte, SimTime at);
    void handle_command_byte(std::uint8_t byte, SimTime at);
    void handle_complement(std::uint8_t byte, SimTime at);
    void start_command(SimTime at);
    void handle_step(SimTime at);
    void handle_read_step(SimTime at);
    void handle_write_step(SimTime at);
    void handle_erase_step(SimTime at);
    void handle_extended_erase_step(SimTime at);
    void handle_checksum_step(SimTime at);
    // Computes the CRC of the requested words with the polynomial received and `initial_value`, and
    // answers it once the CRC unit would be done.
    void answer_checksum(std::uint32_t initial_value, SimTime at);
    void expect(Step step, std::size_t bytes);
    void finish_command();

    void reply(const Bytes &bytes, SimTime at);
    void ack(SimTime at) { reply({0x79}, at); }
    void nack(SimTime at);

    bool readable(std::uint32_t address, std::size_t length) const;
    bool writable(std::uint32_t address, std::size_t length) const;
    bool in_flash(std::uint32_t address, std::size_t length) const;
    std::uint8_t read_byte(std::uint32_t address) const;
    SimTime program(std::uint32_t address, const Bytes &data);
    SimTime erase_units(const std::vector<int> &units, SimTime at);
    SimTime erase_all(SimTime at);
    // Sets flash bytes [offset, offset + size) to the erased value, except a faulty cell.
    void clear_flash(std::uint32_t offset, std::uint32_t size);
    void system_reset(bool force_bootloader);
    void drop_pending_output();

    mutable std::recursive_mutex mutex_;
    Stm32ChipModel model_;
    Stm32Timing timing_;
    Stm32Faults faults_;
    bool read_protected_;

    bool boot0_;
    bool nrst_ = true;
    Stm32SimState state_;
    Step step_ = Step::None;
    std::size_t need_ = 0;
    std::uint8_t command_ = 0;
    Bytes frame_;
    Bytes header_; // count bytes of the current frame, part of its checksum
    std::uint32_t address_ = 0;
    std::size_t count_ = 0;
    std::uint32_t crc_polynomial_ = 0; // as received by Get Checksum

    Bytes flash_;
    Bytes ram_;

    SimTime now_{0};
    SimTime busy_until_{0};
    SimTime last_rx_arrival_{0};
    SimTime last_tx_ready_{0};
    std::deque<Incoming> input_;
    std::deque<Outgoing> output_;
    std::multimap<SimTime, std::function<void(Stm32Sim &)>> scheduled_;

    std::size_t rx_count_ = 0;
    std::size_t tx_count_ = 0;
    bool muted_ = false;
    Bytes rx_log_;
    Bytes tx_log_;
    std::vector<Stm32CommandRecord> commands_;
    std::vector<Stm32EraseRecord> erases_;
    std::optional<std::uint32_t> go_address_;
};

} // namespace tovan::sim
