#include <gtest/gtest.h>

#include <numeric>

#include "flasher_core/mcu_families.h"

namespace mf = flasher_core::mcu_families;

namespace {
std::vector<int> range(int n)
{
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}
std::string layout_message(long long length, long long covered)
{
    return "Le fichier .bin (" + std::to_string(length) + " octets) dépasse la zone de pages connue (" +
           std::to_string(covered) + " octets).";
}
} // namespace

TEST(McuFamilies, SectorsAtAndAroundEveryBoundary)
{
    struct Case {
        const char *family; // nullptr: generic
        long long length;
        std::optional<std::uint32_t> id;
        std::vector<int> expected;
    };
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
        {nullptr, 3000, 0x419, {0, 1, 2}},
        {nullptr, 1024, {}, {0}},
        {nullptr, 1025, {}, {0, 1}},
        {nullptr, 100000, 0x413, {0, 1, 2, 3, 4}},
        {nullptr, 1048576, {}, range(1024)},
    };
    for (const auto &c : cases) {
        const auto got = c.family ? mf::sectors_for_length(c.family, c.length, c.id)
                                  : mf::sectors_for_length_generic(c.length, c.id);
        EXPECT_EQ(got, c.expected) << (c.family ? c.family : "generic") << " " << c.length;
    }
}

TEST(McuFamilies, InvalidValuesAndOverflowMessages)
{
    struct Case {
        const char *family;
        long long length;
        std::optional<std::uint32_t> id;
        std::string message;
    };
    const std::string empty = "Impossible de calculer les secteurs à effacer pour un firmware vide.";
    const Case cases[] = {
        {"f4", 1048577, {}, layout_message(1048577, 1048576)},
        {"f4", 0, {}, empty},
        {"f4", -5, {}, empty},
        {"f7", 100, {}, "Famille MCU inconnue : f7"},
        {"", 100, {}, "Famille MCU inconnue : "},
        {nullptr, 200000, 0x440, layout_message(200000, 131072)},
        {nullptr, 1048577, {}, layout_message(1048577, 1048576)},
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

TEST(McuFamilies, VariantsAndDefaults)
{
    ASSERT_NE(mf::variant_for_chip_id(0x413), nullptr);
    EXPECT_EQ(mf::variant_for_chip_id(0x413)->label, "STM32F405/407/415/417");
    EXPECT_EQ(mf::variant_for_chip_id(0x419), nullptr);
    EXPECT_EQ(mf::variant_for_chip_id(0x410)->max_flash_bytes, 128u * 1024);
    EXPECT_EQ(mf::find_family("f1")->default_page_sizes(), mf::PAGES_1K_F1);
    EXPECT_EQ(&mf::find_family("g0")->default_page_sizes(), mf::find_family("g0")->variants.front().page_sizes);
    EXPECT_EQ(mf::find_family("f0")->default_page_sizes(), mf::PAGES_1K_F0);

    std::vector<std::string> order;
    std::set<std::uint32_t> ids;
    std::size_t variants = 0;
    for (const auto &[id, family] : mf::MCU_FAMILIES()) {
        order.push_back(id);
        for (auto chip : family.known_ids())
            ids.insert(chip);
        variants += family.variants.size();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"f4", "f1", "f0", "g0"}));
    EXPECT_EQ(ids.size(), variants) << "every chip ID occurs once";
    const auto f4_total = std::accumulate(mf::SECTOR_SIZES_F4.begin(), mf::SECTOR_SIZES_F4.end(), 0ull);
    EXPECT_EQ(f4_total, 1048576ull);
    EXPECT_EQ(mf::SECTOR_SIZES_F4.size(), 12u);
}

TEST(McuFamilies, SizeCheck)
{
    EXPECT_NO_THROW(mf::check_firmware_fits(65536, 65536, "STM32F030x8/F05xxx"));
    try {
        mf::check_firmware_fits(65537, 65536, "STM32F030x8/F05xxx");
        FAIL();
    } catch (const mf::FirmwareSizeMismatch &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Le fichier .bin sélectionné (65537 octets, ~64 Ko) dépasse la capacité flash détectée pour "
                  "STM32F030x8/F05xxx (environ 65536 octets / 64 Ko maximum). Vérifie que le firmware correspond "
                  "bien au composant branché avant de continuer : un tel écart de taille indique presque certainement "
                  "une mauvaise combinaison firmware/composant.");
    }
    // Catchable as the module's invalid-value error too.
    EXPECT_THROW(mf::check_firmware_fits(2, 1, "x"), std::invalid_argument);
}
