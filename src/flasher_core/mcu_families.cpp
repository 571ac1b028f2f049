#include "flasher_core/mcu_families.h"

namespace flasher_core::mcu_families {

namespace {
constexpr std::uint32_t KB = 1024;
constexpr std::uint64_t MB = 1024 * 1024;

Layout repeat(std::size_t count, std::uint32_t size)
{
    return Layout(count, size);
}

Layout f4_sectors()
{
    Layout sizes{16 * KB, 16 * KB, 16 * KB, 16 * KB, 64 * KB};
    sizes.insert(sizes.end(), 7, 128 * KB);
    return sizes;
}
} // namespace

const Layout SECTOR_SIZES_F4 = f4_sectors();
const Layout PAGES_1K_F1 = repeat(1024, 1 * KB);
const Layout PAGES_2K_F1 = repeat(512, 2 * KB);
const Layout PAGES_1K_F0 = repeat(128, 1 * KB);
const Layout PAGES_2K_F0 = repeat(128, 2 * KB);
const Layout PAGES_2K_G0 = repeat(256, 2 * KB);
const Layout GENERIC_UNKNOWN_PAGE_SIZES = PAGES_1K_F1;

const Layout &McuFamily::default_page_sizes() const
{
    const Layout *best = variants.front().page_sizes;
    for (const auto &v : variants)
        if (v.page_sizes->front() < best->front())
            best = v.page_sizes;
    return *best;
}

const ChipVariant *McuFamily::variant_for_id(std::uint32_t chip_id) const
{
    for (const auto &v : variants)
        if (v.chip_id == chip_id)
            return &v;
    return nullptr;
}

std::vector<std::uint32_t> McuFamily::known_ids() const
{
    std::vector<std::uint32_t> ids;
    for (const auto &v : variants)
        ids.push_back(v.chip_id);
    return ids;
}

const std::vector<std::pair<std::string, McuFamily>> &MCU_FAMILIES()
{
    static const std::vector<std::pair<std::string, McuFamily>> families{
        {"f4",
         {"f4", "STM32F4 (F405...)", "STM32F4 (F405...)",
          {{0x413, "STM32F405/407/415/417", &SECTOR_SIZES_F4, 1 * MB}}}},
        {"f1",
         {"f1", "STM32F1 (F103...)", "STM32F1 (F103...)",
          {{0x412, "STM32F10xxx Low-density", &PAGES_1K_F1, 32 * KB},
           {0x410, "STM32F10xxx Medium-density (F103C8T6...)", &PAGES_1K_F1, 128 * KB},
           {0x414, "STM32F10xxx High-density", &PAGES_2K_F1, 512 * KB},
           {0x418, "STM32F105/F107 (connectivity line)", &PAGES_2K_F1, 256 * KB},
           {0x430, "STM32F10xxx XL-density", &PAGES_2K_F1, 1 * MB}}}},
        {"f0",
         {"f0", "STM32F0 (F042...)", "STM32F0 (F042...)",
          {{0x440, "STM32F030x8/F05xxx", &PAGES_1K_F0, 64 * KB},
           {0x444, "STM32F03xx4/6", &PAGES_1K_F0, 32 * KB},
           {0x445, "STM32F04x (F042/F048)/F070x6", &PAGES_1K_F0, 64 * KB},
           {0x442, "STM32F030xC/F09xxx", &PAGES_2K_F0, 256 * KB},
           {0x448, "STM32F070xB/F071/F072/F078", &PAGES_2K_F0, 128 * KB}}}},
        {"g0",
         {"g0", "STM32G0 (G030...)", "STM32G0 (G030...)",
          {{0x466, "STM32G030/G031/G041 (CAT1)", &PAGES_2K_G0, 64 * KB},
           {0x460, "STM32G070/G071/G081 (CAT2)", &PAGES_2K_G0, 128 * KB},
           {0x467, "STM32G0B0/G0B1/G0C1 (CAT3)", &PAGES_2K_G0, 512 * KB},
           {0x456, "STM32G050/G051/G061 (CAT4)", &PAGES_2K_G0, 64 * KB}}}},
    };
    return families;
}

const McuFamily *find_family(const std::string &family_id)
{
    for (const auto &[id, family] : MCU_FAMILIES())
        if (id == family_id)
            return &family;
    return nullptr;
}

namespace detail {
std::vector<int> sectors_for_page_sizes(const Layout &page_sizes, std::int64_t length)
{
    std::vector<int> numbers;
    std::int64_t covered = 0;
    for (std::size_t i = 0; i < page_sizes.size(); ++i) {
        if (covered >= length)
            break;
        numbers.push_back(static_cast<int>(i));
        covered += page_sizes[i];
    }
    if (covered < length)
        throw std::invalid_argument("Le fichier .bin (" + std::to_string(length) +
                                    " octets) dépasse la zone de pages connue (" + std::to_string(covered) +
                                    " octets).");
    return numbers;
}
} // namespace detail

static const char EMPTY_FIRMWARE[] = "Impossible de calculer les secteurs à effacer pour un firmware vide.";

std::vector<int> sectors_for_length(const std::string &family_id, std::int64_t length,
                                    std::optional<std::uint32_t> detected_chip_id)
{
    const McuFamily *family = find_family(family_id);
    if (!family)
        throw std::invalid_argument("Famille MCU inconnue : " + family_id);
    if (length <= 0)
        throw std::invalid_argument(EMPTY_FIRMWARE);
    const ChipVariant *variant = detected_chip_id ? family->variant_for_id(*detected_chip_id) : nullptr;
    const Layout &layout = variant ? *variant->page_sizes : family->default_page_sizes();
    return detail::sectors_for_page_sizes(layout, length);
}

const ChipVariant *variant_for_chip_id(std::uint32_t chip_id)
{
    for (const auto &[id, family] : MCU_FAMILIES())
        if (const ChipVariant *v = family.variant_for_id(chip_id))
            return v;
    return nullptr;
}

std::vector<int> sectors_for_length_generic(std::int64_t length, std::optional<std::uint32_t> detected_chip_id)
{
    if (length <= 0)
        throw std::invalid_argument(EMPTY_FIRMWARE);
    const ChipVariant *variant = detected_chip_id ? variant_for_chip_id(*detected_chip_id) : nullptr;
    return detail::sectors_for_page_sizes(variant ? *variant->page_sizes : GENERIC_UNKNOWN_PAGE_SIZES, length);
}

void check_firmware_fits(std::int64_t firmware_length, std::int64_t capacity_bytes, const std::string &subject_label)
{
    if (firmware_length <= capacity_bytes)
        return;
    throw FirmwareSizeMismatch(
        "Le fichier .bin sélectionné (" + std::to_string(firmware_length) + " octets, ~" +
        std::to_string(firmware_length / 1024) + " Ko) dépasse la capacité flash détectée pour " + subject_label +
        " (environ " + std::to_string(capacity_bytes) + " octets / " + std::to_string(capacity_bytes / 1024) +
        " Ko maximum). Vérifie que le firmware correspond bien au composant branché avant de continuer : un tel "
        "écart de taille indique presque certainement une mauvaise combinaison firmware/composant.");
}

} // namespace flasher_core::mcu_families
