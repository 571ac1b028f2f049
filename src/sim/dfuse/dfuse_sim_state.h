// On-disk state of the simulated DfuSe devices, shared by the stand-in libusb that dfu-util loads and by
// the tests and the bench that set it up and inspect it. Every dfu-util run is a new process, so whatever
// a real chip keeps between two runs (its flash, whether it is still in its bootloader, the DFU state and
// the address pointer) lives in files of one folder, named by DFUSE_SIM_DIR:
//
//   config          knobs, one "key=value" a line (see SimConfig)
//   flash<i>.bin    the 1 MiB internal flash of device i (created erased)
//   state<i>        "mode=dfu|app|unplugged", "dfu_state=<n>", "address=<n>"
//   events.log      one line per operation the chips carried out ("dev0 erase 0x08000000", ...)
//   runs.log        the process id of each dfu-util run, one a line
//
// POSIX only: no Qt, so the stand-in library loads into dfu-util with nothing but the C++ runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dfuse_sim {

inline constexpr char DIR_ENV[] = "DFUSE_SIM_DIR";

inline constexpr std::uint32_t FLASH_BASE = 0x08000000;
inline constexpr std::uint32_t FLASH_SIZE = 1024 * 1024;
// STM32F405/407 sectors: 4 x 16 KiB, 1 x 64 KiB, 7 x 128 KiB.
std::vector<std::uint32_t> sector_sizes();

// Fault and timing knobs. Offsets count from the start of flash.
struct SimConfig {
    int devices = 1;                            // identical chips plugged in (serials differ)
    bool open_refused = false;                  // libusb_open fails with LIBUSB_ERROR_ACCESS
    bool claim_busy = false;                    // another program holds the interface: LIBUSB_ERROR_BUSY
    std::optional<std::uint32_t> fail_write_at; // a download covering this offset ends in errWRITE
    std::optional<std::uint32_t> unplug_at;     // the chip is pulled out while writing this offset
    std::optional<std::uint32_t> corrupt_at;    // a weak cell: this byte loses its lowest set bit, silently
    int poll_ms = 1;                            // bwPollTimeout announced for every operation
    std::optional<int> mass_erase_poll_ms;      // bwPollTimeout announced for a mass erase instead
};

enum class Mode { dfu, app, unplugged };

struct DeviceState {
    Mode mode = Mode::dfu;
    int dfu_state = 2; // dfuIDLE
    std::uint32_t address = FLASH_BASE;

    friend bool operator==(const DeviceState &, const DeviceState &) = default;
};

class SimDir {
public:
    explicit SimDir(std::string path);

    const std::string &path() const { return path_; }

    SimConfig read_config() const;
    void write_config(const SimConfig &config) const;

    DeviceState read_state(int device) const;
    void write_state(int device, const DeviceState &state) const;

    // The serial number string of device i, as its descriptor gives it.
    static std::string serial(int device);

    std::string flash_path(int device) const;
    // Creates the flash file erased (all 0xFF) when it does not exist.
    void ensure_flash(int device) const;
    std::vector<std::uint8_t> read_flash(int device) const;
    void write_flash(int device, const std::vector<std::uint8_t> &content) const;

    void append_run(long pid) const;
    std::vector<long> runs() const;

    void append_event(int device, const std::string &event) const;
    std::vector<std::string> events() const;
    void clear_events() const;

private:
    std::string path_;
};

} // namespace dfuse_sim
