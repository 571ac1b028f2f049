// Client side of the STM32 system bootloader's USART protocol (ST application note AN3155).
//
// The client speaks over a serial link that its caller has opened at 115200 8E1 and closes afterwards;
// it keeps no protocol state between commands. Each answer belongs to its own command: every command
// starts from a clean line, and a byte beyond an expected answer fails that exchange. Every communication failure is a BootloaderError whose
// message is shown to the user unchanged; a NACK is the subclass BootloaderCommandRefused. Failures of
// the port itself (serial_link::SerialLinkError) are not wrapped and reach the caller as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/config.h"
#include "flasher_core/serial_link.h"

namespace flasher_core::stm32_bootloader {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t ACK = 0x79;
inline constexpr std::uint8_t NACK = 0x1F;
inline constexpr std::uint8_t SYNC_BYTE = 0x7F; // lets the bootloader measure the baud rate

inline constexpr std::uint8_t CMD_GET = 0x00;            // version and supported commands
inline constexpr std::uint8_t CMD_GET_ID = 0x02;         // product ID
inline constexpr std::uint8_t CMD_READ_MEMORY = 0x11;    // up to 256 bytes
inline constexpr std::uint8_t CMD_GO = 0x21;             // jump to an application
inline constexpr std::uint8_t CMD_WRITE_MEMORY = 0x31;   // up to 256 bytes
inline constexpr std::uint8_t CMD_ERASE = 0x43;          // older erase: one-byte page numbers
inline constexpr std::uint8_t CMD_EXTENDED_ERASE = 0x44; // two-byte page/sector numbers, bootloader 3.0+
inline constexpr std::uint8_t CMD_GET_CHECKSUM = 0xA1;   // CRC of a memory range, listed by recent bootloaders

// The chip acknowledges an erase request only once the erase is done: a whole F4 takes up to ~30 s.
inline constexpr std::chrono::milliseconds ERASE_ACK_TIMEOUT{30000};
// One Erase (0x43) request carries at most this many pages: the count byte 0xFF means "global erase".
inline constexpr std::size_t LEGACY_ERASE_MAX_PAGES = 255;
inline constexpr std::size_t MAX_BLOCK_SIZE = 256;

// The CRC that Get Checksum returns for the polynomial and initial value the client sends: the STM32 CRC
// unit's default, CRC-32 with polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no reflection and no final
// XOR, fed one 32-bit word at a time as the core reads it from memory (little-endian). `data` holds whole
// words; `crc` carries a computation on from an earlier range.
inline constexpr std::uint32_t CRC_POLYNOMIAL = 0x04C11DB7;
inline constexpr std::uint32_t CRC_INITIAL_VALUE = 0xFFFFFFFF;
std::uint32_t stm32_crc(std::span<const std::uint8_t> data, std::uint32_t crc = CRC_INITIAL_VALUE);

class BootloaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bootloader answered NACK. `command` holds the command code when the refusal answered the command
// byte itself (the chip does not know or allow that command), and is empty for a refusal later in the
// exchange (address, count, data or erase request).
class BootloaderCommandRefused : public BootloaderError {
public:
    explicit BootloaderCommandRefused(const std::string &message,
                                      std::optional<std::uint8_t> command = std::nullopt)
        : BootloaderError(message), command(command)
    {
    }

    std::optional<std::uint8_t> command;
};

// The answer of Get.
struct DeviceInfo {
    std::uint8_t bootloader_version = 0; // as sent: 0x31 is version 3.1
    Bytes supported_commands;            // in the order received
    std::uint32_t product_id = 0;        // Get leaves it at 0

    // "0x" and at least four uppercase hex digits: 0x413 -> "0x0413".
    std::string product_id_hex() const;
};

class Stm32Bootloader {
public:
    // Seconds from a monotonic clock, and a sleep: replaceable so tests need not wait.
    using MonotonicClock = std::function<double()>;
    using SleepFn = std::function<void(double seconds)>;
    using TickFn = std::function<void(double elapsed_s)>;

    // The link is used, not owned: it must outlive the client.
    explicit Stm32Bootloader(serial_link::SerialLink &port, LogFn log = {});

    void set_clock(MonotonicClock clock, SleepFn sleep);

