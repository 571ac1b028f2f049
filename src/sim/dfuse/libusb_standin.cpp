// A stand-in for libusb-1.0 with the ABI of Debian's libusb 1.0.26, carrying only what dfu-util 0.11
// calls. dfu-util loads it instead of the real library (LD_LIBRARY_PATH) and finds on its "bus" the
// STM32F405 DfuSe bootloaders described by the folder that DFUSE_SIM_DIR names. Never linked into the
// program.
#include <libusb-1.0/libusb.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dfuse_chip.h"

using dfuse_sim::DfuseChip;

namespace {

// Identity of every simulated device. The string indices match string_descriptor_text, and the
// alternate settings' names take consecutive indices from STRING_FIRST_ALT.
constexpr std::uint16_t VID_ST = 0x0483;
constexpr std::uint16_t PID_DFU = 0xDF11;
constexpr std::uint16_t BCD_DEVICE = 0x2200;
constexpr std::uint8_t STRING_MANUFACTURER = 1;
constexpr std::uint8_t STRING_PRODUCT = 2;
constexpr std::uint8_t STRING_SERIAL = 3;
constexpr std::uint8_t STRING_FIRST_ALT = 4;
constexpr std::uint8_t USB_DT_DFU = 0x21;

// DFU functional descriptor of the part: bitCanDnload | bitCanUpload | bitWillDetach, detach timeout
// 255 ms, wTransferSize 2048, DfuSe 1.1a.
constexpr unsigned char DFU_FUNCTIONAL[9] = {9, USB_DT_DFU, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01};

} // namespace

// One per libusb_init: the folder, the knobs read once at init, and the devices of the latest
// listing, which it owns.
struct libusb_context {
    dfuse_sim::SimDir dir;
    dfuse_sim::SimConfig config;
    std::vector<std::unique_ptr<libusb_device>> devices;
};

// The context pointer gives libusb_open and the other calls access to the knobs. The device owns
// its chip, so destroying the device destroys the chip.
struct libusb_device {
    libusb_context *ctx;
    std::unique_ptr<DfuseChip> chip;
};

// Holds a plain pointer, so a handle is usable only while its device from the listing still
// exists.
struct libusb_device_handle {
    libusb_device *dev;
};

namespace {

// One allocation holds the descriptor and the arrays it points into, so freeing the configuration
// frees all of it. There is room for four alternate settings.
struct ConfigHolder {
    libusb_config_descriptor config; // first: the pointer handed out is the holder's
    libusb_interface iface;
    libusb_interface_descriptor alts[4];
};

// Unknown indices give an empty string, which get_descriptor answers with a pipe error.
std::string string_descriptor_text(const DfuseChip &chip, std::uint8_t index)
{
    if (index == STRING_MANUFACTURER)
        return "STMicroelectronics";
    if (index == STRING_PRODUCT)
        return "STM32  BOOTLOADER";
    if (index == STRING_SERIAL)
        return dfuse_sim::SimDir::serial(chip.index());
    const auto &alts = dfuse_sim::alt_settings();
    // Example: index 4 gives alts[0].name, index 5 gives alts[1].name.
    if (index >= STRING_FIRST_ALT && index < STRING_FIRST_ALT + alts.size())
        return alts[index - STRING_FIRST_ALT].name;
    return {};
}

int get_descriptor(const DfuseChip &chip, std::uint16_t value, unsigned char *data, std::uint16_t length)
{
    const std::uint8_t type = value >> 8;
    const std::uint8_t index = value & 0xFF;
    std::vector<unsigned char> desc;
    // String index 0 is the language list required by the USB standard: one language ID.
    if (type == LIBUSB_DT_STRING && index == 0) {
        desc = {4, LIBUSB_DT_STRING, 0x09, 0x04};
    } else if (type == LIBUSB_DT_STRING) {
        const std::string text = string_descriptor_text(chip, index);
        if (text.empty())
            return LIBUSB_ERROR_PIPE;
        // bLength counts the two header bytes plus two bytes per character. "STM32  BOOTLOADER"
        // has 17 characters, giving 2 + 34 = 36. Each ASCII character is followed by a zero byte
        // to form the UTF-16LE code unit.
        desc = {static_cast<unsigned char>(2 + 2 * text.size()), LIBUSB_DT_STRING};
        for (char c : text) {
            desc.push_back(static_cast<unsigned char>(c));
            desc.push_back(0);
        }
    } else if (type == USB_DT_DFU) {
        desc.assign(DFU_FUNCTIONAL, DFU_FUNCTIONAL + sizeof DFU_FUNCTIONAL);
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    // The answer is cut to the caller's buffer, and the return value is the number of bytes
    // copied, as a short control read reports.
    const std::size_t n = std::min<std::size_t>(length, desc.size());
    std::memcpy(data, desc.data(), n);
    return static_cast<int>(n);
}

} // namespace

extern "C" {

// The folder comes from DFUSE_SIM_DIR, or the current directory when it is unset. The config is
// read only here, so later edits to the config file reach only contexts created after them.
int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    const char *dir = std::getenv(dfuse_sim::DIR_ENV);
    auto *context = new libusb_context{dfuse_sim::SimDir(dir ? dir : "."), {}, {}};
    context->config = context->dir.read_config();
    // Which dfu-util processes ran, so that a test can tell none is left running.
    context->dir.append_run(static_cast<long>(::getpid()));
    *ctx = context;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) { delete ctx; }

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option, ...) { return 0; }

