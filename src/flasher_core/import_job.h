// The firmware import as a job: the packs of one system fetched from the platform's website into the
// cache, framed in the history log, its end reported as a value the window and the command line render.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/firmware_import.h"
#include "flasher_core/platform.h"

namespace flasher_core::import_job {

enum class Outcome {
    imported,         // none found is no failure: `firmwares` is empty
    failed,           // the site, a pack or the cache folder failed; `cause` says which
    unexpected_error, // a fault of this program or of the machine
};

struct Report {
    Outcome outcome = Outcome::imported;
    std::vector<firmware_import::ImportedFirmware> firmwares;
    std::optional<firmware_import::ImportFailure> cause; // failed only
    std::string message;                                 // failed, unexpected_error: the user's sentence

    // The translation key of what the user is told to do about a failure.
    const char *advice_key() const;
};

// Fetches the packs of `system_id` from `platform`'s website (through its HTTP client) into the cache. Its
// lines go to `log`, the first naming the site asked. Blocks on the network: call it from a worker thread.
Report run_import(const std::string &system_id, const Platform &platform, const LogFn &log);

} // namespace flasher_core::import_job