    // Synchronisation right after a reset with BOOT0 active. Only an ACK counts: a NACK (a bootloader
    // that was already synchronised) is a failed attempt like silence. Each failed attempt is followed
    // by a 0.2 s pause.
    void init_sequence(int attempts = 3);
    // Synchronisation while the user puts the chip into its bootloader by hand, for up to `timeout_s`.
    // A NACK to 0x7F followed by a well-formed answer to Get is a bootloader still synchronised from an
    // earlier session (an erase leaves it so), and counts as detected.
    // `on_tick` gets the elapsed time before each attempt and once more when the window has run out.
    void init_sequence_manual(double timeout_s = 60.0, double retry_interval_s = 0.3, TickFn on_tick = {});

    DeviceInfo get();
    // Throws BootloaderError when the answer holds fewer than two ID bytes.
    std::uint32_t get_id();
    // After the ACK of the address the chip has left the bootloader; nothing more is read.
    void go(std::uint32_t address = config::FLASH_START_ADDRESS);

    void extended_erase_mass();
    void extended_erase_sectors(const std::vector<int> &sector_numbers);
    void erase_mass_legacy();
    // Lists longer than 255 pages (at most 256 distinct pages exist for this command) are sent as
    // several requests, so a page list never goes out with the reserved count byte 0xFF.
    void erase_pages_legacy(const std::vector<int> &page_numbers);

    // `data`: 1 to 256 bytes, a multiple of 4 at a word-aligned address (the caller pads).
    void write_memory_block(std::uint32_t address, std::span<const std::uint8_t> data);
    void write_memory_block(std::uint32_t address, std::initializer_list<std::uint8_t> data)
    {
        write_memory_block(address, std::span<const std::uint8_t>(data.begin(), data.size()));
    }
    // Returns exactly `length` bytes (1 to 256).
    Bytes read_memory_block(std::uint32_t address, int length);
    // The same into `out` (1 to 256 bytes), which is filled whole.
    void read_memory_into(std::uint32_t address, std::span<std::uint8_t> out);
    // Get Checksum: the chip's CRC (see stm32_crc) of `length` bytes from `address`, both multiples of 4;
    // the chip is asked for CRC_POLYNOMIAL and CRC_INITIAL_VALUE. Only for a chip whose Get lists
    // CMD_GET_CHECKSUM; a refusal is a BootloaderCommandRefused, an answer whose XOR does not match its
    // CRC bytes a BootloaderError.
    std::uint32_t get_checksum(std::uint32_t address, std::uint32_t length);

private:
    // What an exchange is called in a failure message: `text`, then `value` in `digits` uppercase
    // hexadecimal digits when there are any. Built into a sentence only when something fails.
    struct Context {
        const char *text;
        int digits = 0;
        std::uint32_t value = 0;
        std::string str() const;
    };

    static std::uint8_t xor_checksum(std::span<const std::uint8_t> data);
    void write(const Bytes &data);
    void read_exact(std::span<std::uint8_t> out, const Context &context);
    Bytes read_exact(std::size_t n, const Context &context);
    void wait_ack(const Context &context);
    // Whether the chip sends more than the ACK of a command code before the host speaks again.
    enum class Answer { ack_only, data_follows };
    // Starts from a clean line, sends the code and its complement and waits for the ACK.
    void send_command(std::uint8_t cmd, Answer answer = Answer::ack_only);
    // Sends the frame held in tx_ followed by its checksum; the ACK must be the whole answer.
    void send_tx_with_checksum(const Context &context);
    // Bytes beyond a complete answer belong to no exchange: a fault of the one that just ended, never
    // carried into the next one (one stray ACK would otherwise shift every later answer).
    void expect_quiet_line(const Context &context);
    // Four bytes, most significant first, then their XOR.
    void write_word(std::uint32_t word);
    // The same; the ACK must be the whole answer.
    void send_word(std::uint32_t word, const Context &context);
    // Sends the erase request and waits for its ACK under the long erase timeout, then puts the port's
    // timeout back whatever happened.
    void send_erase_request(const Bytes &frame, const Context &context);
    void try_sync(const Context &context);
    // Whether a synchronised bootloader answers Get (after a NACK to 0x7F).
    bool already_synchronised();

    serial_link::SerialLink &port_;
    LogFn log_;
    MonotonicClock clock_;
    SleepFn sleep_;
    // Scratch for outgoing frames, reused so that an exchange allocates nothing once it has run once.
    Bytes tx_;
};

namespace detail {
// Fixed-point text with a '.' whatever the process locale: format_fixed(4.6, 1) == "4.6".
std::string format_fixed(double value, int decimals);
// "[0, 1, 2]"
std::string format_number_list(const std::vector<int> &numbers);
} // namespace detail

} // namespace flasher_core::stm32_bootloader