const struct libusb_version *LIBUSB_CALL libusb_get_version(void)
{
    // The fields are major, minor, micro and nano, then the release-candidate and describe
    // strings.
    static const libusb_version version = {1, 0, 26, 11724, "", "dfuse-sim"};
    return &version;
}

const char *LIBUSB_CALL libusb_error_name(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
    }
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    // Each listing is a new look at the bus: a chip that left DFU mode or was pulled out is gone.
    ctx->devices.clear();
    // Every chip is built and kept, but only those in DFU mode are handed out. Clearing the vector
    // destroys the devices and chips of the previous listing, so their pointers and handles must
    // not be used after listing again.
    std::vector<libusb_device *> present;
    for (int i = 0; i < ctx->config.devices; ++i) {
        auto dev = std::make_unique<libusb_device>(
            libusb_device{ctx, std::make_unique<DfuseChip>(ctx->dir, i, ctx->config)});
        if (dev->chip->in_dfu_mode())
            present.push_back(dev.get());
        ctx->devices.push_back(std::move(dev));
    }
    // One extra slot stays null, so the list ends in a null pointer as libusb lists do. The
    // returned count excludes it.
    auto **out = static_cast<libusb_device **>(std::calloc(present.size() + 1, sizeof(libusb_device *)));
    std::copy(present.begin(), present.end(), out);
    *list = out;
    return static_cast<ssize_t>(present.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int) { std::free(list); }

