// The ignition options kept in the bridge, read and applied as jobs on a connection held by the caller:
// each writes its history lines and reports its end as a value the window and the command line render.
#pragma once

#include <optional>
#include <string>

#include "flasher_core/callbacks.h"
#include "flasher_core/mcp2221_advanced.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/systems.h"

namespace flasher_core::advanced_job {

using Controller = mcp2221_control::Mcp2221GpioController;

// Why the options are read: asked for (its failure is the user's), or the window's silent refresh (its
// failure only logged).
enum class ReadPurpose { asked, silent_refresh };

struct ReadReport {
    std::optional<mcp2221_advanced::AdvancedSettings> settings; // none: the read failed
    std::string message;                                        // the failure's, for the user
};

// The stored options through `controller` (none: no connection is open, which fails).
ReadReport read_settings(Controller *controller, const systems::SystemProfile &profile, ReadPurpose purpose,
                         const LogFn &log);

// Whether the lines name the unit the setting went to when several bridges are plugged in.
enum class UnitNaming { among_several, never };

struct ApplyOrder {
    mcp2221_advanced::AdvancedSettings settings;
    UnitNaming naming = UnitNaming::among_several;
};

enum class Outcome { applied, failed };

struct ApplyReport {
    Outcome outcome = Outcome::applied;
    // applied: whether the readback confirmed what the bridge acknowledged.
    mcp2221_advanced::Readback readback = mcp2221_advanced::Readback::failed;
    // failed: what the bridge's flash holds now, when it can be known, and the failure's message.
    mcp2221_advanced::StoredAfterFailure stored;
    std::string message;
};

// Writes the settings into the bridge's flash and applies them (mcp2221_advanced::apply_settings); after a
// failure, what the flash holds is found out in the same operation on the bridge.
ApplyReport apply_settings(Controller *controller, const systems::SystemProfile &profile, const ApplyOrder &order,
                           const LogFn &log);

} // namespace flasher_core::advanced_job
