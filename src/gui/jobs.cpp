// The job threads, the bridge lock, and the bodies of the flash, erase and connection jobs.
#include "gui/jobs.h"

#include <algorithm>
#include <thread>

#include "flasher_core/app_data.h"
#include "flasher_core/errors.h"
#include "flasher_core/firmware_import.h"

namespace gui {

namespace app_data = flasher_core::app_data;
namespace fw = flasher_core::flash_worker;
namespace flash_route = flasher_core::flash_route;
using flasher_core::diagnostic_str;

JobThreads::~JobThreads()
{
    end();
}

JobHandle JobThreads::start(std::function<void()> body, std::shared_ptr<flasher_core::JobStop> stop)
{
    reap();
    JobHandle handle;
    handle.alive_ = std::make_shared<std::atomic<bool>>(true);
    std::jthread thread([alive = handle.alive_, stop = std::move(stop),
                         body = std::move(body)](std::stop_token token) mutable noexcept {
        {
            // The owner ending its threads asks the job to stop at its next safe point; the job is never cut.
            const std::stop_callback ask(token, [&stop]() noexcept {
                if (stop)
                    stop->request();
            });
            body();
            // What the job holds (the connection, its bridge turn, the queue) goes before it counts as ended.
            body = nullptr;
        }
        alive->store(false);
    });
    jobs_.push_back({handle, std::move(thread)});
    return handle;
}

bool JobThreads::running() const
{
    return std::any_of(jobs_.begin(), jobs_.end(), [](const Job &job) { return job.handle.alive(); });
}

void JobThreads::reap()
{
    for (Job &job : jobs_)
        if (!job.handle.alive() && job.thread.joinable())
            job.thread.join();
    std::erase_if(jobs_, [](const Job &job) { return !job.thread.joinable(); });
}

void JobThreads::end()
{
    for (Job &job : jobs_)
        job.thread.request_stop();
    for (Job &job : jobs_)
        if (job.thread.joinable())
            job.thread.join();
    jobs_.clear();
}

std::shared_ptr<BridgeQueue::Turn> BridgeQueue::take_turn()
{
    std::lock_guard lock(mutex_);
    return std::make_shared<Turn>(shared_from_this(), next_++);
}

void BridgeQueue::wait_for(std::uint64_t number)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return serving_ == number; });
}

void BridgeQueue::end(std::uint64_t number)
{
    std::lock_guard lock(mutex_);
    ended_early_.insert(number);
    while (ended_early_.erase(serving_) > 0)
        ++serving_;
    changed_.notify_all();
}

BridgeQueue::Turn::Turn(std::shared_ptr<BridgeQueue> queue, std::uint64_t number)
    : queue_(std::move(queue)), number_(number)
{
}

BridgeQueue::Turn::~Turn()
{
    end();
}

void BridgeQueue::Turn::wait()
{
    queue_->wait_for(number_);
}

void BridgeQueue::Turn::end()
{
    if (std::exchange(ended_, true))
        return;
    queue_->end(number_);
}

void note_several_interfaces(std::size_t count)
{
    // The selected interface is used without asking.
    if (count > 1)
        app_data::append_history("[info] " + std::to_string(count) +
                                 " périphériques détectés : utilisation de celui sélectionné dans la liste déroulante "
                                 "(aucune confirmation requise).");
}

void note_manual_boot(const flasher_core::systems::SystemProfile &profile)
{
    // The on-screen reminder comes from the phase labels while the session waits for the bootloader.
    if (!profile.bridge_drives_boot())
        app_data::append_history("[info] Mode bootloader manuel : mets le calculateur en mode bootloader maintenant si "
                                 "ce n'est pas déjà fait (le logiciel attend jusqu'à 60 s).");
}

