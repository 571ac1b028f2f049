// The Get Checksum exchange of fixtures/get_checksum_exchange.txt, written from the application note: the
// client must send exactly its host frames, and the simulated chip must answer exactly its chip bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace test_fixtures {

struct GetChecksumExchange {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> memory; // the flash from `address`: the range asked for
    // Each host frame with all the chip sends before the host speaks again.
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> steps;

    // The CRC the chip answers: the four bytes after the last ACK.
    std::uint32_t crc() const
    {
        const auto &last = steps.back().second;
        const auto at = last.size() - 5;
        return (std::uint32_t{last[at]} << 24) | (std::uint32_t{last[at + 1]} << 16)
               | (std::uint32_t{last[at + 2]} << 8) | last[at + 3];
    }
};

inline GetChecksumExchange load_get_checksum_exchange()
{
    GetChecksumExchange exchange;
    std::ifstream in(TOVAN_TEST_SOURCE_DIR "/fixtures/get_checksum_exchange.txt");
    EXPECT_TRUE(in.good()) << "fixtures/get_checksum_exchange.txt";
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string kind;
        if (!(fields >> kind))
            continue;
        std::vector<std::uint8_t> bytes;
        std::string token;
        if (kind == "memory" && fields >> token)
            exchange.address = static_cast<std::uint32_t>(std::stoul(token, nullptr, 16));
        while (fields >> token)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
        if (kind == "memory")
            exchange.memory = bytes;
        else if (kind == "host")
            exchange.steps.push_back({bytes, {}});
        else if (kind == "chip" && !exchange.steps.empty())
            exchange.steps.back().second.insert(exchange.steps.back().second.end(), bytes.begin(), bytes.end());
        else
            ADD_FAILURE() << "unexpected fixture line: " << line;
    }
    EXPECT_FALSE(exchange.steps.empty());
    EXPECT_FALSE(exchange.memory.empty());
    return exchange;
}

} // namespace test_fixtures
