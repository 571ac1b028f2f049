// A firmware image as every road and the import take it: read from its file within the bounds of a
// firmware, and checked to start like an STM32 program linked for the start of flash. Nothing here reaches
// a unit.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/job_report.h"

namespace flasher_core::firmware_image {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be a firmware (FailureKind::firmware_file), or an image refused by its start.
class ImageError : public JobError {
public:
    using JobError::JobError;
};

// The image does not look like an STM32 program linked for the start of flash; nothing was opened.
class ImageRefused : public ImageError {
public:
    explicit ImageRefused(const std::string &message) : ImageError(FailureKind::image_refused, message) {}
};

// Whether an image that does not look like an STM32 program linked for the start of flash is refused
// before anything is erased (the default) or written all the same (the user confirmed it).
enum class ImageCheck { refuse_unexpected, accept_any };

// The largest image any chip of the table can hold; a larger file is refused before it is read.
std::uint64_t max_image_bytes();

// Reads a firmware image: a regular file, no larger than max_image_bytes(), not empty. ImageError with
// the user's message otherwise. The image has room for three fill bytes, so that padding it to a multiple
// of 4 keeps a single copy.
Bytes read_firmware(const QString &bin_path);

// Why `image` does not start like an STM32 program linked for 0x08000000 (initial stack pointer in a RAM
// region of STM32 parts, odd reset vector inside the image), or nothing when it does.
std::optional<std::string> image_start_problem(std::span<const std::uint8_t> image);
// The whole sentence for the user and the history log, built on that reason.
std::string unexpected_image_message(const std::string &problem);

// ImageRefused with that sentence when `check` refuses unexpected images and `image` is one; the sentence
// goes to `log` first when one is given.
void check_image_start(std::span<const std::uint8_t> image, ImageCheck check, const LogFn &log = {});

} // namespace flasher_core::firmware_image
