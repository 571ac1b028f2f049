/*
 * Checks how the MCU family tables turn a firmware length, an optional chip ID and an optional
 * family key into erase units: their numbers, and through units_for_* their offsets and sizes. It
 * also checks which lengths are refused with std::invalid_argument and the message each one
 * carries. An ID from another family leaves a family's layout in place, while an ID without a
 * family picks its layout by itself, and a missing or unknown ID falls back to 1 KB pages. The
 * table tests walk MCU_FAMILIES() and check that every variant's layout covers its capacity, that
 * numbering never goes back, and that each chip ID occurs once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>

#include "flasher_core/mcu_families.h"

namespace mf = flasher_core::mcu_families;

namespace {
// Builds the expected list {0, 1, ..., n-1}, the numbering of a contiguous run of units from the
// start of flash; range(6) gives 0 through 5.
std::vector<int> range(int n)
{
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}
// Sizes are long long so that sums such as 2 * MB + 1 compare directly with the signed lengths the
// module takes.
constexpr long long KB = 1024;
constexpr long long MB = 1024 * KB;
// Rebuilds the overflow message the module throws when a length passes the end of the layout;
// covered is the layout's total byte count, not the chip's capacity.
std::string layout_message(long long length, long long covered)
{
    return "Le fichier .bin (" + std::to_string(length) + " octets) dépasse la zone de pages connue (" +
           std::to_string(covered) + " octets).";
}
} // namespace

TEST(McuFamilies, SectorsAtAndAroundEveryBoundary)
{
    // One row per lookup; id is empty when no chip ID was read, and expected is the exact list of
    // erase numbers in returned order.
    struct Case {
        const char *family; // nullptr: generic
        long long length;
        std::optional<std::uint32_t> id;
        std::vector<int> expected;
    };
    // The F4 rows pin every sector boundary of four 16 KB sectors, one 64 KB sector, then 128 KB
    // sectors, 1 MB over 12 units in all: 16384 stays in sector 0, 16385 reaches sector 1, and
    // 131073 reaches sector 5. The generic rows without an ID show 1 KB pages, so 1025 bytes need
    // {0, 1}. Under "f1", 0x414 makes 3000 bytes need two units, while the unknown 0x999 keeps 1
    // KB pages and needs three.
    const Case cases[] = {
        {"f4", 1, {}, {0}},
        {"f4", 16384, {}, {0}},
        {"f4", 16385, {}, {0, 1}},
        {"f4", 65536, {}, {0, 1, 2, 3}},
        {"f4", 65537, {}, {0, 1, 2, 3, 4}},
        {"f4", 131072, {}, {0, 1, 2, 3, 4}},
        {"f4", 131073, {}, range(6)},
        {"f4", 262144, {}, range(6)},
        {"f4", 262145, {}, range(7)},
        {"f4", 1048575, {}, range(12)},
        {"f4", 1048576, {}, range(12)},
        {"f4", 100000, 0x410, {0, 1, 2, 3, 4}}, // an ID of another family keeps the F4 layout
        {"f4", 100000, 0x413, {0, 1, 2, 3, 4}},
        {"f1", 3000, 0x414, {0, 1}},
        {"f1", 3000, 0x999, {0, 1, 2}},
        {"f0", 2048, 0x442, {0}},
        {"g0", 2049, {}, {0, 1}},
        {nullptr, 3000, 0x410, {0, 1, 2}},
        {nullptr, 3000, 0x414, {0, 1}},
        {nullptr, 3000, {}, {0, 1, 2}},
        {nullptr, 3000, 0x123, {0, 1, 2}}, // no such product
        {nullptr, 1024, {}, {0}},
        {nullptr, 1025, {}, {0, 1}},
        {nullptr, 100000, 0x413, {0, 1, 2, 3, 4}},
        {nullptr, 1048576, {}, range(1024)},
    };
    for (const auto &c : cases) {
        // A null family selects the generic lookup, which chooses the layout from the chip ID
        // alone.
        const auto got = c.family ? mf::sectors_for_length(c.family, c.length, c.id)
                                  : mf::sectors_for_length_generic(c.length, c.id);
        EXPECT_EQ(got, c.expected) << (c.family ? c.family : "generic") << " " << c.length;
    }
}

// Each row must throw std::invalid_argument with exactly this text; a call that returns normally
// is reported as a failure.
TEST(McuFamilies, InvalidValuesAndOverflowMessages)
{
    struct Case {
        const char *family;
        long long length;
        std::optional<std::uint32_t> id;
        std::string message;
    };
    // Zero and negative lengths share this one message, for a named family and for the generic
    // lookup alike.
    const std::string empty = "Impossible de calculer les secteurs à effacer pour un firmware vide.";
    // The overflow rows show that the covered size depends on the layout chosen: 0x440 covers
    // 131072 bytes, 0x419 covers 2 MB, and no ID covers 1 MB. An empty family key is unknown like
    // "f9" and is echoed as is after the colon.
    const Case cases[] = {
        {"f4", 1048577, {}, layout_message(1048577, 1048576)},
        {"f4", 0, {}, empty},
        {"f4", -5, {}, empty},
        {"f9", 100, {}, "Famille MCU inconnue : f9"},
        {"", 100, {}, "Famille MCU inconnue : "},
        {nullptr, 200000, 0x440, layout_message(200000, 131072)},
        {nullptr, 1048577, {}, layout_message(1048577, 1048576)},
        {nullptr, 2 * MB + 1, 0x419, layout_message(2 * MB + 1, 2 * MB)}, // both banks counted
        {nullptr, 0, {}, empty},
    };
    for (const auto &c : cases) {
        try {
            if (c.family)
                mf::sectors_for_length(c.family, c.length, c.id);
            else
                mf::sectors_for_length_generic(c.length, c.id);
            ADD_FAILURE() << "no error for " << c.length;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// variant_for_chip_id returns a pointer into the table, or nullptr for an unknown ID; 0x000 is
// treated like any other unknown ID.
TEST(McuFamilies, VariantsAndDefaults)
{
    ASSERT_NE(mf::variant_for_chip_id(0x413), nullptr);
    EXPECT_EQ(mf::variant_for_chip_id(0x413)->label, "STM32F405/407/415/417");
    EXPECT_EQ(mf::variant_for_chip_id(0x123), nullptr);
    EXPECT_EQ(mf::variant_for_chip_id(0x000), nullptr);
    EXPECT_EQ(mf::variant_for_chip_id(0x410)->max_flash_bytes, 128u * 1024);
    EXPECT_EQ(mf::find_family("f1")->default_page_sizes(), mf::PAGES_1K_F1);
    // For "g0" the default is the very Layout object that the first variant points to, compared by
    // address rather than by contents.
    EXPECT_EQ(&mf::find_family("g0")->default_page_sizes(), mf::find_family("g0")->variants.front().page_sizes);
    EXPECT_EQ(mf::find_family("f0")->default_page_sizes(), mf::PAGES_1K_F0);

    std::vector<std::string> order;
    std::set<std::uint32_t> ids;
    std::size_t variants = 0;
    // MCU_FAMILIES() is iterated as ordered (key, family) pairs; the first four keys are fixed,
    // and more may follow.
    for (const auto &[id, family] : mf::MCU_FAMILIES()) {
        order.push_back(id);
        for (auto chip : family.known_ids())
            ids.insert(chip);
        variants += family.variants.size();
    }
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
              (std::vector<std::string>{"f4", "f1", "f0", "g0"}));
    // The set counts distinct IDs over known_ids() of all families, so any repeat makes it smaller
    // than the total number of variants.
    EXPECT_EQ(ids.size(), variants) << "every chip ID occurs once";
    // 4 x 16 KB + 64 KB + 7 x 128 KB = 1024 KB over 12 units, the same figures the overflow
    // message uses for "f4".
    EXPECT_EQ(mf::SECTOR_SIZES_F4.total_bytes(), 1048576ull);
    EXPECT_EQ(mf::SECTOR_SIZES_F4.unit_count(), 12u);
    EXPECT_EQ(mf::find_family("f4")->default_page_sizes(), mf::SECTOR_SIZES_F4);
}

TEST(McuFamilies, SizeCheck)
{
    // An image exactly as large as the capacity fits; one byte more throws.
    EXPECT_NO_THROW(mf::check_firmware_fits(65536, 65536, "STM32F030x8/F05xxx"));
    try {
        mf::check_firmware_fits(65537, 65536, "STM32F030x8/F05xxx");
        FAIL();
    } catch (const mf::FirmwareSizeMismatch &e) {
        // The size is also given rounded to whole KB, so 65537 bytes prints as "~64 Ko".
        EXPECT_EQ(std::string(e.what()),
                  "Le fichier .bin sélectionné (65537 octets, ~64 Ko) dépasse la capacité flash détectée pour "
                  "STM32F030x8/F05xxx (environ 65536 octets / 64 Ko maximum). Vérifie que le firmware correspond "
                  "bien au composant branché avant de continuer : un tel écart de taille indique presque certainement "
                  "une mauvaise combinaison firmware/composant.");
    }
    // Catchable as the module's invalid-value error too.
    EXPECT_THROW(mf::check_firmware_fits(2, 1, "x"), std::invalid_argument);
}

// The erase numbers the bootloader must receive, for chips whose units are not 1 KB pages.
TEST(McuFamilies, EraseNumbersAcrossFamilies)
{
    // Cases go through the generic lookup only, so the chip ID alone picks the layout.
    struct Case {
        const char *what;
        std::uint32_t id;
        long long length;
        std::vector<int> expected;
    };
    // Where a second bank follows, numbering stays contiguous in these rows. For 0x419, bank 2
    // starts at sector 12, and 1 MB + 64 KB + 1 reaches sector 16, so range(17) is expected. For
    // 0x469 there are 128 pages of 2 KB in 256 KB, so one byte into bank 2 gives range(129).
    const Case cases[] = {
        {"F2 16 KB sectors", 0x411, 16 * KB, {0}},
        {"F2 into the 64 KB sector", 0x411, 64 * KB + 1, range(5)},
        {"F2 into the first 128 KB sector", 0x411, 128 * KB + 1, range(6)},
        {"F72x like F4", 0x452, 100000, range(5)},
        {"F74x 32 KB sectors", 0x449, 32 * KB + 1, {0, 1}},
        {"F74x into the 128 KB sector", 0x449, 128 * KB + 1, range(5)},
        {"F74x into the first 256 KB sector", 0x449, 256 * KB + 1, range(6)},
        {"F74x whole flash", 0x449, 1 * MB, range(8)},
        {"F76x single bank as delivered", 0x451, 2 * MB, range(12)},
        {"F42x end of bank 1", 0x419, 1 * MB, range(12)},
        {"F42x first sector of bank 2", 0x419, 1 * MB + 1, range(13)},
        {"F42x bank 2 64 KB sector", 0x419, 1 * MB + 64 * KB + 1, range(17)},
        {"F42x bank 2 first 128 KB sector", 0x419, 1 * MB + 128 * KB + 1, range(18)},
        {"F42x both banks", 0x419, 2 * MB, range(24)},
        {"F413 1.5 MB", 0x463, 1536 * KB, range(16)},
        {"L1 256-byte pages", 0x436, 256, {0}},
        {"L1 one byte more", 0x436, 257, {0, 1}},
        {"L1 1000 bytes", 0x427, 1000, range(4)},
        {"L0 128-byte pages", 0x417, 128, {0}},
        {"L0 one byte more", 0x417, 129, {0, 1}},
        {"L0 300 bytes", 0x447, 300, range(3)},
        {"H7 128 KB sectors", 0x450, 128 * KB + 1, {0, 1}},
        {"H7 first sector of bank 2", 0x450, 1 * MB + 1, range(9)},
        {"H7A3 8 KB sectors", 0x480, 8 * KB + 1, {0, 1}},
        {"G4 2 KB pages", 0x469, 4 * KB + 1, range(3)},
        {"G4 first page of bank 2", 0x469, 256 * KB + 1, range(129)},
        {"L47x first page of bank 2", 0x415, 512 * KB + 1, range(257)},
        {"L4R 4 KB pages", 0x470, 4 * KB + 1, {0, 1}},
        {"L5 2 KB pages", 0x472, 2 * KB + 1, {0, 1}},
        {"U5 8 KB pages", 0x482, 8 * KB + 1, {0, 1}},
        {"H5 8 KB sectors", 0x484, 16 * KB, {0, 1}},
        {"F3 2 KB pages", 0x446, 2 * KB + 1, {0, 1}},
        {"WB 4 KB pages", 0x495, 4 * KB + 1, {0, 1}},
        {"WL 2 KB pages", 0x497, 6 * KB, range(3)},
        {"C0 2 KB pages", 0x453, 2 * KB + 1, {0, 1}},
        {"F1 value line 1 KB pages", 0x420, 1025, {0, 1}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mf::sectors_for_length_generic(c.length, c.id), c.expected) << c.what;
}

TEST(McuFamilies, NumberingMayJumpBetweenSegments)
{
    // A Layout is a list of segments of {first_number, count, unit_bytes}; here the second
    // segment's numbers jump to 256 while its bytes follow straight on at 2048.
    const mf::Layout two_banks{{{0, 2, 1024}, {256, 2, 1024}}};
    EXPECT_EQ(mf::detail::sectors_for_page_sizes(two_banks, 2048), (std::vector<int>{0, 1}));
    // One byte past 2048 lands in the second segment, whose first unit is numbered 256, not 2.
    EXPECT_EQ(mf::detail::sectors_for_page_sizes(two_banks, 2049), (std::vector<int>{0, 1, 256}));
    EXPECT_EQ(mf::detail::sectors_for_page_sizes(two_banks, 4096), (std::vector<int>{0, 1, 256, 257}));
    try {
        // 4097 is one byte past the 4096 bytes that both segments cover, so the overflow message
        // reports 4096.
        mf::detail::sectors_for_page_sizes(two_banks, 4097);
        ADD_FAILURE() << "no error past the last segment";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(e.what(), layout_message(4097, 4096));
    }
}

TEST(McuFamilies, EachUnitKnowsWhereItLies)
{
    // F4: four 16 KB sectors, one of 64 KB, then 128 KB ones; a second bank's numbering jumps, its
    // places follow on.
    const std::vector<mf::EraseUnit> f4 = mf::units_for_length("f4", 256 * KB + 1);
    // Each EraseUnit is {number, offset, size}; offsets are the running sum of the sizes before
    // it, so unit 6 starts at 4 x 16 + 64 + 128 = 256 KB.
    const std::vector<mf::EraseUnit> expected_f4 = {{0, 0, 16 * KB},       {1, 16 * KB, 16 * KB}, {2, 32 * KB, 16 * KB},
                                                    {3, 48 * KB, 16 * KB}, {4, 64 * KB, 64 * KB}, {5, 128 * KB, 128 * KB},
                                                    {6, 256 * KB, 128 * KB}};
    EXPECT_EQ(f4, expected_f4);
    // When the numbering jumps, the offset does not: unit 256 starts right after unit 1, at 2048.
    const mf::Layout two_banks{{{0, 2, 1024}, {256, 2, 1024}}};
    EXPECT_EQ(mf::detail::units_for_page_sizes(two_banks, 3000),
              (std::vector<mf::EraseUnit>{{0, 0, 1024}, {1, 1024, 1024}, {256, 2048, 1024}}));
    // 4097 bytes on 2 KB pages need three units: 2048 + 2048 covers 4096, and the last byte falls
    // in the third.
    EXPECT_EQ(mf::units_for_length_generic(4097, 0x469),
              (std::vector<mf::EraseUnit>{{0, 0, 2048}, {1, 2048, 2048}, {2, 4096, 2048}}));
}

// A layout may number more than a small part has; the capacity check stops the firmware first.
TEST(McuFamilies, CapacityOfTheVariantDecidesTheFit)
{
    // For each ID, the capacity check is run at the variant's max_flash_bytes and one byte past
    // it.
    for (std::uint32_t id : {0x423u, 0x419u, 0x457u, 0x469u, 0x495u}) {
        const auto *variant = mf::variant_for_chip_id(id);
        ASSERT_NE(variant, nullptr) << std::hex << id;
        const auto capacity = static_cast<std::int64_t>(variant->max_flash_bytes);
        // The label passed is only used in the message; the fit depends on the two byte counts.
        EXPECT_NO_THROW(mf::check_firmware_fits(capacity, capacity, variant->label)) << variant->label;
        EXPECT_THROW(mf::check_firmware_fits(capacity + 1, capacity, variant->label), mf::FirmwareSizeMismatch)
            << variant->label;
    }
    // F401xB/C: 256 KB of flash, numbered with the F4 sector map.
    const auto *f401 = mf::variant_for_chip_id(0x423);
    EXPECT_EQ(f401->max_flash_bytes, 256u * 1024);
    // 256 KB on the F4 map ends at the last byte of sector 5: 4 x 16 + 64 + 128.
    EXPECT_EQ(mf::sectors_for_length_generic(256 * KB, 0x423), range(6));
}

TEST(McuFamilies, TableInvariants)
{
    // Collects chip IDs across all families, so a repeat is reported at the second variant that
    // carries it.
    std::set<std::uint32_t> seen;
    for (const auto &[key, family] : mf::MCU_FAMILIES()) {
        EXPECT_EQ(key, family.id);
        EXPECT_FALSE(family.label_fr.empty()) << key;
        EXPECT_FALSE(family.label_en.empty()) << key;
        ASSERT_FALSE(family.variants.empty()) << key;
        for (const auto &v : family.variants) {
            const std::string where = key + " " + v.label;
            EXPECT_TRUE(seen.insert(v.chip_id).second) << "chip ID twice: " << where;
            EXPECT_FALSE(v.label.empty()) << key << " 0x" << std::hex << v.chip_id;
            ASSERT_NE(v.page_sizes, nullptr) << where;
            ASSERT_FALSE(v.page_sizes->segments.empty()) << where;
            EXPECT_GT(v.max_flash_bytes, 0u) << where;
            // A layout may number more bytes than the part has, but never fewer, so any image that
            // passes the capacity check can be numbered.
            EXPECT_GE(v.page_sizes->total_bytes(), v.max_flash_bytes) << where;

            // next_free is one past the highest number used so far; a segment may start there or
            // higher, never lower.
            long long next_free = 0;
            for (const auto &segment : v.page_sizes->segments) {
                EXPECT_GT(segment.count, 0u) << where;
                EXPECT_GT(segment.unit_bytes, 0u) << where;
                EXPECT_GE(static_cast<long long>(segment.first_number), next_free) << "numbering goes back: " << where;
                next_free = static_cast<long long>(segment.first_number) + segment.count;
            }
            // The lookup finds this very variant, and a whole-flash image gets increasing numbers.
            EXPECT_EQ(mf::variant_for_chip_id(v.chip_id), &v) << where;
            const auto numbers =
                mf::sectors_for_length_generic(static_cast<std::int64_t>(v.max_flash_bytes), v.chip_id);
            // adjacent_find with greater_equal finds the first pair where a number is not smaller
            // than the next, so finding none means the list is strictly increasing.
            EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) == numbers.end())
                << where;
        }
    }
}

// The catalogue's ECU models are fixed to "f4": whatever F4 ID they read, an image that fits 1 MB is erased
// with the numbers of the F4 sector map.
TEST(McuFamilies, EveryF4VariantKeepsTheF4NumbersWithinOneMegabyte)
{
    // Every variant listed under "f4" is used as the ID, and the results are compared with the
    // ID-less F4 lookup at each length.
    const auto *f4 = mf::find_family("f4");
    ASSERT_NE(f4, nullptr);
    // The lengths sit at the sector boundaries 16 KB, 64 KB and 128 KB, plus an interior point and
    // the full 1 MB.
    for (const auto &v : f4->variants)
        for (long long length : {1LL, 16 * KB + 1, 64 * KB + 1, 128 * KB + 1, 640 * KB, 1 * MB})
            EXPECT_EQ(mf::sectors_for_length("f4", length, v.chip_id), mf::sectors_for_length("f4", length))
                << v.label << " " << length;
}
