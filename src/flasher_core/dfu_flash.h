// Flashing over the STM32's own USB DFU bootloader by running dfu-util (0.11 syntax and output) and
// reading what it prints. dfu-util does every USB transfer and erases by itself the pages a download
// covers; this module chooses the command lines, follows the output for phases and progress, checks the
// read-back and speaks to the user.
//
// Every run goes through the ProcessRunner handed in with the tool, on the caller's thread; the probe and
// the listing are plain blocking calls (at most 10 s and 15 s) that any thread may make. Each run names
// the chip by its IDs, its serial number and, when the listing gave one, its USB path, so that of two
// identical chips exactly the chosen one is written.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flasher_core/callbacks.h"
#include "flasher_core/job_report.h"
#include "flasher_core/job_stop.h"
#include "flasher_core/process_runner.h"

namespace flasher_core::dfu_flash {

inline constexpr char DFU_UTIL_COMMAND[] = "dfu-util";
#ifdef Q_OS_WIN
inline constexpr char DFU_UTIL_RESOURCE[] = "tools/dfu-util.exe";
#else
inline constexpr char DFU_UTIL_RESOURCE[] = "tools/dfu-util";
#endif

inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{10000};
inline constexpr std::chrono::milliseconds LIST_TIME_LIMIT{15000};
// A run whose child has not exited this long after its last output is killed; a mass erase, which says
// nothing while the chip works, gets MASS_ERASE_SILENCE, and any run the poll timeout dfu-util announces
// plus POLL_SILENCE_MARGIN.
inline constexpr std::chrono::milliseconds EXIT_WAIT_AFTER_OUTPUT{60000};
// The longest mass erase of the STM32 parts with a DfuSe bootloader (2 MiB at the lowest parallelism),
// with room to spare.
inline constexpr std::chrono::milliseconds MASS_ERASE_SILENCE{180000};
// dfu-util's own control-transfer timeout during an erase (it says "Setting timeout to 35 seconds"), and
// a margin for the process itself.
inline constexpr std::chrono::milliseconds POLL_SILENCE_MARGIN{45000};
// What a DFU failure's message keeps of dfu-util's output; the whole of it is in the history log.
inline constexpr int MESSAGE_OUTPUT_LINES = 5;

// Any failure of the DFU road; what() is the user's sentence, the kind what failed (a dfu-util run unless
// said otherwise). A run that failed adds the last lines of dfu-util's output to it (details): a window
// shows them apart, behind a button.
class DfuError : public JobError {
public:
    explicit DfuError(const std::string &message, FailureKind kind = FailureKind::dfu_tool) : JobError(kind, message) {}
    // what() is `sentence` + `separator` + `details`.
    DfuError(const std::string &sentence, const std::string &separator, const std::string &details)
        : JobError(FailureKind::dfu_tool, sentence + separator + details)
    {
        this->sentence = sentence;
        this->details = details;
    }
};
// The job was asked to stop: it stopped before a run, or its dfu-util run was ended (by the job's second
// stop, or by the interrupt that reached dfu-util too). what() says what the board holds; the board stays
// in DFU mode.
class DfuInterrupted : public DfuError {
public:
    explicit DfuInterrupted(const std::string &message, UnitLeft unit_left = UnitLeft::usable)
        : DfuError(message, FailureKind::interrupted)
    {
        unit = UnitState{unit_left == UnitLeft::to_write_again ? FirmwareLeft::incomplete : FirmwareLeft::untouched,
                         UnitPlace::stays_in_bootloader};
    }
};

// One DFU interface (one alternate setting of one device) as "dfu-util -l" prints it.
struct DfuDeviceCandidate {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    int alt = 0;
    std::string name;   // on STM32 parts a DfuSe layout: "@Internal Flash  /0x08000000/04*016Kg,..."
    std::string serial; // empty when the line has none
    std::string path;   // USB path ("1-1.4"), empty when the line has none

    // "0483:df11": the value of dfu-util's -d.
    std::string device_selector() const;
    bool is_internal_flash() const;
    // The flash of the very chip plugged in, from its DfuSe layout.
    std::optional<std::uint64_t> flash_size_bytes() const;
    // device_selector(), then " (n° " + serial + ")" when there is a serial.
    std::string label() const;

