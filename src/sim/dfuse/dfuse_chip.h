// The USB DFU bootloader of an STM32F405 as seen from its control endpoint: the DFU 1.1 state machine
// with ST's DfuSe extensions (application note AN3156). DNLOAD block 0 carries commands (0x21 set address
// pointer, 0x41 page erase with an address or mass erase without, 0x92 read unprotect), blocks from 2
// carry data for the address pointer + (block - 2) * wTransferSize, and an empty DNLOAD asks the chip to
// leave: the next GETSTATUS reports dfuMANIFEST and the chip starts its application. A command or a write
// is carried out on the GETSTATUS that follows it, which answers dfuDNBUSY; the one after that tells how
// it went. Flash programming only clears bits, as on the real part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dfuse_sim_state.h"

namespace dfuse_sim {

inline constexpr std::uint16_t TRANSFER_SIZE = 2048;

// DFU 1.1 class requests.
inline constexpr std::uint8_t DFU_DETACH = 0;
inline constexpr std::uint8_t DFU_DNLOAD = 1;
inline constexpr std::uint8_t DFU_UPLOAD = 2;
inline constexpr std::uint8_t DFU_GETSTATUS = 3;
inline constexpr std::uint8_t DFU_CLRSTATUS = 4;
inline constexpr std::uint8_t DFU_GETSTATE = 5;
inline constexpr std::uint8_t DFU_ABORT = 6;

// DFU states.
inline constexpr int STATE_IDLE = 2;
inline constexpr int STATE_DNLOAD_SYNC = 3;
inline constexpr int STATE_DNBUSY = 4;
inline constexpr int STATE_DNLOAD_IDLE = 5;
inline constexpr int STATE_MANIFEST_SYNC = 6;
inline constexpr int STATE_MANIFEST = 7;
inline constexpr int STATE_UPLOAD_IDLE = 9;
inline constexpr int STATE_ERROR = 10;

// DFU status codes.
inline constexpr std::uint8_t STATUS_OK = 0x00;
inline constexpr std::uint8_t STATUS_ERR_TARGET = 0x01;
inline constexpr std::uint8_t STATUS_ERR_WRITE = 0x03;
inline constexpr std::uint8_t STATUS_ERR_ADDRESS = 0x08;
inline constexpr std::uint8_t STATUS_ERR_STALLEDPKT = 0x0F;

// DfuSe commands in DNLOAD block 0.
inline constexpr std::uint8_t CMD_GET_COMMANDS = 0x00;
inline constexpr std::uint8_t CMD_SET_ADDRESS = 0x21;
inline constexpr std::uint8_t CMD_ERASE = 0x41;
inline constexpr std::uint8_t CMD_READ_UNPROTECT = 0x92;

// The alternate settings of the part, in order, with the memory each one reaches.
struct AltSetting {
    const char *name;
    std::uint32_t base;
    std::uint32_t size;
};
const std::vector<AltSetting> &alt_settings();

// Negative libusb error codes used by the chip's answers.
inline constexpr int USB_ERROR_IO = -1;
inline constexpr int USB_ERROR_NO_DEVICE = -4;
inline constexpr int USB_ERROR_PIPE = -9;

class DfuseChip {
public:
    DfuseChip(const SimDir &dir, int index, const SimConfig &config);
    // Keeps the DFU state and the address pointer for the next run, as the powered chip does.
    ~DfuseChip();
    DfuseChip(const DfuseChip &) = delete;
    DfuseChip &operator=(const DfuseChip &) = delete;

    int index() const { return index_; }
    bool in_dfu_mode() const;
    bool set_alt(int alt);

    // One class request on the DFU interface; returns the bytes transferred or a negative libusb error.
    int class_request(std::uint8_t request, std::uint16_t value, std::uint8_t *data, std::uint16_t length);

private:
    enum class Pending { none, command, write, leave };

    int dnload(std::uint16_t block, const std::uint8_t *data, std::uint16_t length);
    int upload(std::uint16_t block, std::uint8_t *data, std::uint16_t length);
    int get_status(std::uint8_t *data, std::uint16_t length);
    // Carries out the pending command or write; returns the DFU status code, or a negative libusb error
    // when the chip is gone.
    int execute_pending();
    std::uint8_t run_command();
    std::uint8_t write_block();
    void erase_sector_at(std::uint32_t address);
    void mass_erase();
    int stall();
    void set_state(int state);
    // Leaving and unplugging are saved at once: the run may end abruptly right after them.
    void save() const;

    const SimDir &dir_;
    int index_;
    SimConfig config_;
    DeviceState state_;
    mutable DeviceState loaded_; // the state as this run found it, or last saved it
    int alt_ = 0;
    std::uint8_t status_ = STATUS_OK;
    Pending pending_ = Pending::none;
    std::uint16_t pending_block_ = 0;
    std::vector<std::uint8_t> pending_data_;
    int flash_fd_ = -1;
};

} // namespace dfuse_sim
