/*
 * Simulates a DfuSe bootloader chip answering DFU class requests: class_request dispatches to
 * dnload, upload and get_status or changes state directly. A download only records a pending
 * operation and enters a SYNC state; the next GETSTATUS executes it (a command, a block write or
 * leaving DFU mode) and a further GETSTATUS reports its outcome. Flash contents live in a per-chip
 * file accessed with pread/pwrite at offsets from FLASH_BASE; the other alternate settings are
 * served from a constant table or filled bytes. The mode, DFU state and address pointer are read
 * from the SimDir and written back on leave, unplug or destruction when they differ from what was
 * loaded, and each operation is recorded in the directory's event log. Configured faults can
 * refuse a write, cut it short as an unplug, or weaken one byte.
 */
#include "dfuse_chip.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace dfuse_sim {

namespace {

std::string hex(std::uint32_t value)
{
    // Always eight upper-case hex digits, e.g. 134217728 gives "0x08000000".
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

std::uint32_t le32(const std::uint8_t *p)
{
    // Little-endian: the bytes 00 40 00 08 give 0x08004000. p[3] is widened before its shift so
    // the top byte is not shifted into an int's sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Factory option bytes of an F405 (RM0090: FLASH_OPTCR 0x0FFFAAED), as read at 0x1FFFC000.
const std::uint8_t OPTION_BYTES[16] = {0xED, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

} // namespace

const std::vector<AltSetting> &alt_settings()
{
    // The index in this table is the alternate setting number that set_alt accepts; base and size
    // bound every upload, command and write on that setting. The table is built once, on first
    // call.
    static const std::vector<AltSetting> alts = {
        {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", FLASH_BASE, FLASH_SIZE},
        {"@Option Bytes  /0x1FFFC000/01*016 e", 0x1FFFC000, 16},
        {"@OTP Memory /0x1FFF7800/01*512 e,01*016 e", 0x1FFF7800, 512 + 16},
        {"@Device Feature/0xFFFF0000/01*004 e", 0xFFFF0000, 4},
    };
    return alts;
}

// state_ and loaded_ start equal, so the destructor can tell whether this run changed anything.
DfuseChip::DfuseChip(const SimDir &dir, int index, const SimConfig &config)
    : dir_(dir), index_(index), config_(config), state_(dir.read_state(index)), loaded_(state_)
{
    // The flash file is made ready by the directory before it is opened read-write.
    dir_.ensure_flash(index_);
    flash_fd_ = ::open(dir_.flash_path(index_).c_str(), O_RDWR);
    // A chip found in dfuERROR by a new run keeps its error until CLRSTATUS, as the real one does.
    if (state_.dfu_state == STATE_ERROR)
        status_ = STATUS_ERR_TARGET;
}

bool DfuseChip::in_dfu_mode() const { return state_.mode == Mode::dfu; }

bool DfuseChip::set_alt(int alt)
{
    // With four settings, only 0 to 3 are accepted; a refused number leaves the current setting
    // unchanged.
    if (alt < 0 || alt >= static_cast<int>(alt_settings().size()))
        return false;
    alt_ = alt;
    return true;
}

DfuseChip::~DfuseChip()
{
    // A run that changed nothing (a listing) leaves the state file alone: a state set meanwhile by another
    // run or by the bench (a board unplugged, reset into DFU mode) is not overwritten with the old one.
    if (!(state_ == loaded_))
        save();
    if (flash_fd_ >= 0)
        ::close(flash_fd_);
}

void DfuseChip::set_state(int state) { state_.dfu_state = state; }

void DfuseChip::save() const
{
    dir_.write_state(index_, state_);
    loaded_ = state_;
}

int DfuseChip::stall()
{
    status_ = STATUS_ERR_STALLEDPKT;
    set_state(STATE_ERROR);
    return USB_ERROR_PIPE;
}

int DfuseChip::class_request(std::uint8_t request, std::uint16_t value, std::uint8_t *data, std::uint16_t length)
{
    // In application mode or unplugged, every request fails as if no device answered.
    if (!in_dfu_mode())
        return USB_ERROR_NO_DEVICE;
    switch (request) {
    case DFU_DNLOAD:
        return dnload(value, data, length);
    case DFU_UPLOAD:
        return upload(value, data, length);
    case DFU_GETSTATUS:
        return get_status(data, length);
    case DFU_CLRSTATUS:
        // Clears any error from any state, including one inherited from an earlier run.
        status_ = STATUS_OK;
        set_state(STATE_IDLE);
        return 0;
    case DFU_GETSTATE:
        if (length < 1)
            return stall();
        data[0] = static_cast<std::uint8_t>(state_.dfu_state);
        return 1;
    case DFU_ABORT:
        // A download waiting for its GETSTATUS is dropped without being executed.
        pending_ = Pending::none;
        set_state(STATE_IDLE);
        return 0;
    case DFU_DETACH: // the bootloader is already in DFU mode: nothing to detach
        return 0;
    default:
        return stall();
    }
}

int DfuseChip::dnload(std::uint16_t block, const std::uint8_t *data, std::uint16_t length)
{
    // Downloads are accepted only from dfuIDLE or dfuDNLOAD-IDLE; a transfer above TRANSFER_SIZE
    // stalls too.
    if (state_.dfu_state != STATE_IDLE && state_.dfu_state != STATE_DNLOAD_IDLE)
        return stall();
    if (length > TRANSFER_SIZE)
        return stall();
    pending_block_ = block;
    pending_data_.assign(data, data + length);
    // Zero length asks to leave DFU mode; block 0 carries a command; block n ≥ 2 is data for
    // address + (n − 2)·TRANSFER_SIZE; block 1 stalls.
    if (length == 0)
        pending_ = Pending::leave;
    else if (block == 0)
        pending_ = Pending::command;
    else if (block >= 2)
        pending_ = Pending::write;
    else
        return stall();
    set_state(pending_ == Pending::leave ? STATE_MANIFEST_SYNC : STATE_DNLOAD_SYNC);
    // Reports the bytes accepted; nothing happens to flash until the following GETSTATUS.
    return length;
}

int DfuseChip::upload(std::uint16_t block, std::uint8_t *data, std::uint16_t length)
{
    if (state_.dfu_state != STATE_IDLE && state_.dfu_state != STATE_UPLOAD_IDLE)
        return stall();
    // Block 0 returns the list of supported commands, cut to the requested length, and ends the
    // upload.
    if (block == 0) {
        const std::uint8_t commands[] = {CMD_GET_COMMANDS, CMD_SET_ADDRESS, CMD_ERASE, CMD_READ_UNPROTECT};
        const auto n = std::min<std::size_t>(length, sizeof commands);
        std::memcpy(data, commands, n);
        set_state(STATE_IDLE);
        return static_cast<int>(n);
    }
    if (block < 2)
        return stall();
    const AltSetting &alt = alt_settings()[alt_];
    // Block 2 reads at the address pointer, block 3 one transfer further; computed in 64 bits so a
    // large block number cannot wrap round.
    const std::uint64_t address = state_.address + static_cast<std::uint64_t>(block - 2) * TRANSFER_SIZE;
    if (address < alt.base || address >= static_cast<std::uint64_t>(alt.base) + alt.size) {
        status_ = STATUS_ERR_ADDRESS;
        set_state(STATE_ERROR);
        return USB_ERROR_PIPE;
    }
    const auto offset = static_cast<std::uint32_t>(address - alt.base);
    // A read is cut at the end of the region: with the 16-byte option-byte setting, a 2048-byte
    // request at offset 0 returns 16 bytes.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, alt.size - offset));
    if (alt_ == 0) {
        if (::pread(flash_fd_, data, n, offset) != static_cast<ssize_t>(n))
            return USB_ERROR_IO;
    } else if (alt_ == 1) {
        std::memcpy(data, OPTION_BYTES + offset, n);
    } else {
        // Setting 2 reads as 0xFF, setting 3 as zeros.
        std::memset(data, alt_ == 2 ? 0xFF : 0x00, n);
    }
    // A short read ends the upload in dfuIDLE; a full one stays in dfuUPLOAD-IDLE for the next
    // block.
    set_state(n < length ? STATE_IDLE : STATE_UPLOAD_IDLE);
    return static_cast<int>(n);
}

int DfuseChip::get_status(std::uint8_t *data, std::uint16_t length)
{
    if (length < 6)
        return stall();
    int state = state_.dfu_state;
    int poll = config_.poll_ms;
    // The first GETSTATUS after a download runs it and reports dfuDNBUSY with the poll timeout;
    // the next one reports dfuDNLOAD-IDLE or dfuERROR from the stored status.
    if (state == STATE_DNLOAD_SYNC) {
        // A mass erase keeps the part busy far longer than a page, and it says so in its poll timeout.
        if (pending_ == Pending::command && pending_data_.size() == 1 && pending_data_[0] == CMD_ERASE
            && config_.mass_erase_poll_ms)
            poll = *config_.mass_erase_poll_ms;
        const int result = execute_pending();
        // A negative result is a USB error (the board unplugged mid-write) and is returned instead
        // of a status reply.
        if (result < 0)
            return result;
        status_ = static_cast<std::uint8_t>(result);
        state = STATE_DNBUSY;
        set_state(state);
    } else if (state == STATE_DNBUSY) {
        state = status_ == STATUS_OK ? STATE_DNLOAD_IDLE : STATE_ERROR;
        set_state(state);
    } else if (state == STATE_MANIFEST_SYNC) {
        // The chip answers once more, then resets into its application at the address pointer.
        pending_ = Pending::none;
        // The state is saved immediately, so the application mode is recorded even if later
        // requests fail.
        dir_.append_event(index_, "leave " + hex(state_.address));
        state_.mode = Mode::app;
        state_.dfu_state = STATE_IDLE;
        save();
        state = STATE_MANIFEST;
    }
    // Reply layout: status, a three-byte little-endian poll timeout, state, and string index 0. A
    // poll of 1500 ms is sent as DC 05 00, and only while busy.
    data[0] = status_;
    if (state != STATE_DNBUSY)
        poll = 0;
    data[1] = poll & 0xFF;
    data[2] = (poll >> 8) & 0xFF;
    data[3] = (poll >> 16) & 0xFF;
    data[4] = static_cast<std::uint8_t>(state);
    data[5] = 0;
    return 6;
}

int DfuseChip::execute_pending()
{
    const Pending pending = pending_;
    // Cleared before running, so a pending operation executes at most once.
    pending_ = Pending::none;
    if (pending == Pending::command)
        return run_command();
    if (pending == Pending::write) {
        const std::uint8_t result = write_block();
        // A write cut short by an unplug answers as a vanished device rather than with a status.
        if (state_.mode == Mode::unplugged)
            return USB_ERROR_NO_DEVICE;
        return result;
    }
    return STATUS_OK;
}

std::uint8_t DfuseChip::run_command()
{
    const std::vector<std::uint8_t> &cmd = pending_data_;
    const AltSetting &alt = alt_settings()[alt_];
    // Compares the offset from base with the size, so base + size is never computed.
    auto in_region = [&](std::uint32_t a) { return a >= alt.base && a - alt.base < alt.size; };
    // Commands are told apart by first byte and length: a set-address or sector erase carries a
    // four-byte address, while a lone erase byte is a mass erase. Read-unprotect mass-erases on
    // any setting; anything else fails with errTARGET.
    if (cmd[0] == CMD_SET_ADDRESS && cmd.size() == 5) {
        const std::uint32_t address = le32(&cmd[1]);
        if (!in_region(address))
            return STATUS_ERR_TARGET;
        state_.address = address;
        return STATUS_OK;
    }
    if (cmd[0] == CMD_ERASE && cmd.size() == 5) {
        const std::uint32_t address = le32(&cmd[1]);
        if (alt_ != 0 || !in_region(address))
            return STATUS_ERR_TARGET;
        erase_sector_at(address);
        return STATUS_OK;
    }
    if (cmd[0] == CMD_ERASE && cmd.size() == 1) {
        if (alt_ != 0)
            return STATUS_ERR_TARGET;
        mass_erase();
        return STATUS_OK;
    }
    if (cmd[0] == CMD_READ_UNPROTECT && cmd.size() == 1) {
        mass_erase();
        dir_.append_event(index_, "read-unprotect");
        return STATUS_OK;
    }
    return STATUS_ERR_TARGET;
}

void DfuseChip::erase_sector_at(std::uint32_t address)
{
    std::uint32_t start = 0;
    // The sectors are walked in order, adding each size to `start`; the first whose end lies
    // beyond the address's offset is erased. If the first sector were 0x4000 bytes, 0x08004000
    // would select the second, starting at 0x4000. An address past every sector erases nothing.
    for (std::uint32_t size : sector_sizes()) {
        if (address - FLASH_BASE < start + size) {
            const std::vector<std::uint8_t> erased(size, 0xFF);
            [[maybe_unused]] const auto n = ::pwrite(flash_fd_, erased.data(), size, start);
            dir_.append_event(index_, "erase " + hex(FLASH_BASE + start));
            return;
        }
        start += size;
    }
}

void DfuseChip::mass_erase()
{
    // Every flash byte returns to 0xFF, the erased value.
    const std::vector<std::uint8_t> erased(FLASH_SIZE, 0xFF);
    [[maybe_unused]] const auto n = ::pwrite(flash_fd_, erased.data(), FLASH_SIZE, 0);
    dir_.append_event(index_, "mass-erase");
}

std::uint8_t DfuseChip::write_block()
{
    const AltSetting &alt = alt_settings()[alt_];
    // Uses the same block-to-address rule as upload.
    const std::uint64_t address = state_.address + static_cast<std::uint64_t>(pending_block_ - 2) * TRANSFER_SIZE;
    if (alt_ != 0)
        return STATUS_ERR_TARGET;
    if (address < alt.base || address + pending_data_.size() > static_cast<std::uint64_t>(alt.base) + alt.size)
        return STATUS_ERR_ADDRESS;
    const auto offset = static_cast<std::uint32_t>(address - alt.base);
    const auto end = offset + static_cast<std::uint32_t>(pending_data_.size());
    // Fault offsets are flash offsets and count only when they fall within this block's bytes.
    auto covers = [&](const std::optional<std::uint32_t> &at) { return at && *at >= offset && *at < end; };

    std::uint32_t count = end - offset;
    // A refused write leaves the whole block untouched.
    if (covers(config_.fail_write_at)) {
        dir_.append_event(index_, "write-refused " + hex(FLASH_BASE + *config_.fail_write_at));
        return STATUS_ERR_WRITE;
    }
    if (covers(config_.unplug_at))
        count = *config_.unplug_at - offset;

    std::vector<std::uint8_t> cells(count);
    if (::pread(flash_fd_, cells.data(), count, offset) != static_cast<ssize_t>(count))
        return STATUS_ERR_WRITE;
    for (std::uint32_t i = 0; i < count; ++i)
        cells[i] &= pending_data_[i]; // programming clears bits, never sets them
    if (covers(config_.corrupt_at) && *config_.corrupt_at < offset + count) {
        std::uint8_t &weak = cells[*config_.corrupt_at - offset];
        // 0x30 becomes 0x20; a byte already 0 stays 0. The fault applies only inside the part
        // actually written.
        weak &= static_cast<std::uint8_t>(weak - 1); // loses its lowest set bit
    }
    [[maybe_unused]] const auto n = ::pwrite(flash_fd_, cells.data(), count, offset);
    dir_.append_event(index_, "write " + hex(FLASH_BASE + offset) + " " + std::to_string(count));

    // A shortened write is recorded as an unplug and saved at once, so later requests in this run
    // and later runs see the board as gone.
    if (count < end - offset) {
        dir_.append_event(index_, "unplugged");
        state_.mode = Mode::unplugged;
        save();
    }
    return STATUS_OK;
}

} // namespace dfuse_sim
