// The STM32 chips the program can meet: product IDs, erase geometry and largest flash per variant.
// Page or sector numbers count from the start of user flash (0x08000000), as the erase commands send them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace flasher_core::mcu_families {

using Layout = std::vector<std::uint32_t>; // page or sector sizes in bytes, in flash order

extern const Layout SECTOR_SIZES_F4;
extern const Layout PAGES_1K_F1;
extern const Layout PAGES_2K_F1;
extern const Layout PAGES_1K_F0;
extern const Layout PAGES_2K_F0;
extern const Layout PAGES_2K_G0;
extern const Layout GENERIC_UNKNOWN_PAGE_SIZES;

struct ChipVariant {
    std::uint32_t chip_id;
    std::string label;
    const Layout *page_sizes;
    std::uint64_t max_flash_bytes;
};

struct McuFamily {
    std::string id;
    std::string label_fr;
    std::string label_en;
    std::vector<ChipVariant> variants;

    // The layout whose first page is the smallest (first such variant on a tie): the most cautious.
    const Layout &default_page_sizes() const;
    const ChipVariant *variant_for_id(std::uint32_t chip_id) const;
    std::vector<std::uint32_t> known_ids() const;
};

// Family id -> family, in the order "f4", "f1", "f0", "g0".
const std::vector<std::pair<std::string, McuFamily>> &MCU_FAMILIES();
const McuFamily *find_family(const std::string &family_id);

// Raised when a firmware is larger than the capacity detected on the device. Derives from the
// invalid-value error of this module so it can be caught with the others or alone.
class FirmwareSizeMismatch : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Pages or sectors 0..k-1 for the smallest k covering `length`, from the family's geometry.
std::vector<int> sectors_for_length(const std::string &family_id, std::int64_t length,
                                    std::optional<std::uint32_t> detected_chip_id = std::nullopt);
// The same from the chip ID alone; an unknown or missing ID uses 1 KB pages. A family is never guessed.
std::vector<int> sectors_for_length_generic(std::int64_t length,
                                            std::optional<std::uint32_t> detected_chip_id = std::nullopt);
const ChipVariant *variant_for_chip_id(std::uint32_t chip_id);
void check_firmware_fits(std::int64_t firmware_length, std::int64_t capacity_bytes,
                         const std::string &subject_label);

namespace detail {
std::vector<int> sectors_for_page_sizes(const Layout &page_sizes, std::int64_t length);
}

} // namespace flasher_core::mcu_families
