// The STM32 chips the program can meet: product IDs, erase geometry and largest flash per variant.
// Page or sector numbers are those the erase commands send; the units they name follow each other in flash
// from the start of user flash (0x08000000).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace flasher_core::mcu_families {

// `count` erase units of `unit_bytes` each, numbered first_number, first_number + 1, ...
struct EraseSegment {
    std::uint32_t first_number;
    std::uint32_t count;
    std::uint32_t unit_bytes;

    friend bool operator==(const EraseSegment &, const EraseSegment &) = default;
};

// A flash's erase units in address order, without gaps in address. The numbering may jump from one segment to
// the next (a second bank numbered from a fixed value), but it only ever increases.
struct Layout {
    std::vector<EraseSegment> segments;

    std::uint64_t total_bytes() const;
    std::size_t unit_count() const;
    std::uint32_t first_unit_bytes() const;

    friend bool operator==(const Layout &, const Layout &) = default;
};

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

// Family id -> family: "f4", "f1", "f0", "g0" first, so that lookups made before the other families were
// added find the same variants; then the other STM32 families whose system bootloader speaks USART.
const std::vector<std::pair<std::string, McuFamily>> &MCU_FAMILIES();
const McuFamily *find_family(const std::string &family_id);

// Raised when a firmware is larger than the capacity detected on the device. Derives from the
// invalid-value error of this module so it can be caught with the others or alone.
class FirmwareSizeMismatch : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// An erase unit and where it lies: `offset` bytes from the start of user flash, `bytes` long.
struct EraseUnit {
    int number;
    std::uint32_t offset;
    std::uint32_t bytes;

    friend bool operator==(const EraseUnit &, const EraseUnit &) = default;
};

// The fewest pages or sectors, from the first, covering `length`, from the family's geometry.
std::vector<EraseUnit> units_for_length(const std::string &family_id, std::int64_t length,
                                        std::optional<std::uint32_t> detected_chip_id = std::nullopt);
// The same from the chip ID alone (see sectors_for_length_generic).
std::vector<EraseUnit> units_for_length_generic(std::int64_t length,
                                                std::optional<std::uint32_t> detected_chip_id = std::nullopt);
// The numbers of units_for_length.
std::vector<int> sectors_for_length(const std::string &family_id, std::int64_t length,
                                    std::optional<std::uint32_t> detected_chip_id = std::nullopt);
// The same from the chip ID alone; an unknown or missing ID uses 1 KB pages. A family is never guessed.
std::vector<int> sectors_for_length_generic(std::int64_t length,
                                            std::optional<std::uint32_t> detected_chip_id = std::nullopt);
// The variant with that product ID in any family, or nullptr when the ID is not in the table: then the
// erase geometry is a guess (GENERIC_UNKNOWN_PAGE_SIZES) and no capacity is known.
const ChipVariant *variant_for_chip_id(std::uint32_t chip_id);
void check_firmware_fits(std::int64_t firmware_length, std::int64_t capacity_bytes,
                         const std::string &subject_label);

namespace detail {
std::vector<EraseUnit> units_for_page_sizes(const Layout &page_sizes, std::int64_t length);
std::vector<int> sectors_for_page_sizes(const Layout &page_sizes, std::int64_t length);
} // namespace detail

} // namespace flasher_core::mcu_families
