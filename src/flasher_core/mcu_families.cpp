#include "flasher_core/mcu_families.h"

namespace flasher_core::mcu_families {

namespace {
constexpr std::uint32_t KB = 1024;
constexpr std::uint64_t MB = 1024 * 1024;

Layout pages(std::uint32_t count, std::uint32_t size)
{
    return Layout{{{0, count, size}}};
}

// Shared layouts of the newer families. Where one layout serves several variants, it is the largest of them:
// the smaller ones number their units the same way and only stop earlier, which `max_flash_bytes` checks.

// F42x/F43x and F469/F479: a 2 MB part is always dual bank and its second bank is numbered on from sector 12.
// The 1 MB parts leave the factory single bank (DB1M = 0), which is sectors 0 to 11 of this map.
const Layout SECTORS_F4_DUAL_BANK_2M{
    {{0, 4, 16 * KB}, {4, 1, 64 * KB}, {5, 7, 128 * KB}, {12, 4, 16 * KB}, {16, 1, 64 * KB}, {17, 7, 128 * KB}}};
const Layout SECTORS_F413{{{0, 4, 16 * KB}, {4, 1, 64 * KB}, {5, 11, 128 * KB}}};
// F74x/F75x, and F76x/F77x as they leave the factory (nDBANK = 1, single bank). Set to dual bank, an F76x
// would have 16/64/128 KB sectors with bank 2 from sector 12: this map would then be wrong.
const Layout SECTORS_F7_SINGLE_BANK{{{0, 4, 32 * KB}, {4, 1, 128 * KB}, {5, 7, 256 * KB}}};
// H74x/H75x: two banks of eight 128 KB sectors; H72x/H73x have the first bank only.
const Layout SECTORS_128K_H7{{{0, 8, 128 * KB}, {8, 8, 128 * KB}}};
const Layout PAGES_128_L0 = pages(1536, 128);
const Layout PAGES_256_L1 = pages(2048, 256);
const Layout PAGES_2K_512K = pages(256, 2 * KB);
// L47x/L48x and L49x/L4Ax are always dual bank and number bank 2 pages from 256 whatever the flash size. On
// the 1 MB parts that follows bank 1; a 512 KB part has only pages 0 to 127 before its bank 2 at 256, so this
// map numbers it right only within its first 256 KB (the ID alone does not tell the two apart).
const Layout PAGES_2K_L4_DUAL_BANK{{{0, 256, 2 * KB}, {256, 256, 2 * KB}}};
const Layout PAGES_4K_2M = pages(512, 4 * KB);
const Layout PAGES_8K_4M = pages(512, 8 * KB);
} // namespace

// Sectors of 16, 64 and 128 KB: one bank of F2 and F4; F72x/F73x have the first eight.
const Layout SECTOR_SIZES_F4{{{0, 4, 16 * KB}, {4, 1, 64 * KB}, {5, 7, 128 * KB}}};
const Layout PAGES_1K_F1 = pages(1024, 1 * KB);
const Layout PAGES_2K_F1 = pages(512, 2 * KB);
const Layout PAGES_1K_F0 = pages(128, 1 * KB);
const Layout PAGES_2K_F0 = pages(128, 2 * KB);
const Layout PAGES_2K_G0 = pages(256, 2 * KB);
const Layout GENERIC_UNKNOWN_PAGE_SIZES = PAGES_1K_F1;

std::uint64_t Layout::total_bytes() const
{
    std::uint64_t total = 0;
    for (const auto &s : segments)
        total += std::uint64_t{s.count} * s.unit_bytes;
    return total;
}

std::size_t Layout::unit_count() const
{
    std::size_t units = 0;
    for (const auto &s : segments)
        units += s.count;
    return units;
}

std::uint32_t Layout::first_unit_bytes() const
{
    return segments.front().unit_bytes;
}

const Layout &McuFamily::default_page_sizes() const
{
    const Layout *best = variants.front().page_sizes;
    for (const auto &v : variants)
        if (v.page_sizes->first_unit_bytes() < best->first_unit_bytes())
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

// Product IDs are those Get ID returns; capacities are the largest of each ID's sub-family. Where an option
// byte chooses between single and dual bank, the layout is the one the chip has as it leaves the factory.
const std::vector<std::pair<std::string, McuFamily>> &MCU_FAMILIES()
{
    static const std::vector<std::pair<std::string, McuFamily>> families{
        {"f4",
         {"f4", "STM32F4 (F405...)", "STM32F4 (F405...)",
          {{0x413, "STM32F405/407/415/417", &SECTOR_SIZES_F4, 1 * MB},
           {0x419, "STM32F427/429/437/439", &SECTORS_F4_DUAL_BANK_2M, 2 * MB},
           {0x423, "STM32F401xB/C", &SECTOR_SIZES_F4, 256 * KB},
           {0x433, "STM32F401xD/E", &SECTOR_SIZES_F4, 512 * KB},
           {0x458, "STM32F410", &SECTOR_SIZES_F4, 128 * KB},
           {0x431, "STM32F411", &SECTOR_SIZES_F4, 512 * KB},
           {0x441, "STM32F412", &SECTOR_SIZES_F4, 1 * MB},
           {0x463, "STM32F413/423", &SECTORS_F413, 1536 * KB},
           {0x421, "STM32F446", &SECTOR_SIZES_F4, 512 * KB},
           {0x434, "STM32F469/479", &SECTORS_F4_DUAL_BANK_2M, 2 * MB}}}},
        {"f1",
         {"f1", "STM32F1 (F103...)", "STM32F1 (F103...)",
          {{0x412, "STM32F10xxx Low-density", &PAGES_1K_F1, 32 * KB},
           {0x410, "STM32F10xxx Medium-density (F103C8T6...)", &PAGES_1K_F1, 128 * KB},
           {0x414, "STM32F10xxx High-density", &PAGES_2K_F1, 512 * KB},
           {0x418, "STM32F105/F107 (connectivity line)", &PAGES_2K_F1, 256 * KB},
           // Two banks of 512 KB; bank 2 pages follow on from 256.
           {0x430, "STM32F10xxx XL-density", &PAGES_2K_F1, 1 * MB},
           {0x420, "STM32F100 Medium-density value line", &PAGES_1K_F1, 128 * KB},
           {0x428, "STM32F100 High-density value line", &PAGES_2K_F1, 512 * KB}}}},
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
        {"c0",
         {"c0", "STM32C0 (C031...)", "STM32C0 (C031...)",
          {{0x443, "STM32C011", &PAGES_2K_512K, 32 * KB},
           {0x453, "STM32C031", &PAGES_2K_512K, 32 * KB},
           {0x44C, "STM32C051", &PAGES_2K_512K, 64 * KB},
           {0x493, "STM32C071", &PAGES_2K_512K, 128 * KB},
           {0x44D, "STM32C091/C092", &PAGES_2K_512K, 256 * KB}}}},
        {"f2",
         {"f2", "STM32F2 (F205...)", "STM32F2 (F205...)",
          {{0x411, "STM32F205/207/215/217", &SECTOR_SIZES_F4, 1 * MB}}}},
        {"f3",
         {"f3", "STM32F3 (F303...)", "STM32F3 (F303...)",
          {{0x432, "STM32F373/F378", &PAGES_2K_512K, 256 * KB},
           {0x422, "STM32F302xB/C/F303xB/C/F358", &PAGES_2K_512K, 256 * KB},
           {0x439, "STM32F301/F302x4/6/8/F318", &PAGES_2K_512K, 64 * KB},
           {0x438, "STM32F303x4/6/8/F334/F328", &PAGES_2K_512K, 64 * KB},
           {0x446, "STM32F302xD/E/F303xD/E/F398", &PAGES_2K_512K, 512 * KB}}}},
        {"f7",
         {"f7", "STM32F7 (F746...)", "STM32F7 (F746...)",
          {{0x452, "STM32F72x/F73x", &SECTOR_SIZES_F4, 512 * KB},
           {0x449, "STM32F74x/F75x", &SECTORS_F7_SINGLE_BANK, 1 * MB},
           {0x451, "STM32F76x/F77x", &SECTORS_F7_SINGLE_BANK, 2 * MB}}}},
        {"g4",
         {"g4", "STM32G4 (G431...)", "STM32G4 (G431...)",
          {{0x468, "STM32G431/G441 (CAT2)", &PAGES_2K_512K, 128 * KB},
           // Leaves the factory dual bank (DBANK = 1): 2 KB pages, 128 a bank, bank 2 taken as numbered on
           // from 128. Set to single bank the pages would be 4 KB.
           {0x469, "STM32G47x/G48x (CAT3)", &PAGES_2K_512K, 512 * KB},
           {0x479, "STM32G491/G4A1 (CAT4)", &PAGES_2K_512K, 512 * KB}}}},
        {"h5",
         {"h5", "STM32H5 (H563...)", "STM32H5 (H563...)",
          // Dual bank with 8 KB sectors, bank 2 taken as numbered on from bank 1.
          {{0x474, "STM32H503", &PAGES_8K_4M, 128 * KB},
           {0x478, "STM32H523/H533", &PAGES_8K_4M, 512 * KB},
           {0x484, "STM32H562/H563/H573", &PAGES_8K_4M, 2 * MB}}}},
        {"h7",
         {"h7", "STM32H7 (H743...)", "STM32H7 (H743...)",
          {{0x450, "STM32H74x/H75x", &SECTORS_128K_H7, 2 * MB},
           {0x483, "STM32H72x/H73x", &SECTORS_128K_H7, 1 * MB},
           // Two banks of 128 sectors of 8 KB.
           {0x480, "STM32H7A3/H7B3/H7B0", &PAGES_8K_4M, 2 * MB},
           {0x485, "STM32H7R/H7S", &PAGES_8K_4M, 64 * KB}}}},
        {"l0",
         {"l0", "STM32L0 (L053...)", "STM32L0 (L053...)",
          {{0x457, "STM32L01x/L02x", &PAGES_128_L0, 16 * KB},
           {0x425, "STM32L031/L041", &PAGES_128_L0, 32 * KB},
           {0x417, "STM32L05x/L06x", &PAGES_128_L0, 64 * KB},
           {0x447, "STM32L07x/L08x", &PAGES_128_L0, 192 * KB}}}},
        {"l1",
         {"l1", "STM32L1 (L152...)", "STM32L1 (L152...)",
          {{0x416, "STM32L1xx6/8/B (Cat.1)", &PAGES_256_L1, 128 * KB},
           {0x429, "STM32L1xx6/8/BA (Cat.2)", &PAGES_256_L1, 128 * KB},
           {0x427, "STM32L1xxC (Cat.3)", &PAGES_256_L1, 256 * KB},
           {0x436, "STM32L1xxD (Cat.4)", &PAGES_256_L1, 384 * KB},
           {0x437, "STM32L1xxE (Cat.5/Cat.6)", &PAGES_256_L1, 512 * KB}}}},
        {"l4",
         {"l4", "STM32L4/L4+ (L476...)", "STM32L4/L4+ (L476...)",
          {{0x464, "STM32L41x/L42x", &PAGES_2K_512K, 128 * KB},
           {0x435, "STM32L43x/L44x", &PAGES_2K_512K, 256 * KB},
           {0x462, "STM32L45x/L46x", &PAGES_2K_512K, 512 * KB},
           {0x415, "STM32L47x/L48x", &PAGES_2K_L4_DUAL_BANK, 1 * MB},
           {0x461, "STM32L496/L4A6", &PAGES_2K_L4_DUAL_BANK, 1 * MB},
           // Both leave the factory dual bank (DBANK = 1): 4 KB pages, bank 2 taken as numbered on from
           // bank 1 (256 on L4R/L4S, 128 on L4P/L4Q). Set to single bank the pages would be 8 KB.
           {0x470, "STM32L4R/L4S", &PAGES_4K_2M, 2 * MB},
           {0x471, "STM32L4P5/L4Q5", &PAGES_4K_2M, 1 * MB}}}},
        {"l5",
         {"l5", "STM32L5 (L552...)", "STM32L5 (L552...)",
          // Leaves the factory dual bank (DBANK = 1): 2 KB pages, bank 2 taken as numbered on from 128. Set
          // to single bank the pages would be 4 KB.
          {{0x472, "STM32L552/L562", &PAGES_2K_512K, 512 * KB}}}},
        {"u0",
         {"u0", "STM32U0 (U073...)", "STM32U0 (U073...)",
          {{0x459, "STM32U031", &PAGES_2K_512K, 64 * KB},
           {0x489, "STM32U073/U083", &PAGES_2K_512K, 256 * KB}}}},
        {"u5",
         {"u5", "STM32U5 (U575...)", "STM32U5 (U575...)",
          // Dual bank with 8 KB pages, bank 2 taken as numbered on from bank 1.
          {{0x455, "STM32U535/U545", &PAGES_8K_4M, 512 * KB},
           {0x482, "STM32U575/U585", &PAGES_8K_4M, 2 * MB},
           {0x481, "STM32U595/U599/U5A5/U5A9", &PAGES_8K_4M, 4 * MB},
           {0x476, "STM32U5F7/U5F9/U5G7/U5G9", &PAGES_8K_4M, 4 * MB}}}},
        {"wb",
         {"wb", "STM32WB (WB55...)", "STM32WB (WB55...)",
          {{0x494, "STM32WB10/WB15", &PAGES_2K_512K, 320 * KB},
           {0x495, "STM32WB30/WB35/WB50/WB55", &PAGES_4K_2M, 1 * MB},
           {0x496, "STM32WB3x", &PAGES_4K_2M, 512 * KB}}}},
        {"wba",
         {"wba", "STM32WBA (WBA52...)", "STM32WBA (WBA52...)",
          {{0x492, "STM32WBA50/WBA52/WBA54/WBA55", &PAGES_8K_4M, 1 * MB},
           {0x4B0, "STM32WBA62/WBA63/WBA64/WBA65", &PAGES_8K_4M, 2 * MB}}}},
        {"wl",
         {"wl", "STM32WL (WL55...)", "STM32WL (WL55...)",
          {{0x497, "STM32WLE5/WLE4/WL55/WL54", &PAGES_2K_512K, 256 * KB}}}},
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

namespace {
std::vector<int> numbers_of(const std::vector<EraseUnit> &units)
{
    std::vector<int> numbers;
    numbers.reserve(units.size());
    for (const auto &unit : units)
        numbers.push_back(unit.number);
    return numbers;
}
} // namespace

namespace detail {
std::vector<EraseUnit> units_for_page_sizes(const Layout &page_sizes, std::int64_t length)
{
    std::vector<EraseUnit> units;
    std::int64_t covered = 0;
    for (const auto &segment : page_sizes.segments) {
        for (std::uint32_t i = 0; i < segment.count && covered < length; ++i) {
            units.push_back({static_cast<int>(segment.first_number + i), static_cast<std::uint32_t>(covered),
                             segment.unit_bytes});
            covered += segment.unit_bytes;
        }
    }
    if (covered < length)
        throw std::invalid_argument("Le fichier .bin (" + std::to_string(length) +
                                    " octets) dépasse la zone de pages connue (" + std::to_string(covered) +
                                    " octets).");
    return units;
}

std::vector<int> sectors_for_page_sizes(const Layout &page_sizes, std::int64_t length)
{
    return numbers_of(units_for_page_sizes(page_sizes, length));
}
} // namespace detail

static const char EMPTY_FIRMWARE[] = "Impossible de calculer les secteurs à effacer pour un firmware vide.";

std::vector<EraseUnit> units_for_length(const std::string &family_id, std::int64_t length,
                                        std::optional<std::uint32_t> detected_chip_id)
{
    const McuFamily *family = find_family(family_id);
    if (!family)
        throw std::invalid_argument("Famille MCU inconnue : " + family_id);
    if (length <= 0)
        throw std::invalid_argument(EMPTY_FIRMWARE);
    const ChipVariant *variant = detected_chip_id ? family->variant_for_id(*detected_chip_id) : nullptr;
    const Layout &layout = variant ? *variant->page_sizes : family->default_page_sizes();
    return detail::units_for_page_sizes(layout, length);
}

std::vector<int> sectors_for_length(const std::string &family_id, std::int64_t length,
                                    std::optional<std::uint32_t> detected_chip_id)
{
    return numbers_of(units_for_length(family_id, length, detected_chip_id));
}

const ChipVariant *variant_for_chip_id(std::uint32_t chip_id)
{
    for (const auto &[id, family] : MCU_FAMILIES())
        if (const ChipVariant *v = family.variant_for_id(chip_id))
            return v;
    return nullptr;
}

std::vector<EraseUnit> units_for_length_generic(std::int64_t length, std::optional<std::uint32_t> detected_chip_id)
{
    if (length <= 0)
        throw std::invalid_argument(EMPTY_FIRMWARE);
    const ChipVariant *variant = detected_chip_id ? variant_for_chip_id(*detected_chip_id) : nullptr;
    return detail::units_for_page_sizes(variant ? *variant->page_sizes : GENERIC_UNKNOWN_PAGE_SIZES, length);
}

std::vector<int> sectors_for_length_generic(std::int64_t length, std::optional<std::uint32_t> detected_chip_id)
{
    return numbers_of(units_for_length_generic(length, detected_chip_id));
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
