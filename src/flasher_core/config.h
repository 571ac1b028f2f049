// Values that are the same whatever system is selected. No pin wiring lives here (see systems.h).
#pragma once

#include <cstdint>

#include "flasher_core/deployment_config.h"

namespace flasher_core::config {

// USB identity of the MCP2221 bridge.
inline constexpr std::uint16_t MCP2221_VID = 0x04D8;
inline constexpr std::uint16_t MCP2221_PID = 0x00DD;

// Electrical polarity of the STM32 boot lines, the same on every ECU whose bridge drives them.
inline constexpr int BOOT0_ACTIVE_LEVEL = 1;  // selects the system bootloader
inline constexpr int BOOT0_INACTIVE_LEVEL = BOOT0_ACTIVE_LEVEL == 1 ? 0 : 1;
inline constexpr int RESET_ACTIVE_LEVEL = 0;  // NRST low holds the chip in reset
inline constexpr int RESET_INACTIVE_LEVEL = RESET_ACTIVE_LEVEL == 1 ? 0 : 1;

inline constexpr double RESET_PULSE_HOLD_S = 0.15;     // RESET held active during a pulse
inline constexpr double BOOT_SETTLE_DELAY_S = 0.3;     // after RESET release, before speaking to the chip
inline constexpr double ADVANCED_SETTLE_DELAY_S = 0.1; // after writing GP settings, before reading back
inline constexpr double MANUAL_BOOT_TIMEOUT_S = 60.0;  // the wait for a bootloader entered by hand

// Serial line of the STM32 bootloader: 115200 8E1.
inline constexpr int UART_BAUDRATE = 115200;
inline constexpr int UART_BYTESIZE = 8;
inline constexpr char UART_PARITY[] = "E";
inline constexpr int UART_STOPBITS = 1;

inline constexpr std::uint32_t FLASH_START_ADDRESS = 0x08000000;
inline constexpr int WRITE_BLOCK_SIZE = 256;

// Branding.
inline constexpr char APP_NAME[] = "TOVAN";
inline constexpr char APP_WINDOW_TITLE[] = "TOVAN Programmer";
inline constexpr char COMPANY_NAME[] = "TOVAN Systems";
inline constexpr char APP_ICON_ICO[] = "assets/logo.ico";
inline constexpr char APP_LOGO_PNG[] = "assets/logo.png";

// Theme colours.
inline constexpr char THEME_BG[] = "#FFFFFF";
inline constexpr char THEME_INK[] = "#0B0B0B";
inline constexpr char THEME_MUTED[] = "#6B6B6B";
inline constexpr char THEME_LINE[] = "#E3E3E6";
inline constexpr char THEME_INDIGO[] = "#4742C2";
inline constexpr char THEME_INDIGO_DARK[] = "#3733A0";
inline constexpr char THEME_BRONZE[] = "#A47E3D";
inline constexpr char THEME_BRONZE_DARK[] = "#8A6A30";

inline constexpr char DEFAULT_LANGUAGE[] = "fr";

// Deployment settings, supplied at build time (CMake cache entries TOVAN_COMPANY_URL and
// TOVAN_ADVANCED_OPTIONS_PASSWORD_HASH).
inline constexpr char COMPANY_URL[] = TOVAN_DEPLOYMENT_COMPANY_URL;
// SHA-256 of the UTF-8 password as 64 lowercase hex digits; empty: no password, the tab stays locked.
inline constexpr char ADVANCED_OPTIONS_PASSWORD_HASH[] = TOVAN_DEPLOYMENT_ADVANCED_OPTIONS_PASSWORD_HASH;

} // namespace flasher_core::config
