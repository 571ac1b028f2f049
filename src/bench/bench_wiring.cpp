#include "bench/bench_wiring.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "flasher_core/port_finder.h"
#include "flasher_core/serial_link.h"
#include "sim/virtual_platform.h"

namespace bench {

namespace hid = flasher_core::hid;
namespace pf = flasher_core::port_finder;
namespace serial_link = flasher_core::serial_link;
namespace systems = flasher_core::systems;
using tovan::sim::VirtualEcu;

namespace detail {

// One ECU on the bench and its USB cable.
struct BenchUnit {
    explicit BenchUnit(std::string port) : port_name(std::move(port)) {}

    const std::string port_name;
    std::shared_ptr<VirtualEcu> ecu; // under BenchState::mutex
    std::atomic<bool> plugged{true};
    // Moves on at every unplug and every new ECU: a serial port opened before no longer works.
    std::atomic<std::uint64_t> generation{0};
};

// Shared with everything the window's jobs hold (backend, factory, clock), so that a job that outlives
// the bench still reaches a live ECU. It holds nothing that holds it: the platform whose functions keep it
// alive belongs to the wiring, or the state and its ECUs would never be freed.
struct BenchState {
    explicit BenchState(BenchSettings s) : settings(std::move(s))
    {
        units.push_back(std::make_unique<BenchUnit>(settings.port_name));
        if (settings.ecus > 1)
            units.push_back(std::make_unique<BenchUnit>(settings.second_port_name));
    }

    std::shared_ptr<VirtualEcu> current(std::size_t which = 0) const
    {
        std::lock_guard lock(mutex);
        return units.at(which)->ecu;
    }

    mutable std::mutex mutex;
    BenchSettings settings; // UI thread only
    std::optional<systems::SystemProfile> profile;
    std::vector<std::unique_ptr<BenchUnit>> units; // fixed at construction
};

} // namespace detail

namespace {

// The bridges of the ECUs on the bench when the window looks for them, in the order of the ECUs.
class BenchHidBackend final : public hid::HidBackend {
public:
    explicit BenchHidBackend(std::shared_ptr<detail::BenchState> state) : state_(std::move(state)) {}

    void check_available() override { state_->current()->hid_backend()->check_available(); }
    std::vector<hid::HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override
    {
        std::vector<hid::HidDeviceInfo> found;
        for (std::size_t i = 0; i < state_->units.size(); ++i)
            for (auto &info : state_->current(i)->hid_backend()->enumerate(vendor_id, product_id))
                found.push_back(std::move(info));
        return found;
    }
    std::unique_ptr<hid::HidDevice> open(const std::string &path) override
    {
        for (std::size_t i = 0; i < state_->units.size(); ++i) {
            const std::shared_ptr<VirtualEcu> ecu = state_->current(i);
            if (ecu->bridge().path() == path)
                return ecu->hid_backend()->open(path);
        }
        throw hid::HidError("Ouverture HID refusée (" + path + ") : périphérique absent");
    }

private:
    std::shared_ptr<detail::BenchState> state_;
};

// An ECU's serial port as the operating system gives it: gone, with its I/O failing, once the cable is
// pulled, even if it comes back later under the same name.
class BenchLink final : public serial_link::SerialLink {
public:
    BenchLink(std::unique_ptr<serial_link::SerialLink> inner, std::shared_ptr<VirtualEcu> ecu,
              std::shared_ptr<detail::BenchState> state, const detail::BenchUnit &unit, std::uint64_t generation)
        : inner_(std::move(inner)), ecu_(std::move(ecu)), state_(std::move(state)), unit_(unit), generation_(generation)
    {
    }
    ~BenchLink() override { inner_->close(); }

    using Bytes = serial_link::Bytes;

    void write(const Bytes &data) override
    {
        check_present();
        inner_->write(data);
    }
    Bytes read(std::size_t n) override
    {
        check_present();
        Bytes data = inner_->read(n);
        check_present();
        return data;
    }
    void discard_input() override
    {
        check_present();
        inner_->discard_input();
    }
    Milliseconds timeout() const override { return inner_->timeout(); }
    void set_timeout(Milliseconds timeout) override { inner_->set_timeout(timeout); }
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }

private:
    void check_present() const
    {
        if (inner_->is_open() && unit_.generation.load() != generation_)
            throw serial_link::SerialLinkError("Input/output error");
    }