namespace detail {

namespace {

flasher_core::Callbacks job_callbacks(const JobContext &context)
{
    const std::shared_ptr<MessageQueue> &queue = context.queue;
    flasher_core::Callbacks callbacks;
    callbacks.log = [](const std::string &line) { app_data::append_history(line); };
    callbacks.progress = [queue](double fraction) { queue->post(Progress{fraction}); };
    callbacks.phase = [queue](flasher_core::Phase phase) { queue->post(PhaseReached{phase}); };
    // Stamped on the job's clock, which the bench and the tests may run on virtual time.
    auto now = context.platform.now ? context.platform.now : [] { return flasher_core::Platform::Clock::now(); };
    callbacks.transfer = [queue, now](const flasher_core::TransferCount &count) {
        queue->post(TransferProgress{count, now()});
    };
    callbacks.boot_wait = [queue](const flasher_core::BootWait &wait) { queue->post(BootWaitTick{wait}); };
    return callbacks;
}

// The bridge for the length of a scope, in the job's turn: two jobs never open or drive a bridge at once.
class BridgeHold {
public:
    explicit BridgeHold(const JobContext &context) : turn_(context.bridge_turn.get())
    {
        if (turn_)
            turn_->wait();
    }
    ~BridgeHold()
    {
        if (turn_)
            turn_->end();
    }
    BridgeHold(const BridgeHold &) = delete;
    BridgeHold &operator=(const BridgeHold &) = delete;

private:
    BridgeQueue::Turn *turn_;
};

// The final message of a flash or erase job from its report; the core has framed it in the history log.
template <typename Done>
void post_outcome(const JobContext &context, const flasher_core::flash_job::Report &report, Done done)
{
    using flasher_core::flash_job::Outcome;
    switch (report.outcome) {
    case Outcome::succeeded:
        context.queue->post(std::move(done));
        return;
    case Outcome::interrupted:
        context.queue->post(JobError{report.message, JobError::End::cancelled, report.unit_left});
        return;
    case Outcome::written_unverified:
        context.queue->post(JobError{report.message, JobError::End::written_unverified});
        return;
    case Outcome::failed:
    case Outcome::image_refused:
    case Outcome::unexpected_error:
        break;
    }
    if (!report.details.empty())
        context.queue->post(JobError{.message = report.sentence, .details = report.details});
    else
        context.queue->post(JobError{report.message});
}

} // namespace

void run_flash_job(const JobContext &context, const flash_route::FlashRoute &route, flash_route::FlashOrder order)
{
    order.where.controller = context.controller.get();
    order.where.stop = context.stop;
    flasher_core::flash_job::Report report;
    {
        const BridgeHold bridge(context);
        report = route.flash(order, job_callbacks(context));
    }
    post_outcome(context, report, FlashDone{report.result.value_or(fw::FlashResult{})});
}

void run_erase_job(const JobContext &context, const flash_route::FlashRoute &route, const flash_route::Target &target)
{
    flasher_core::flash_job::Report report;
    {
        const BridgeHold bridge(context);
        report = route.erase({target, context.controller.get(), context.stop}, job_callbacks(context));
    }
    post_outcome(context, report, EraseDone{});
}

void run_target_listing_job(const std::shared_ptr<MessageQueue> &queue, const flash_route::FlashRoute &route,
                            const TargetListing &listing, std::mutex &device_gate)
{
    const flasher_core::LogFn log = listing.quiet ? flasher_core::LogFn{} : [](const std::string &line) {
        app_data::append_history(line);
    };
    if (listing.check_tools_first) {
        if (const std::optional<std::string> missing = route.check_tools()) {
            app_data::append_history("[dfu] " + *missing);
            queue->post(DfuToolMissing{listing.system_id, *missing});
        }
    }
    TargetsListed listed{listing.system_id, listing.number, {}};
    try {
        const std::lock_guard hold(device_gate);
        listed.targets = route.list_targets(listing.every_port, log);
    } catch (...) {
        listed.failed = true;
        if (log) {
            const char *what = route.road() == flash_route::Road::usb_dfu ? "[dfu] Échec de la liste des périphériques : "
                                                                           : "Échec de la liste des ports série : ";
            log(what + diagnostic_str(std::current_exception()));
        }
    }
    queue->post(std::move(listed));
}

void run_advanced_read_job(const JobContext &context)
{
    namespace adv = flasher_core::mcp2221_advanced;
    namespace systems = flasher_core::systems;
    try {
        const BridgeHold bridge(context);
        if (!context.controller)
            throw std::logic_error("aucune connexion ouverte");
        const adv::AdvancedSettings settings = adv::read_current_settings(*context.controller, context.profile);
        const auto text = [&](const char *key, const char *on, const char *off) {
            const std::optional<bool> value = settings.values.get(key);
            return value ? std::string(*value ? on : off) : std::string();
        };
        context.queue->post(AdvState{settings.values, text(systems::OPTION_VOLTAGE, "12V", "5V"),
                                     text(systems::OPTION_MODE, "dumb", "smart")});
    } catch (...) {
        app_data::append_history("Échec de lecture des réglages avancés (rafraîchissement silencieux) : "
                                 + diagnostic_str(std::current_exception()));
        context.queue->post(AdvReadFailed{});
    }
}

void run_advanced_write_job(const JobContext &context, flasher_core::mcp2221_advanced::AdvancedSettings settings,
                            const std::string &description)
{
    namespace adv = flasher_core::mcp2221_advanced;
    const auto log = [](const std::string &line) { app_data::append_history(line); };
    // With several bridges plugged in, the lines name the unit the setting went to; a single ECU's lines
    // read as they always did.
    std::string unit;
    if (context.controller && context.controller->tie().among_several())
        unit = " sur " + context.controller->tie().port_device + ", " + context.controller->tie().bridge_text();
    try {
        adv::ApplyReport report;
        AdvApplyFailed failed;
        std::exception_ptr failure;
        {
            const BridgeHold bridge(context);
            if (!context.controller)
                throw std::logic_error("aucune connexion ouverte");
            try {
                report = adv::apply_settings(*context.controller, context.profile, settings, log);
            } catch (const adv::AdvancedSettingsError &) {
                failure = std::current_exception();
                log("Échec du réglage avancé" + unit + " : " + diagnostic_str(failure));
                // What the flash holds now, in the same turn on the bridge: the window shows that value.
                failed.stored = adv::stored_after_failure(*context.controller, context.profile, settings, failure, log);
            }
        }
        if (failure) {
            context.queue->post(std::move(failed));
            return;
        }
        log("Réglage avancé appliqué" + unit + " : " + description);
        context.queue->post(AdvApplied{std::move(settings), report.readback});
    } catch (...) {
        log("Échec du réglage avancé" + unit + " : " + diagnostic_str(std::current_exception()));
        context.queue->post(AdvApplyFailed{});
    }
}

void run_import_job(const JobContext &context)
{
    namespace fi = flasher_core::firmware_import;
    const std::string &system_id = context.profile.id;
    const auto log = [](const std::string &line) { app_data::append_history(line); };
    try {
        if (!context.platform.http)
            throw std::logic_error("aucun client HTTPS");
        fi::ImportSite site{*context.platform.http};
        site.company_url = context.platform.website_url;
        context.queue->post(ImportDone{system_id, fi::fetch_available_firmwares(system_id, site, log)});
    } catch (const fi::FirmwareImportError &e) {
        context.queue->post(ImportFailed{system_id, e.what(), fi::advice_key(e.cause())});
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        log("[import] Erreur inattendue : " + diagnostic_str(failure));
        context.queue->post(ImportFailed{system_id, flasher_core::exception_message(failure),
                                         "import_advice_unexpected"});
    }
}

void run_connection_job(const JobContext &context, const std::string &port_device)
{
    namespace control = flasher_core::mcp2221_control;
    std::shared_ptr<Controller> controller;
    {
        const BridgeHold bridge(context);
        const auto log = [](const std::string &line) { app_data::append_history(line); };
        try {
            const control::ControllerOptions options = control::controller_options(context.platform);
            controller = std::make_shared<Controller>(context.profile, control::bridge_for_port(port_device, options, log),
                                                      log, options);
        } catch (const control::BridgeNotIdentified &e) {
            // Nothing was opened: the reason is logged already, the box names the interface.
            app_data::append_history("Échec de connexion : " + diagnostic_str(e));
            context.queue->post(ConnectFailed{e.untied()});
            return;
        } catch (...) {
            // Every failure of the bridge arrives as an Mcp2221Error; anything else ends the same way, so
            // the window never stays "connecting".
            app_data::append_history("Échec de connexion : " + diagnostic_str(std::current_exception()));
            context.queue->post(ConnectFailed{});
            return;
        }
        // Logged before the next job gets the bridge, so the history reads in the order things happened.
        app_data::append_history("Connexion établie avec le calculateur.");
    }
    context.queue->post(ConnectDone{controller});
}

} // namespace detail

} // namespace gui
