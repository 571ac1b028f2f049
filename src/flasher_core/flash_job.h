// A flash or erase job as the window and the command line run it: opened and closed in the history log
// by its framing lines (report_text.h), and its failure reported as a typed record (job_report.h) whose
// kind gives the outcome.
//
// Every line, the framing ones included, goes to the callbacks' log, which the callers point at the
// history log.
#pragma once

#include <optional>
#include <string>

#include "flasher_core/callbacks.h"
#include "flasher_core/dfu_flash.h"
#include "flasher_core/firmware_image.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/job_report.h"

namespace flasher_core::flash_job {

// image_refused: a flash whose image failed the start-of-program check; nothing was erased.
// written_unverified: the image is written whole but the chip refused to show it back.
enum class Outcome { succeeded, failed, image_refused, interrupted, written_unverified, unexpected_error };

// The outcome of a job that failed this way.
Outcome outcome_of(FailureKind kind);

struct Report {
    Outcome outcome = Outcome::succeeded;
    // The flash's result when it succeeded (an erase has none). A DFU flash fills bytes_written and verified.
    std::optional<flash_worker::FlashResult> result;
    // How it failed, when it did not succeed.
    std::optional<JobFailure> failure;
    // What the user is shown when it did not succeed (report_text::user_message of the failure).
    std::string message;
    // When `message` ends with a tool's raw output (dfu-util's last lines, with their heading): that output,
    // which a window shows behind a button, and `message` without it. Both empty otherwise.
    std::string details;
    std::string sentence;
    // What an interrupted job left in the unit.
    UnitLeft unit_left = UnitLeft::usable;
};

// The report of a job that failed.
Report failed(JobFailure failure);

// The request's unit is resolved once (flash_worker::resolve_unit) before the opening line, which names
// its bridge; the job then runs on that unit.
Report run_flash(const flash_worker::FlashRequest &request, const Callbacks &callbacks);
Report run_erase(const flash_worker::EraseRequest &request, const Callbacks &callbacks);

// The same over USB DFU, with lines of their own ("--- Début flash (DFU) : ..."). The image is checked at
// the start of flash too, so the copy the job reads gets the same start-of-program check as on the serial
// road.
Report run_dfu_flash(const dfu_flash::DfuTool &tool, const dfu_flash::DfuFlashRequest &request,
                     firmware_image::ImageCheck image_check, const Callbacks &callbacks);
Report run_dfu_erase(const dfu_flash::DfuTool &tool, const dfu_flash::DfuEraseRequest &request,
                     const Callbacks &callbacks);

} // namespace flasher_core::flash_job
