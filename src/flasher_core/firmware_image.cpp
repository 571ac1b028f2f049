#include "flasher_core/firmware_image.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "flasher_core/config.h"
#include "flasher_core/hex.h"
#include "flasher_core/mcu_families.h"

namespace flasher_core::firmware_image {

namespace {

// RAM regions of STM32 parts where an initial stack pointer may lie, the top of each included (a stack
// starts at the end of its RAM): core-coupled RAM and SRAM2 at 0x10000000, the main SRAM (up to the
// largest U5), the H7's AXI SRAM, its D2 and D3 domains, and the U5's SRAM4.
struct RamRegion {
    std::uint32_t start;
    std::uint32_t end; // inclusive: the stack pointer may sit just past the last byte
};
constexpr RamRegion STM32_RAM_REGIONS[] = {
    {0x10000000, 0x10020000}, {0x20000000, 0x20300000}, {0x24000000, 0x24180000},
    {0x28000000, 0x28004000}, {0x30000000, 0x30050000}, {0x38000000, 0x38010000},
};

std::uint32_t le32(std::span<const std::uint8_t> data, std::size_t at)
{
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8
           | static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

} // namespace

std::uint64_t max_image_bytes()
{
    std::uint64_t largest = 0;
    for (const auto &[id, family] : mcu_families::MCU_FAMILIES())
        for (const auto &variant : family.variants)
            largest = std::max(largest, variant.max_flash_bytes);
    return largest;
}

Bytes read_firmware(const QString &bin_path)
{
    const QFileInfo info(bin_path);
    // A FIFO would block the open, a device file never ends: only a regular file is read.
    if (info.exists() && !info.isFile())
        throw ImageError(FailureKind::firmware_file, "Impossible de lire le fichier firmware : " + bin_path.toStdString()
                         + " n'est pas un fichier ordinaire.");
    const std::uint64_t limit = max_image_bytes();
    if (info.exists() && static_cast<std::uint64_t>(info.size()) > limit)
        throw ImageError(FailureKind::firmware_file, "Le fichier .bin sélectionné (" + std::to_string(info.size())
                         + " octets) dépasse la plus grande mémoire flash prise en charge (" + std::to_string(limit)
                         + " octets) : ce n'est pas un firmware de calculateur.");
    QFile file(bin_path);
    const auto unreadable = [&file] {
        return ImageError(FailureKind::firmware_file,
                          "Impossible de lire le fichier firmware : " + file.errorString().toStdString());
    };
    if (!file.open(QIODevice::ReadOnly))
        throw unreadable();
    // Read straight into the image, with room for the fill bytes, at most one byte past the limit: a
    // file that grew since it was looked at is still refused.
    const std::uint64_t expected = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<qint64>(info.size(), 0)), limit);
    Bytes content;
    content.reserve(static_cast<std::size_t>(expected) + 4);
    content.resize(static_cast<std::size_t>(expected) + 1);
    std::size_t got = 0;
    for (;;) {
        const qint64 n = file.read(reinterpret_cast<char *>(content.data() + got),
                                   static_cast<qint64>(content.size() - got));
        if (n < 0)
            throw unreadable();
        got += static_cast<std::size_t>(n);
        if (n == 0 || got > limit)
            break;
        if (got == content.size()) // the file grew: read on, up to one byte past the limit
            content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, got * 2)));
    }
    content.resize(got);
    if (file.error() != QFileDevice::NoError)
        throw unreadable();
    if (static_cast<std::uint64_t>(content.size()) > limit)
        throw ImageError(FailureKind::firmware_file, "Le fichier .bin sélectionné dépasse la plus grande mémoire flash prise en charge ("
                         + std::to_string(limit) + " octets) : ce n'est pas un firmware de calculateur.");
    if (content.empty())
        throw ImageError(FailureKind::firmware_file, "Le fichier .bin sélectionné est vide.");
    return content;
}

std::optional<std::string> image_start_problem(std::span<const std::uint8_t> image)
{
    if (image.size() < 8)
        return "le fichier est trop court pour contenir une table de vecteurs (" + std::to_string(image.size())
               + " octets)";
    const std::uint32_t stack = le32(image, 0);
    const std::uint32_t reset = le32(image, 4);
    const bool stack_in_ram = std::any_of(std::begin(STM32_RAM_REGIONS), std::end(STM32_RAM_REGIONS),
                                          [&](const RamRegion &r) { return stack >= r.start && stack <= r.end; });
    if (!stack_in_ram)
        return "le pointeur de pile initial (0x" + hex_digits(stack, 8) + ") n'est dans aucune zone de RAM d'un STM32";
    if ((reset & 1U) == 0)
        return "le vecteur de reset (0x" + hex_digits(reset, 8) + ") n'est pas une adresse de code Thumb";
    const std::uint64_t entry = reset & ~1U;
    const std::uint64_t first = config::FLASH_START_ADDRESS + 8ULL;
    const std::uint64_t end = config::FLASH_START_ADDRESS + static_cast<std::uint64_t>(image.size());
    if (entry < first || entry >= end)
        return "le vecteur de reset (0x" + hex_digits(reset, 8) + ") pointe hors de l'image placée en 0x08000000 (0x"
               + hex_digits(config::FLASH_START_ADDRESS, 8) + " à 0x" + hex_digits(static_cast<std::uint32_t>(end - 1), 8) + ")";
    return std::nullopt;
}

std::string unexpected_image_message(const std::string &problem)
{
    return "Le fichier .bin ne ressemble pas à un programme STM32 prévu pour l'adresse 0x08000000 : " + problem
           + ". C'est peut-être une version prévue pour un bootloader (adresse décalée) ou pour une autre carte ; "
             "rien n'a été effacé.";
}

void check_image_start(std::span<const std::uint8_t> image, ImageCheck check, const LogFn &log)
{
    if (check == ImageCheck::accept_any)
        return;
    if (const auto problem = image_start_problem(image)) {
        const std::string message = unexpected_image_message(*problem);
        if (log)
            log(message);
        throw ImageRefused(message);
    }
}

} // namespace flasher_core::firmware_image