    std::unique_ptr<serial_link::SerialLink> inner_;
    std::shared_ptr<VirtualEcu> ecu_; // the chip behind the link lives as long as the link
    std::shared_ptr<detail::BenchState> state_; // keeps unit_ alive
    const detail::BenchUnit &unit_;
    std::uint64_t generation_;
};

// One pack per ECU model but Solvane, each with one firmware and its release notes, as the maker publishes them.
void publish_packs(tovan::sim::CompanyWebsite &site)
{
    using tovan::sim::WebResource;
    using tovan::sim::ZipEntryKind;
    QByteArray page = "<html><body><h1>Téléchargements</h1><ul>\n";
    for (const char *id : {"tarsel", "velmont", "lunar_vale"}) {
        const QString name = QString::fromStdString(systems::get(id).name_fr);
        const QString file = name.toLower().replace(' ', '-') + QStringLiteral("-v2.1.zip");
        const auto firmware = BenchWiring::published_firmware(id);
        site.serve(QStringLiteral("/files/") + file,
                   WebResource::file(tovan::sim::make_zip({{(name + QStringLiteral(" v2.1.bin")).toUtf8(),
                                                           QByteArray(reinterpret_cast<const char *>(firmware.data()),
                                                                      static_cast<qsizetype>(firmware.size())),
                                                           ZipEntryKind::file},
                                                          {"LISEZMOI.txt", "Version 2.1", ZipEntryKind::file}}),
                                     "application/zip"));
        page += "<li><a href=\"/files/" + file.toUtf8() + "\">" + name.toUtf8() + " v2.1</a></li>\n";
    }
    page += "</ul></body></html>\n";
    site.serve_downloads_page(page);
}

} // namespace