    bool operator==(const DfuDeviceCandidate &) const = default;
};

struct DfuFlashResult {
    std::uint64_t bytes_written = 0;
    bool verified = false; // a read-back was made and matched
    // The image is written and verified, but the board did not leave DFU mode: what to do.
    std::optional<std::string> restart_failure;
};

// How dfu-util is reached: the runner that starts it, and the resource root under which a shipped copy
// (DFU_UTIL_RESOURCE) takes precedence over the one on the PATH.
struct DfuTool {
    process_runner::ProcessRunner &runner;
    QString resource_root;
};

// The shipped copy when it is a regular file, otherwise the bare command name.
QString dfu_util_path(const QString &resource_root);

// Nothing when dfu-util can be run ("--version" exits 0 within 10 s); otherwise the user's message.
std::optional<std::string> check_dfu_util_available(const DfuTool &tool);

// The internal-flash interfaces that "dfu-util -l" reports, in its order. Throws DfuError when the tool
// cannot be run; a failure exit code is not an error (the devices printed are used).
std::vector<DfuDeviceCandidate> list_devices(const DfuTool &tool, const LogFn &log = {});

// Total size of every count*size[K|M] group of a DfuSe name; nothing when there is none, when they add up to
// zero or when a number or the total does not fit in 64 bits. Never fails.
std::optional<std::uint64_t> parse_dfuse_flash_size(const std::string &name);

// Why an image of `image_bytes` cannot go into the flash `device` announces (the user's sentence), or
// nothing when it fits or the device's name gives no layout to compare with.
std::optional<std::string> capacity_problem(const DfuDeviceCandidate &device, std::uint64_t image_bytes);

struct DfuFlashRequest {
    QString bin_path;
    DfuDeviceCandidate device;
    bool verify = true;
    // Looks at the image as read, before anything runs; throws to refuse it. May be empty.
    std::function<void(const QByteArray &image)> check_image{};
    // Asks the job to stop between two runs; its second level ends the run under way. May be null.
    std::shared_ptr<JobStop> stop{};
};

// Writes the image at 0x08000000 (dfu-util erases the pages it covers). The file is read once: that copy
// is checked (check_image, the device's announced capacity), handed to dfu-util as a private temporary
// file and compared with the read-back, so a file changed meanwhile is never what gets written. With
// verification: read-back and byte comparison, then a separate request to leave DFU mode, whose failure
// is only reported (restart_failure). Without: the write itself ends with the leave request. Throws
// DfuError (DfuInterrupted when stopped); a run silent for longer than its operation can take is ended
// and gives a DfuError naming the operation.
DfuFlashResult flash_firmware(const DfuTool &tool, const DfuFlashRequest &request, const Callbacks &callbacks = {});

struct DfuEraseRequest {
    DfuDeviceCandidate device;
    std::shared_ptr<JobStop> stop{};
};

// Mass erase; the chip stays in DFU mode, ready for a flash.
void erase_only(const DfuTool &tool, const DfuEraseRequest &request, const Callbacks &callbacks = {});
void erase_only(const DfuTool &tool, const DfuDeviceCandidate &device, const Callbacks &callbacks = {});

namespace detail {

std::optional<DfuDeviceCandidate> parse_device_line(const std::string &line);

// "-d" selector, then "-p" path and "-S" serial when known, then "-a" alt.
QStringList device_arguments(const DfuDeviceCandidate &device);
QStringList write_arguments(const DfuDeviceCandidate &device, const QString &bin_path, bool leave);
QStringList read_back_arguments(const DfuDeviceCandidate &device, std::uint64_t length, const QString &path);
QStringList restart_arguments(const DfuDeviceCandidate &device);
QStringList erase_arguments(const DfuDeviceCandidate &device, const QString &erase_file);

// The image bytes a verbose download line reaches (its offset plus its size); none for other lines.
std::optional<std::uint64_t> downloaded_bytes(const std::string &line);
// What one output line says of a run's progress (0.0 to 1.0): the bytes a verbose download line
// reaches out of `image_length`, else the first percentage of a progress bar.
std::optional<double> progress_of_line(const std::string &line, std::optional<std::uint64_t> image_length);

// The runs of a job, each with its own words and its own bound on silence.
enum class Operation { write, read_back, restart, mass_erase };

struct StreamingRun {
    QStringList arguments;
    LogFn log;
    ProgressFn progress;                       // the run's own fraction, never going back
    std::optional<std::uint64_t> image_length; // for the verbose download lines
    Operation operation = Operation::write;
    process_runner::ChildStop *stop = nullptr; // ends the run from another thread; may be null
};
// Runs dfu-util once, logging each output segment as "[dfu] " + segment; returns the output, one segment
// a line. DfuError when it cannot start, exits with a code other than 0 (the known failures in plain
// words, with the last lines of the output) or stays silent longer than the operation may take.
std::string run_streaming(const DfuTool &tool, const StreamingRun &run);

// How long dfu-util may stay silent after `line` during `operation`.
std::chrono::milliseconds silence_after(Operation operation, const std::string &line);
// The user's sentence for a failed run whose output is `output`, or nothing when the failure is not one
// of the known ones.
std::optional<std::string> plain_failure(Operation operation, const std::string &output);

// A log callback for the write run that also moves the phase: pages being erased, then data going out.
LogFn watch_erase_then_write_phase(LogFn log, PhaseFn phase, ProgressFn progress);

// tempdir/"tovan_dfu_" + 32 lower-case hex digits + suffix; the file is not created.
QString unique_temp_path(const QString &suffix);

} // namespace detail

} // namespace flasher_core::dfu_flash
