/*
 * Runs the STM32 serial bootloader protocol over a `SerialLink` and computes on the host the CRC
 * the chip's checksum command returns. Every exchange is built in the shared `tx_` buffer and sent
 * through the borrowed port. `send_command` clears stale input, sends the code with its complement
 * and waits for ACK. Address and data frames then follow with an XOR checksum, and
 * `expect_quiet_line` rejects any byte left after a complete answer. `init_sequence` and
 * `init_sequence_manual` synchronise with the chip before the session and memory commands. Timing
 * goes through the replaceable `clock_` and `sleep_`.
 */
#include "flasher_core/stm32_bootloader.h"

#include <array>
#include <charconv>
#include <exception>
#include <thread>

#include "flasher_core/errors.h"
#include "flasher_core/hex.h"

namespace flasher_core::stm32_bootloader {

namespace {

// Pause after each failed synchronisation attempt of init_sequence.
constexpr double SYNC_RETRY_PAUSE_S = 0.2;
// AN3155 reserves Extended Erase counts 0xFFF0..0xFFFF for global and bank erases.
constexpr std::size_t EXTENDED_ERASE_MAX_SECTORS = 0xFFF0;
// Sector numbers travel on two bytes, so 0xFFFF is the largest that fits in the frame.
constexpr int EXTENDED_ERASE_MAX_SECTOR_NUMBER = 0xFFFF;

// The single %s is filled by `substitute` with the text of the failing step's `Context`.
constexpr char NO_REPLY_MSG[] =
    "Pas de réponse du bootloader (%s). Vérifie le câblage BOOT0/RESET, que le port COM du MCP2221 "
    "est correct, et que le calculateur est alimenté.";
constexpr char SYNC_FAILED_MSG[] =
    "Impossible de synchroniser avec le bootloader STM32. Vérifie que BOOT0 est bien actif pendant le "
    "reset, que le câblage BOOT0/RESET est correct, et que rien d'autre n'utilise le port COM.";
constexpr char TOO_MANY_PAGES_MSG[] =
    "Ce composant nécessite l'effacement par pages individuelles, mais le firmware couvre trop de pages "
    "pour l'ancienne commande d'effacement (limitée à 256 pages sur 1 octet chacune) : composant non pris "
    "en charge par ce mode de repli.";

// Replaces only the first "%s"; the pattern must contain one, since `replace` at `npos` throws
// `std::out_of_range`.
std::string substitute(const char *pattern, const std::string &value)
{
    std::string text = pattern;
    const auto at = text.find("%s");
    text.replace(at, 2, value);
    return text;
}

// Big-endian order, as the bootloader expects: 0x08001234 becomes 08 00 12 34.
Bytes address_bytes(std::uint32_t address)
{
    return {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

// The value counts from the steady clock's own epoch, so only differences between two calls mean
// anything.
double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

namespace detail {

// Rounds to the requested decimals: 12.34 with 1 gives "12.3", and 29.6 with 0 gives "30". "?"
// appears only if the text exceeds the 64-byte buffer.
std::string format_fixed(double value, int decimals)
{
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return "?";
    return std::string(buf, result.ptr);
}

// {1, 2, 3} gives "[1, 2, 3]", and an empty list gives "[]".
std::string format_number_list(const std::vector<int> &numbers)
{
    std::string text = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += std::to_string(numbers[i]);
    }
    return text + "]";
}

} // namespace detail

std::string DeviceInfo::product_id_hex() const
{
    return "0x" + hex_digits(product_id, 4);
}

// The default clock and sleep are the real ones, and an empty log becomes a no-op so later `log_`
// calls need no check.
Stm32Bootloader::Stm32Bootloader(serial_link::SerialLink &port, LogFn log)
    : port_(port), log_(std::move(log)), clock_(steady_seconds), sleep_(sleep_seconds)
{
    if (!log_)
        log_ = [](const std::string &) {};
}

// An empty function puts back the real clock or sleep, so an injected pair can be undone.
void Stm32Bootloader::set_clock(MonotonicClock clock, SleepFn sleep)
{
    clock_ = clock ? std::move(clock) : MonotonicClock(steady_seconds);
    sleep_ = sleep ? std::move(sleep) : SleepFn(sleep_seconds);
}

// --- framing -------------------------------------------------------------------------------------------

std::string Stm32Bootloader::Context::str() const
{
    // With digits 8 and value 0x08000000, the text gains "08000000"; with digits ≤ 0 the text
    // stands alone.
    if (digits <= 0)
        return text;
    return std::string(text) + hex_digits(value, digits);
}

// XOR of every byte, starting from 0: 12 34 gives 0x26, and an empty span gives 0.
std::uint8_t Stm32Bootloader::xor_checksum(std::span<const std::uint8_t> data)
{
    std::uint8_t sum = 0;
    for (const auto byte : data)
        sum ^= byte;
    return sum;
}

void Stm32Bootloader::write(const Bytes &data)
{
    port_.write(data);
}

// A short count means the link's timeout ran out first, which is reported as no reply from the
// bootloader.
void Stm32Bootloader::read_exact(std::span<std::uint8_t> out, const Context &context)
{
    // A link must not return more than asked; read_into never writes past `out`.
    if (port_.read_into(out) < out.size())
        throw BootloaderError(substitute(NO_REPLY_MSG, context.str()));
}

Bytes Stm32Bootloader::read_exact(std::size_t n, const Context &context)
{
    Bytes data(n);
    read_exact(std::span<std::uint8_t>(data), context);
    return data;
}

// Reads exactly one byte. ACK returns, NACK raises the distinct `BootloaderCommandRefused`, and
// any other byte is a protocol error naming that byte.
void Stm32Bootloader::wait_ack(const Context &context)
{
    std::uint8_t reply = 0;
    read_exact(std::span<std::uint8_t>(&reply, 1), context);
    if (reply == ACK)
        return;
    if (reply == NACK)
        throw BootloaderCommandRefused("Le bootloader a refusé la commande (" + context.str() + ").");
    throw BootloaderError("Réponse inattendue du bootloader pendant '" + context.str() + "' (0x" + hex_digits(reply, 2)
                          + ").");
}

void Stm32Bootloader::send_command(std::uint8_t cmd, Answer answer)
{
    // Each command starts on a clean line: whatever a previous exchange left behind is not its answer.
    port_.discard_input();
    // The complement guards the code: 0x31 goes out as 31 CE.
    tx_.assign({cmd, static_cast<std::uint8_t>(cmd ^ 0xFF)});
    write(tx_);
    const Context context{"envoi commande 0x", 2, cmd};
    try {
        wait_ack(context);
    } catch (const BootloaderCommandRefused &refusal) {
        // The chip refused the command code itself: callers tell "unknown command" apart by this field.
        throw BootloaderCommandRefused(refusal.what(), cmd);
    }
    // With `ack_only`, nothing may follow the ACK; with `data_follows`, the caller reads the reply
    // and checks the line itself.
    if (answer == Answer::ack_only)
        expect_quiet_line(context);
}

void Stm32Bootloader::send_tx_with_checksum(const Context &context)
{
    // The checksum covers everything already in `tx_`, so the frame must be complete before this
    // call.
    tx_.push_back(xor_checksum(tx_));
    write(tx_);
    wait_ack(context);
    expect_quiet_line(context);
}

void Stm32Bootloader::expect_quiet_line(const Context &context)
{
    std::uint8_t extra = 0;
    // A zero-wait read of one byte: anything already waiting is more than the protocol's answer.
    if (port_.read_available_into(std::span<std::uint8_t>(&extra, 1)) > 0)
        throw BootloaderError("Réponse inattendue du bootloader après '" + context.str() + "' (0x" + hex_digits(extra, 2)
                              + ") : octet en trop sur la ligne.");
}

void Stm32Bootloader::write_word(std::uint32_t word)
{
    // Sent without waiting: `get_checksum` needs to control the ACK that follows. 0x08000000 goes
    // as 08 00 00 00 08.
    tx_.assign({static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
    tx_.push_back(xor_checksum(tx_));
    write(tx_);
}

void Stm32Bootloader::send_word(std::uint32_t word, const Context &context)
{
    write_word(word);
    wait_ack(context);
    expect_quiet_line(context);
}

void Stm32Bootloader::send_erase_request(const Bytes &frame, const Context &context)
{
    // Erases can take far longer than a normal reply, so only this ACK waits `ERASE_ACK_TIMEOUT`.
    // The previous timeout is put back on both the success and failure paths.
    const auto previous = port_.timeout();
    port_.set_timeout(ERASE_ACK_TIMEOUT);
    try {
        write(frame);
        wait_ack(context);
        expect_quiet_line(context);
    } catch (...) {
        try {
            port_.set_timeout(previous);
        } catch (...) {
            // The original failure is what the user must see.
        }
        throw;
    }
    port_.set_timeout(previous);
}

// --- synchronisation -----------------------------------------------------------------------------------

void Stm32Bootloader::try_sync(const Context &context)
{
    // Old bytes are dropped first so a leftover ACK cannot be taken for the answer to this sync
    // byte.
    port_.discard_input();
    write({SYNC_BYTE});
    wait_ack(context);
}

bool Stm32Bootloader::already_synchronised()
{
    // A full GET exchange proves that a synchronised bootloader is answering commands; any
    // `BootloaderError` counts as no.
    try {
        port_.discard_input();
        get();
        return true;
    } catch (const BootloaderError &) {
        return false;
    }
}

void Stm32Bootloader::init_sequence(int attempts)
{
    // Holds the last attempt's failure, so the final error carries it as its cause.
    std::exception_ptr last_error;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        log_("Synchronisation avec le bootloader (tentative " + std::to_string(attempt) + "/"
             + std::to_string(attempts) + ")...");
        try {
            try_sync({"synchronisation initiale"});
            log_("Bootloader détecté.");
            return;
        } catch (const BootloaderError &) {
            last_error = std::current_exception();
        }
        // Also runs after the last failed attempt, just before the error is raised.
        sleep_(SYNC_RETRY_PAUSE_S);
    }
    // With `attempts` ≤ 0 the loop never runs, and the error is raised without a cause.
    if (last_error)
        throw_with_cause(BootloaderError(SYNC_FAILED_MSG), last_error);
    throw BootloaderError(SYNC_FAILED_MSG);
}

void Stm32Bootloader::init_sequence_manual(double timeout_s, double retry_interval_s, TickFn on_tick)
{
    // Elapsed time comes from `clock_`, so an injected clock drives the whole waiting window.
    const double start = clock_();
    const std::string whole_seconds = detail::format_fixed(timeout_s, 0);
    log_("En attente de la mise en bootloader manuelle du calculateur (jusqu'à " + whole_seconds + " s)...");
    std::exception_ptr last_error;
    for (;;) {
        const double elapsed = clock_() - start;
        // Called on every round, including the one that ends the wait, so a progress display can
        // reach the full timeout.
        if (on_tick)
            on_tick(elapsed);
        // The comparison is strict: with a 30 s window, a round at exactly 30.0 s still tries once
        // more.
        if (elapsed > timeout_s)
            break;
        try {
            try_sync({"synchronisation (attente manuelle)"});
            log_("Bootloader détecté après " + detail::format_fixed(elapsed, 1) + " s d'attente.");
            return;
        } catch (const BootloaderCommandRefused &) {
            last_error = std::current_exception();
            // A NACK to 0x7F comes from a bootloader that is already synchronised, as a previous erase
            // leaves it on these systems: no button press will make it ACK again, so confirm it answers
            // a real command instead of waiting out the window.
            if (already_synchronised()) {
                log_("Bootloader détecté après " + detail::format_fixed(elapsed, 1) + " s d'attente.");
                return;
            }
        } catch (const BootloaderError &) {
            last_error = std::current_exception();
        }
        sleep_(retry_interval_s);
    }
    const std::string message =
        "Impossible de synchroniser avec le bootloader STM32 après " + whole_seconds
        + " s d'attente. Vérifie que le composant a bien été mis en mode bootloader (bouton/cavalier BOOT0), "
          "que le câblage UART est correct, et que rien d'autre n'utilise le port COM.";
    if (last_error)
        throw_with_cause(BootloaderError(message), last_error);
    throw BootloaderError(message);
}

// --- session commands ----------------------------------------------------------------------------------

DeviceInfo Stm32Bootloader::get()
{
    send_command(CMD_GET, Answer::data_follows);
    // The first byte N announces N+1 bytes: the version, then N command codes. N = 11 gives 12
    // bytes, and `data[0]` always exists.
    const std::size_t n = read_exact(1, {"lecture GET (taille)"})[0];
    const Bytes data = read_exact(n + 1, {"lecture GET (données)"});
    wait_ack({"fin de GET"});
    expect_quiet_line({"fin de GET"});
    DeviceInfo info;
    info.bootloader_version = data[0];
    info.supported_commands.assign(data.begin() + 1, data.end());
    return info;
}

std::uint32_t Stm32Bootloader::get_id()
{
    send_command(CMD_GET_ID, Answer::data_follows);
    const std::size_t n = read_exact(1, {"lecture GET ID (taille)"})[0];
    const Bytes data = read_exact(n + 1, {"lecture GET ID (données)"});
    wait_ack({"fin de GET ID"});
    expect_quiet_line({"fin de GET ID"});
    // Two bytes are combined big-endian: 04 10 gives 0x0410.
    if (data.size() < 2)
        throw BootloaderError("Réponse GET ID incomplète : identifiant du composant sur un seul octet.");
    return (static_cast<std::uint32_t>(data[0]) << 8) | data[1];
}

void Stm32Bootloader::go(std::uint32_t address)
{
    send_command(CMD_GO);
    // Once the address is acknowledged the application runs and may talk on the line: nothing is checked.
    tx_ = address_bytes(address);
    tx_.push_back(xor_checksum(tx_));
    write(tx_);
    wait_ack({"commande GO (adresse)"});
}

// --- memory commands -----------------------------------------------------------------------------------

void Stm32Bootloader::extended_erase_mass()
{
    log_("Effacement complet de la mémoire flash (peut prendre jusqu'à 20-30 s)...");
    send_command(CMD_EXTENDED_ERASE);
    // Count 0xFFFF asks for a global erase, and 0x00 is the XOR of FF FF.
    send_erase_request({0xFF, 0xFF, 0x00}, {"effacement de masse"});
    log_("Effacement terminé.");
}

void Stm32Bootloader::extended_erase_sectors(const std::vector<int> &sector_numbers)
{
    if (sector_numbers.empty())
        throw std::invalid_argument("Liste de secteurs à effacer vide.");
    if (sector_numbers.size() > EXTENDED_ERASE_MAX_SECTORS)
        throw std::invalid_argument("Liste de secteurs à effacer trop longue.");
    for (const int sector : sector_numbers) {
        if (sector < 0 || sector > EXTENDED_ERASE_MAX_SECTOR_NUMBER)
            throw std::invalid_argument("Numéro de secteur à effacer invalide : " + std::to_string(sector) + ".");
    }
    log_("Effacement des secteurs de flash " + detail::format_number_list(sector_numbers)
         + " (préserve le reste de la mémoire)...");
    send_command(CMD_EXTENDED_ERASE);

    Bytes block;
    // The frame is count−1 on two bytes, each sector on two bytes, then the XOR over all of them.
    // Sectors {2, 3} give 00 01 00 02 00 03 and checksum 00.
    const std::size_t count_minus_one = sector_numbers.size() - 1;
    block.push_back(static_cast<std::uint8_t>(count_minus_one >> 8));
    block.push_back(static_cast<std::uint8_t>(count_minus_one));
    for (const int sector : sector_numbers) {
        block.push_back(static_cast<std::uint8_t>(sector >> 8));
        block.push_back(static_cast<std::uint8_t>(sector));
    }
    block.push_back(xor_checksum(block));
    send_erase_request(block, {"effacement de secteurs"});
    log_("Effacement terminé.");
}

void Stm32Bootloader::erase_mass_legacy()
{
    log_("Effacement complet de la mémoire flash (commande historique 0x43, peut prendre jusqu'à 20-30 s)...");
    send_command(CMD_ERASE);
    // 0x00 is the fixed second byte of the global erase, not a checksum over 0xFF.
    send_erase_request({0xFF, 0x00}, {"effacement de masse (commande historique)"});
    log_("Effacement terminé.");
}

void Stm32Bootloader::erase_pages_legacy(const std::vector<int> &page_numbers)
{
    if (page_numbers.empty())
        throw std::invalid_argument("Liste de pages à effacer vide.");
    for (const int page : page_numbers) {
        if (page < 0)
            throw std::invalid_argument("Numéro de page à effacer invalide : " + std::to_string(page) + ".");
    }
    // Each page number travels in a single byte, so anything past 255 cannot be expressed by this
    // command.
    for (const int page : page_numbers) {
        if (page > 255)
            throw BootloaderError(TOO_MANY_PAGES_MSG);
    }
    log_("Effacement des pages de flash " + detail::format_number_list(page_numbers)
         + " (préserve le reste de la mémoire, commande historique 0x43)...");
    // A count byte of 0xFF would be read as a global erase: a list of 256 pages goes as two requests.
    for (std::size_t first = 0; first < page_numbers.size(); first += LEGACY_ERASE_MAX_PAGES) {
        // Each chunk is a separate erase command with its own count byte; the last chunk takes
        // whatever pages remain.
        const std::size_t count = std::min(LEGACY_ERASE_MAX_PAGES, page_numbers.size() - first);
        send_command(CMD_ERASE);
        Bytes block;
        // The count goes as count−1, so 3 pages send 0x02.
        block.push_back(static_cast<std::uint8_t>(count - 1));
        for (std::size_t i = first; i < first + count; ++i)
            block.push_back(static_cast<std::uint8_t>(page_numbers[i]));
        block.push_back(xor_checksum(block));
        send_erase_request(block, {"effacement de pages (commande historique)"});
    }
    log_("Effacement terminé.");
}

void Stm32Bootloader::write_memory_block(std::uint32_t address, std::span<const std::uint8_t> data)
{
    // The length byte carries size−1, so a block holds from 1 to `MAX_BLOCK_SIZE` bytes.
    if (data.empty() || data.size() > MAX_BLOCK_SIZE)
        throw std::invalid_argument("Taille de bloc invalide pour l'écriture mémoire.");
    send_command(CMD_WRITE_MEMORY);
    send_word(address, {"écriture mémoire (adresse)"});
    tx_.clear();
    // The frame is size−1, the data, then the checksum that `send_tx_with_checksum` adds over
    // both. Four bytes AA BB CC DD go as 03 AA BB CC DD 03 (03^AA^BB^CC^DD).
    tx_.push_back(static_cast<std::uint8_t>(data.size() - 1));
    tx_.insert(tx_.end(), data.begin(), data.end());
    send_tx_with_checksum({"écriture mémoire @0x", 8, address});
}

Bytes Stm32Bootloader::read_memory_block(std::uint32_t address, int length)
{
    // Same bounds as `read_memory_into`, checked here before allocating the buffer.
    if (length <= 0 || length > static_cast<int>(MAX_BLOCK_SIZE))
        throw std::invalid_argument("Taille de bloc invalide pour la lecture mémoire.");
    Bytes data(static_cast<std::size_t>(length));
    read_memory_into(address, data);
    return data;
}

void Stm32Bootloader::read_memory_into(std::uint32_t address, std::span<std::uint8_t> out)
{
    if (out.empty() || out.size() > MAX_BLOCK_SIZE)
        throw std::invalid_argument("Taille de bloc invalide pour la lecture mémoire.");
    send_command(CMD_READ_MEMORY);
    send_word(address, {"lecture mémoire (adresse)"});
    // Reading 4 bytes sends 03 FC.
    const auto count = static_cast<std::uint8_t>(out.size() - 1);
    // A lone byte is protected by its complement, like a command code.
    tx_.assign({count, static_cast<std::uint8_t>(count ^ 0xFF)});
    write(tx_);
    wait_ack({"lecture mémoire @0x", 8, address}); // the data follows the ACK at once
    const Context context{"lecture des données @0x", 8, address};
    read_exact(out, context);
    expect_quiet_line(context);
}

std::uint32_t Stm32Bootloader::get_checksum(std::uint32_t address, std::uint32_t length)
{
    // The chip works on whole 32-bit words: 8 bytes at 0x08000000 go as a size of 2 words.
    if (length == 0 || length % 4 != 0 || address % 4 != 0)
        throw std::invalid_argument("Zone invalide pour la somme de contrôle : adresse et taille multiples de 4.");
    send_command(CMD_GET_CHECKSUM);
    send_word(address, {"somme de contrôle (adresse)"});
    // The size goes in 32-bit words, then the CRC unit's settings, each acknowledged on its own.
    send_word(length / 4, {"somme de contrôle (taille en mots)"});
    send_word(CRC_POLYNOMIAL, {"somme de contrôle (polynôme)"});
    // The ACK of the initial value may be followed at once by the chip's second ACK, sent once its CRC
    // unit is done: nothing is checked between the two.
    write_word(CRC_INITIAL_VALUE);
    wait_ack({"somme de contrôle (valeur initiale)"});
    const Context context{"somme de contrôle @0x", 8, address};
    wait_ack(context);
    // The result is four CRC bytes, most significant first, followed by their XOR.
    std::uint8_t answer[5];
    read_exact(std::span<std::uint8_t>(answer), context);
    expect_quiet_line(context);
    // Only the first four bytes enter the check, which is compared with the fifth.
    if (xor_checksum(std::span<const std::uint8_t>(answer, 4)) != answer[4])
        throw BootloaderError("Réponse inattendue du bootloader pendant '" + context.str()
                              + "' : somme de contrôle reçue altérée.");
    return (static_cast<std::uint32_t>(answer[0]) << 24) | (static_cast<std::uint32_t>(answer[1]) << 16)
           | (static_cast<std::uint32_t>(answer[2]) << 8) | answer[3];
}

// A table-driven, MSB-first CRC over `CRC_POLYNOMIAL`, without reflection or final XOR, seeded by
// the caller. Trailing bytes that do not fill a whole word are ignored.
std::uint32_t stm32_crc(std::span<const std::uint8_t> data, std::uint32_t crc)
{
    // Built once, on the first call; each entry is the byte shifted to the top and run through
    // eight polynomial steps.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 0x80000000U) ? (c << 1) ^ CRC_POLYNOMIAL : c << 1;
            t[i] = c;
        }
        return t;
    }();
    // Each word enters most significant byte first, the word being read little-endian from memory.
    for (std::size_t at = 0; at + 4 <= data.size(); at += 4) {
        // k runs from 3 down to 0, so memory bytes 01 02 03 04 enter the CRC as 04 03 02 01.
        for (int k = 3; k >= 0; --k)
            crc = (crc << 8) ^ table[((crc >> 24) ^ data[at + static_cast<std::size_t>(k)]) & 0xFF];
    }
    return crc;
}

} // namespace flasher_core::stm32_bootloader