std::vector<std::uint8_t> BenchWiring::published_firmware(const std::string &system_id)
{
    // A small program for 0x08000000: stack at the top of SRAM, reset handler right after the vectors.
    std::vector<std::uint8_t> image(24 * 1024);
    std::uint32_t x = 1;
    for (const char c : system_id)
        x = x * 31u + static_cast<unsigned char>(c);
    for (auto &b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    const std::uint8_t vectors[] = {0x00, 0x00, 0x02, 0x20, 0x09, 0x00, 0x00, 0x08};
    std::copy(std::begin(vectors), std::end(vectors), image.begin());
    return image;
}

const std::vector<ChipChoice> &chip_choices()
{
    static const std::vector<ChipChoice> choices{
        {"f405", "STM32F405 — 1 MiB, Extended Erase (0x44)"},
        {"f103", "STM32F103 — 128 KiB, Erase (0x43)"},
    };
    return choices;
}

BenchWiring::BenchWiring(BenchSettings settings) : state_(std::make_shared<detail::BenchState>(std::move(settings)))
{
    if (!tovan::sim::Stm32ChipModel::by_name(state_->settings.chip))
        throw std::invalid_argument("Composant inconnu : " + state_->settings.chip);
    select_system(systems::get(systems::SYSTEM_ORDER().front()));

    auto state = state_;
    platform_.open_serial_link = [state](const std::string &port) -> std::unique_ptr<serial_link::SerialLink> {
        for (std::size_t i = 0; i < state->units.size(); ++i) {
            const detail::BenchUnit &unit = *state->units[i];
            if (port != unit.port_name)
                continue;
            const std::uint64_t generation = unit.generation.load(); // before the test: an unplug in between fails I/O
            std::shared_ptr<VirtualEcu> ecu = state->current(i);
            if (!unit.plugged.load())
                break;
            return std::make_unique<BenchLink>(ecu->open_link(), ecu, state, unit, generation);
        }
        throw serial_link::SerialLinkError("No such file or directory");
    };
    // Each ECU's own listing (its bridge's UART, or a plain USB serial adapter), while its cable is in.
    platform_.list_ports = [state]() -> std::vector<pf::ListedPort> {
        std::vector<pf::ListedPort> ports;
        for (std::size_t i = 0; i < state->units.size(); ++i) {
            std::shared_ptr<VirtualEcu> ecu = state->current(i);
            if (state->units[i]->plugged.load())
                for (auto &port : ecu->listed_ports())
                    ports.push_back(std::move(port));
        }
        return ports;
    };
    platform_.hid = std::make_shared<BenchHidBackend>(state);
    platform_.processes = dfu_chip_->runner();

    // A day is longer than any bench session.
    website_ = std::make_shared<tovan::sim::CompanyWebsite>(std::chrono::hours(24));
    publish_packs(*website_);
    platform_.http = website_->client();
    platform_.website_url = website_->base_url().toStdString();
    platform_.now = [state] { return tovan::sim::platform_time(state->current()->clock().now()); };
    platform_.sleep = [state](flasher_core::Platform::Clock::duration duration) {
        tovan::sim::sleep_on(state->current()->clock(), duration);
    };
}

const flasher_core::Platform &BenchWiring::platform() const
{
    return platform_;
}

void BenchWiring::configure(gui::FlasherAppOptions &options)
{
    options.platform = platform_;
    options.on_system_selected = [this](const systems::SystemProfile &profile) { select_system(profile); };
}

void BenchWiring::select_system(const systems::SystemProfile &profile)
{
    std::vector<std::shared_ptr<VirtualEcu>> previous;
    for (std::size_t i = 0; i < state_->units.size(); ++i) {
        detail::BenchUnit &unit = *state_->units[i];
        tovan::sim::VirtualEcuOptions options;
        options.chip.model = *tovan::sim::Stm32ChipModel::by_name(state_->settings.chip);
        options.chip.read_protected = state_->settings.read_protected;
        options.chip.timing.enabled = state_->settings.timing_model;
        options.virtual_time = false;
        options.port_name = unit.port_name;
        // Each bridge its own serial number and USB place, as two units side by side have.
        options.bridge_serial = "VB" + std::to_string(1001 + i);
        options.usb_location = "1-1." + std::to_string(i + 2);
        auto ecu = std::make_shared<VirtualEcu>(profile, options);
        // The first ECU comes plugged in; a second one keeps its cable as it was.
        const bool plugged = i == 0 || !unit.ecu || unit.plugged.load();
        if (!plugged)
            ecu->bridge().unplug();
        {
            std::lock_guard lock(state_->mutex);
            previous.push_back(std::exchange(unit.ecu, ecu));
            state_->profile = profile;
        }
        unit.generation.fetch_add(1);
        unit.plugged.store(plugged);
    }
}

VirtualEcu &BenchWiring::ecu(int which)
{
    return *state_->current(static_cast<std::size_t>(which));
}

int BenchWiring::ecu_count() const
{
    return static_cast<int>(state_->units.size());
}

const systems::SystemProfile &BenchWiring::profile() const
{
    return *state_->profile;
}

const BenchSettings &BenchWiring::settings() const
{
    return state_->settings;
}

const std::string &BenchWiring::port_name(int which) const
{
    return state_->units.at(static_cast<std::size_t>(which))->port_name;
}

void BenchWiring::unplug(int which)
{
    detail::BenchUnit &unit = *state_->units.at(static_cast<std::size_t>(which));
    if (!unit.plugged.exchange(false))
        return;
    unit.generation.fetch_add(1);
    state_->current(static_cast<std::size_t>(which))->bridge().unplug();
}

void BenchWiring::plug_in(int which)
{
    detail::BenchUnit &unit = *state_->units.at(static_cast<std::size_t>(which));
    if (unit.plugged.exchange(true))
        return;
    state_->current(static_cast<std::size_t>(which))->bridge().plug_in();
}

bool BenchWiring::plugged(int which) const
{
    return state_->units.at(static_cast<std::size_t>(which))->plugged.load();
}

bool BenchWiring::has_boot_button() const
{
    const systems::SystemProfile &p = profile();
    return p.waits_for_manual_boot();
}

void BenchWiring::press_boot_button(double delay_s)
{
    state_->current()->press_boot_button(delay_s);
}

void BenchWiring::set_chip(const std::string &chip_id)
{
    if (!tovan::sim::Stm32ChipModel::by_name(chip_id))
        throw std::invalid_argument("Composant inconnu : " + chip_id);
    if (chip_id == state_->settings.chip)
        return;
    state_->settings.chip = chip_id;
    const systems::SystemProfile current = profile();
    select_system(current);
}

void BenchWiring::set_read_protected(bool on)
{
    state_->settings.read_protected = on;
    for (std::size_t i = 0; i < state_->units.size(); ++i)
        state_->current(i)->chip().set_read_protected(on);
}

void BenchWiring::set_timing_model(bool on)
{
    state_->settings.timing_model = on;
    tovan::sim::Stm32Timing timing;
    timing.enabled = on;
    for (std::size_t i = 0; i < state_->units.size(); ++i)
        state_->current(i)->chip().set_timing(timing);
}

} // namespace bench