// Devices live as long as their context: references need no counting.
libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) { return dev; }
void LIBUSB_CALL libusb_unref_device(libusb_device *) {}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *) { return 1; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
    // Derived from the index, as the port number is, so each device gets a distinct address (10,
    // 11, ...) and port (1, 2, ...).
    return static_cast<uint8_t>(10 + dev->chip->index());
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers, int len)
{
    if (len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = static_cast<uint8_t>(1 + dev->chip->index());
    return 1;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *, struct libusb_device_descriptor *desc)
{
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = VID_ST;
    desc->idProduct = PID_DFU;
    desc->bcdDevice = BCD_DEVICE;
    desc->iManufacturer = STRING_MANUFACTURER;
    desc->iProduct = STRING_PRODUCT;
    desc->iSerialNumber = STRING_SERIAL;
    desc->bNumConfigurations = 1;
    return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *, uint8_t index, struct libusb_config_descriptor **config)
{
    // There is only configuration 0, matching bNumConfigurations = 1.
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    auto *holder = new ConfigHolder{};
    const auto &alts = dfuse_sim::alt_settings();
    for (std::size_t i = 0; i < alts.size(); ++i) {
        libusb_interface_descriptor &alt = holder->alts[i];
        alt.bLength = LIBUSB_DT_INTERFACE_SIZE;
        alt.bDescriptorType = LIBUSB_DT_INTERFACE;
        alt.bInterfaceNumber = 0;
        alt.bAlternateSetting = static_cast<uint8_t>(i);
        alt.bNumEndpoints = 0;
        alt.bInterfaceClass = 0xFE;   // application specific
        alt.bInterfaceSubClass = 0x01; // DFU
        alt.bInterfaceProtocol = 0x02; // DFU mode
        alt.iInterface = static_cast<uint8_t>(STRING_FIRST_ALT + i);
    }
    // The functional descriptor follows the last interface descriptor, so libusb files it there.
    holder->alts[alts.size() - 1].extra = DFU_FUNCTIONAL;
    holder->alts[alts.size() - 1].extra_length = sizeof DFU_FUNCTIONAL;
    holder->iface.altsetting = holder->alts;
    holder->iface.num_altsetting = static_cast<int>(alts.size());
    libusb_config_descriptor &c = holder->config;
    c.bLength = LIBUSB_DT_CONFIG_SIZE;
    c.bDescriptorType = LIBUSB_DT_CONFIG;
    // A 9-byte configuration header, 9 bytes per interface descriptor, and the 9-byte functional
    // descriptor. With four settings that is 9 + 36 + 9 = 54.
    c.wTotalLength = static_cast<uint16_t>(LIBUSB_DT_CONFIG_SIZE + alts.size() * LIBUSB_DT_INTERFACE_SIZE
                                           + sizeof DFU_FUNCTIONAL);
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    // In standard USB encoding, 0xC0 marks the device self-powered, and MaxPower counts 2 mA
    // units, so 50 means 100 mA.
    c.bmAttributes = 0xC0;
    c.MaxPower = 50;
    c.interface = &holder->iface;
    *config = &holder->config;
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config)
{
    // This works because the pointer handed out is the address of the holder's first member.
    delete reinterpret_cast<ConfigHolder *>(config);
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    // The refusal is checked before presence, so an open is refused even when the chip has left
    // DFU mode.
    if (dev->ctx->config.open_refused)
        return LIBUSB_ERROR_ACCESS;
    if (!dev->chip->in_dfu_mode())
        return LIBUSB_ERROR_NO_DEVICE;
    *handle = new libusb_device_handle{dev};
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *handle) { delete handle; }

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *handle, int interface_number)
{
    if (!handle->dev->chip->in_dfu_mode())
        return LIBUSB_ERROR_NO_DEVICE;
    // A chip that has left DFU mode reports that it is gone before the busy knob is checked. Only
    // interface 0 exists.
    if (handle->dev->ctx->config.claim_busy)
        return LIBUSB_ERROR_BUSY;
    return interface_number == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *handle, int interface_number)
{
    if (!handle->dev->chip->in_dfu_mode())
        return LIBUSB_ERROR_NO_DEVICE;
    return interface_number == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *handle, int interface_number, int alt)
{
    if (!handle->dev->chip->in_dfu_mode())
        return LIBUSB_ERROR_NO_DEVICE;
    // set_alt decides which alternate settings exist. A wrong interface or setting both give
    // LIBUSB_ERROR_NOT_FOUND.
    if (interface_number != 0 || !handle->dev->chip->set_alt(alt))
        return LIBUSB_ERROR_NOT_FOUND;
    return 0;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *handle)
{
    // The bootloader comes back in DFU mode under a new address: the old handle is stale.
    return handle->dev->chip->in_dfu_mode() ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char *data, uint16_t length,
                                        unsigned int)
{
    DfuseChip &chip = *handle->dev->chip;
    if (!chip.in_dfu_mode())
        return LIBUSB_ERROR_NO_DEVICE;
    // Bits 5 and 6 of bmRequestType select standard, class or vendor. The mask keeps them in
    // place, so they compare directly with libusb's constants.
    const uint8_t kind = request_type & (0x03 << 5);
    if (kind == LIBUSB_REQUEST_TYPE_STANDARD && request == LIBUSB_REQUEST_GET_DESCRIPTOR)
        return get_descriptor(chip, value, data, length);
    // Class requests count only when they go to interface 0, with the recipient in the low five
    // bits. Every other request stalls.
    if (kind == LIBUSB_REQUEST_TYPE_CLASS && (request_type & 0x1F) == LIBUSB_RECIPIENT_INTERFACE && index == 0)
        return chip.class_request(request, value, data, length);
    return LIBUSB_ERROR_PIPE;
}

} // extern "C"
