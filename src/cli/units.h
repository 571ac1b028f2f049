// Several units flashed or erased at once, each by its own job on its own serial interface, bridge and
// pins, as a production line's test benches do; or one unit whose run is to be recorded in a report.
//
// Every unit runs the same job as a single one (flash_route's flash or erase): the same steps, checks and
// exit steps. Before any starts, every interface is checked and tied to its own bridge: one that is named
// twice, is not one of the system's, cannot be tied or shares its bridge with another is refused, and
// nothing moves on any unit. A unit that fails neither stops nor slows the others.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "flasher_core/flash_route.h"
#include "flasher_core/platform.h"
#include "flasher_core/systems.h"

namespace tovan::cli {

enum class UnitsJob { flash, erase };

struct UnitsRequest {
    UnitsJob job = UnitsJob::flash;
    const flasher_core::systems::SystemProfile *profile = nullptr;
    std::vector<std::string> ports; // as given with --port
    bool all = false;               // every interface of the system instead
    // The flash's file and choices; its `where` is filled for each unit.
    flasher_core::flash_route::FlashOrder order;
    // --report: a file, or "-" for the standard output.
    std::optional<std::string> report_path;
};

// On the systems whose bootloader the user enters by hand: says so on `out` and in the history log.
void remind_manual_boot(std::FILE *out, const flasher_core::systems::SystemProfile &profile);

// Exit status: 0 when every unit succeeded, 4 when some were interrupted, otherwise 1. Throws UsageError
// or Refusal for what is refused before any unit is touched.
int run_units(Terminal &t, const UnitsRequest &request, const flasher_core::Platform &platform);

// Watches for units: each interface of the system that appears is tied to its bridge and flashed (beside
// those under way), then stays taken until it is unplugged, so a unit left plugged in is never flashed twice.
// An interrupt ends the watch once the running jobs reach a safe point. Exit status as run_units.
int watch_units(Terminal &t, const UnitsRequest &request, const flasher_core::Platform &platform);

} // namespace tovan::cli
