/*
 * Provides the bench's simulated DfuSe chip, but only when DFUSE_SIM_LIBUSB_DIR is defined. In
 * that build the chip's configuration, device state and flash live as records in a private
 * temporary folder, read and written through dfuse_sim::SimDir. The process runner starts programs
 * with that library folder on LD_LIBRARY_PATH and with the folder's path under the simulator's
 * environment variable, so a dfu-util started through it reaches this chip. Each method builds a
 * fresh SimDir from dir_ and reads or rewrites one record, so the object itself holds no copy of
 * the chip's state. In other builds available() is false, the runner keeps the inherited
 * environment and every chip operation throws std::logic_error.
 */
#include "bench/bench_dfu.h"

#include <algorithm>
#include <stdexcept>

#ifdef DFUSE_SIM_LIBUSB_DIR
#include "dfuse_sim_state.h"
#endif

namespace bench {

namespace pr = flasher_core::process_runner;

#ifdef DFUSE_SIM_LIBUSB_DIR

namespace {

// Builds a view over the temporary folder's path; every method calls it again rather than keeping
// one.
dfuse_sim::SimDir sim_dir(const QTemporaryDir &dir)
{
    return dfuse_sim::SimDir(dir.path().toStdString());
}

} // namespace

BenchDfuChip::BenchDfuChip()
{
    // An invalid QTemporaryDir means there is no folder to hold the chip, so construction fails
    // and no half-made chip exists.
    if (!dir_.isValid())
        throw std::runtime_error("Dossier temporaire du composant DFU impossible à créer.");
    const dfuse_sim::SimDir sim = sim_dir(dir_);
    // A default configuration and device 0's flash are written first, so later read_config and
    // read_flash calls find a record; every method here works on device 0.
    sim.write_config({});
    sim.ensure_flash(0);
    // The runner's environment starts from this process's own, so dfu-util keeps PATH and the
    // rest. QProcessEnvironment::insert replaces any LD_LIBRARY_PATH the bench was started with;
    // it does not extend it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(DFUSE_SIM_LIBUSB_DIR));
    env.insert(QString::fromLatin1(dfuse_sim::DIR_ENV), dir_.path());
    // The environment is fixed here, once; the same runner is handed out by runner() for every
    // dfu-util run on the bench.
    runner_ = std::make_shared<pr::QtProcessRunner>(env);
}

bool BenchDfuChip::available()
{
    return true;
}

bool BenchDfuChip::in_dfu_mode() const
{
    // Only the dfu mode counts: an unplugged chip, or one running its application, is not in DFU
    // mode.
    return sim_dir(dir_).read_state(0).mode == dfuse_sim::Mode::dfu;
}

void BenchDfuChip::enter_dfu_mode()
{
    // A reset into the bootloader starts it afresh: idle, address pointer at the start of flash.
    sim_dir(dir_).write_state(0, dfuse_sim::DeviceState{});
}

// Read-modify-write: only the mode changes, so the address pointer and the rest of the state
// survive the unplug.
void BenchDfuChip::unplug()
{
    const dfuse_sim::SimDir sim = sim_dir(dir_);
    dfuse_sim::DeviceState state = sim.read_state(0);
    state.mode = dfuse_sim::Mode::unplugged;
    sim.write_state(0, state);
}

bool BenchDfuChip::plugged() const
{
    // Any mode other than unplugged counts as plugged, including application mode.
    return sim_dir(dir_).read_state(0).mode != dfuse_sim::Mode::unplugged;
}

void BenchDfuChip::set_mass_erase_time(std::chrono::milliseconds time)
{
    const dfuse_sim::SimDir sim = sim_dir(dir_);
    dfuse_sim::SimConfig config = sim.read_config();
    // Stored as whole milliseconds in the shared configuration, where dfu-util reads it as the
    // poll timeout.
    config.mass_erase_poll_ms = static_cast<int>(time.count());
    sim.write_config(config);
}

void BenchDfuChip::fail_write_at(std::optional<std::uint32_t> offset)
{
    const dfuse_sim::SimDir sim = sim_dir(dir_);
    dfuse_sim::SimConfig config = sim.read_config();
    // std::nullopt clears a failure set earlier, so writes go through again.
    config.fail_write_at = offset;
    sim.write_config(config);
}

std::vector<std::uint8_t> BenchDfuChip::flash() const
{
    return sim_dir(dir_).read_flash(0);
}

void BenchDfuChip::preload_flash(const std::vector<std::uint8_t> &content)
{
    // Copies at most the flash's size from the start of flash and leaves the rest as it was. For
    // example, 24 KiB of content on a 1 MiB flash rewrites only the first 24 KiB, and content
    // longer than the flash is cut at its end.
    std::vector<std::uint8_t> flash = sim_dir(dir_).read_flash(0);
    std::copy(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), flash.size())),
              flash.begin());
    sim_dir(dir_).write_flash(0, flash);
}

#else

// No simulated chip on this platform: the generic USB system reaches the machine's own DFU devices.
namespace {
// [[noreturn]] lets the stubs below that return a value compile without a return statement.
[[noreturn]] void absent()
{
    throw std::logic_error("Aucun composant DFU simulé sur cette plateforme.");
}
} // namespace

// The default runner has no extra environment, so dfu-util sees the machine's real DFU devices.
BenchDfuChip::BenchDfuChip() : runner_(std::make_shared<pr::QtProcessRunner>()) {}
bool BenchDfuChip::available() { return false; }
bool BenchDfuChip::in_dfu_mode() const { absent(); }
void BenchDfuChip::enter_dfu_mode() { absent(); }
void BenchDfuChip::unplug() { absent(); }
bool BenchDfuChip::plugged() const { absent(); }
void BenchDfuChip::set_mass_erase_time(std::chrono::milliseconds) { absent(); }
void BenchDfuChip::fail_write_at(std::optional<std::uint32_t>) { absent(); }
std::vector<std::uint8_t> BenchDfuChip::flash() const { absent(); }
void BenchDfuChip::preload_flash(const std::vector<std::uint8_t> &) { absent(); }

#endif

} // namespace bench
