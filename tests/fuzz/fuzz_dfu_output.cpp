// dfu-util's output as the DFU procedures read it: the listing lines, the DfuSe layout names in them and
// the progress lines of a run. The input is taken as lines of text.
//
// Properties: nothing throws; a listed device carries its fields into the command lines only as option
// values (-d, -a, -S, -p each followed by exactly the field); a DfuSe capacity is the sum of its sectors;
// progress stays within 0..1.
#include <QStringList>
#include <cmath>
#include <string>

#include "flasher_core/dfu_flash.h"
#include "fuzz_support.h"

namespace {

namespace dfu = flasher_core::dfu_flash;

// The value that follows `option` in `arguments`, if the option is there.
std::optional<QString> value_of(const QStringList &arguments, const QString &option)
{
    const auto at = arguments.indexOf(option);
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    return arguments[at + 1];
}

// The one place that calls into dfu_flash, per line.
void check_line(const std::string &line, std::uint64_t image_length)
{
    if (const auto device = dfu::detail::parse_device_line(line)) {
        const QStringList arguments = dfu::detail::device_arguments(*device);
        FUZZ_CHECK(value_of(arguments, "-d") == QString::fromStdString(device->device_selector()),
                   "the device is selected by its IDs");
        if (!device->serial.empty())
            FUZZ_CHECK(value_of(arguments, "-S") == QString::fromStdString(device->serial),
                       "the serial goes whole as the value of -S");
        if (!device->path.empty())
            FUZZ_CHECK(value_of(arguments, "-p") == QString::fromStdString(device->path),
                       "the path goes whole as the value of -p");
        FUZZ_CHECK(!device->label().empty(), "a listed device has a label");
        FUZZ_CHECK(device->flash_size_bytes() == dfu::parse_dfuse_flash_size(device->name),
                   "the capacity is the one of its layout name");
    }
    if (const auto size = dfu::parse_dfuse_flash_size(line))
        FUZZ_CHECK(*size > 0, "a capacity is never zero");
    for (const std::optional<std::uint64_t> length : {std::optional<std::uint64_t>(), std::optional(image_length)}) {
        if (const auto progress = dfu::detail::progress_of_line(line, length))
            FUZZ_CHECK(std::isfinite(*progress) && *progress >= 0.0 && *progress <= 1.0, "progress within 0..1");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    tovan::fuzz::ByteReader in(data, size);
    const std::uint64_t image_length = in.u32();
    const auto rest = in.bytes(in.remaining());
    std::string line;
    for (const std::uint8_t byte : rest) {
        if (byte == '\n' || byte == '\r') {
            check_line(line, image_length);
            line.clear();
        } else {
            line.push_back(static_cast<char>(byte));
        }
    }
    check_line(line, image_length);
    return 0;
}
