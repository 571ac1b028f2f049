// The job threads, the bridge lock, and the bodies of the flash, erase and connection jobs.
#include "gui/jobs.h"

#include <algorithm>
#include <thread>

#include "flasher_core/advanced_job.h"
#include "flasher_core/app_data.h"
#include "flasher_core/connection_job.h"
#include "flasher_core/errors.h"
#include "flasher_core/import_job.h"
#include "flasher_core/job_notes.h"
#include "flasher_core/target_listing.h"

namespace gui {

namespace app_data = flasher_core::app_data;
namespace fw = flasher_core::flash_worker;
namespace flash_route = flasher_core::flash_route;
using flasher_core::diagnostic_str;

JobThreads::~JobThreads()
{
    // Stops and joins every job thread, so no body runs once the owner is gone.
    end();
}

JobHandle JobThreads::start(std::function<void()> body, std::shared_ptr<flasher_core::JobStop> stop)
{
    // Finished threads are joined first, so the list does not grow with every job started.
    reap();
    JobHandle handle;
    // The flag is shared by the handle returned to the caller and by the thread's lambda.
    handle.alive_ = std::make_shared<std::atomic<bool>>(true);
    // The lambda takes a std::stop_token first, so std::jthread passes it the thread's own token.
    std::jthread thread([alive = handle.alive_, stop = std::move(stop),
                         body = std::move(body)](std::stop_token token) mutable noexcept {
        {
            // The owner ending its threads asks the job to stop at its next safe point; the job is never cut.
            const std::stop_callback ask(token, [&stop]() noexcept {
                if (stop)
                    stop->request();
            });
            // The lambda is noexcept: an exception escaping the body would call std::terminate.
            body();
            // What the job holds (the connection, its bridge turn, the queue) goes before it counts as ended.
            body = nullptr;
        }
        // Stored after the block closes, so a handle reads not alive only once the captures are
        // released and the stop callback is gone.
        alive->store(false);
    });
    jobs_.push_back({handle, std::move(thread)});
    return handle;
}

bool JobThreads::running() const
{
    // A thread whose body is over but which has not been joined yet does not count.
    return std::any_of(jobs_.begin(), jobs_.end(), [](const Job &job) { return job.handle.alive(); });
}

void JobThreads::reap()
{
    for (Job &job : jobs_)
        if (!job.handle.alive() && job.thread.joinable())
            job.thread.join();
    // The joined threads are no longer joinable, and only those are dropped.
    std::erase_if(jobs_, [](const Job &job) { return !job.thread.joinable(); });
}

void JobThreads::end()
{
    // Every request goes out before any join, so no job waits for its stop while the window blocks
    // on another.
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
    // Numbers are handed out in increasing order under the lock. Each turn keeps the queue alive,
    // and shared_from_this needs the queue itself to be owned by a shared_ptr.
    return std::make_shared<Turn>(shared_from_this(), next_++);
}

void BridgeQueue::wait_for(std::uint64_t number)
{
    std::unique_lock lock(mutex_);
    // Blocks with no timeout until serving_ reaches this number.
    changed_.wait(lock, [&] { return serving_ == number; });
}

void BridgeQueue::end(std::uint64_t number)
{
    std::lock_guard lock(mutex_);
    ended_early_.insert(number);
    // Example: serving 0 and turn 2 ends early: the set holds {2}. Turn 0 then ends: 0 is erased
    // and serving becomes 1, and 1 is not in the set, so it stops there. When turn 1 ends, both 1
    // and 2 are erased and serving becomes 3.
    while (ended_early_.erase(serving_) > 0)
        ++serving_;
    // Every waiter checks its own number, so all of them are woken.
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
    // std::exchange makes end() act once: an explicit end() followed by the destructor ends the
    // turn a single time.
    if (std::exchange(ended_, true))
        return;
    queue_->end(number_);
}

void note_several_interfaces(std::size_t count)
{
    flasher_core::job_notes::note_several_interfaces(count, app_data::append_history);
}

void note_manual_boot(const flasher_core::systems::SystemProfile &profile)
{
    flasher_core::job_notes::note_manual_boot(profile, app_data::append_history);
}

namespace detail {

namespace {

flasher_core::Callbacks job_callbacks(const JobContext &context)
{
    // Each callback holds the queue by shared_ptr, so it can still post after the context is gone.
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
    // The turn is borrowed from the context, which must outlive the hold. With no turn, nothing is
    // waited for or ended.
    explicit BridgeHold(const JobContext &context) : turn_(context.bridge_turn.get())
    {
        if (turn_)
            turn_->wait();
    }
    ~BridgeHold()
    {
        // The bridge goes to the next job as soon as the scope closes, before this job posts its
        // final message.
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
        // A cancelled job also passes on the unit it left behind.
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
    // With details, the short sentence becomes the message and the details travel beside it;
    // otherwise the report's message alone is posted.
    if (!report.details.empty())
        context.queue->post(JobError{.message = report.sentence, .details = report.details});
    else
        context.queue->post(JobError{report.message});
}

} // namespace

void run_flash_job(const JobContext &context, const flash_route::FlashRoute &route, flash_route::FlashOrder order)
{
    // The order is taken by value, so the connection and the stop are filled in on this copy only.
    order.where.controller = context.controller.get();
    order.where.stop = context.stop;
    flasher_core::flash_job::Report report;
    {
        const BridgeHold bridge(context);
        report = route.flash(order, job_callbacks(context));
    }
    // value_or gives an empty FlashResult when the report carries none; post_outcome posts it only
    // on success.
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
    namespace listing_job = flasher_core::target_listing;
    const flasher_core::LogFn history = app_data::append_history;
    // A missing tool is posted, but the listing still runs.
    if (listing.check_tools_first) {
        if (const std::optional<std::string> missing = listing_job::check_tools(route, history))
            queue->post(DfuToolMissing{listing.system_id, *missing});
    }
    listing_job::Report report;
    {
        // The gate is held around the listing only, not around the tool check.
        const std::lock_guard hold(device_gate);
        // A quiet listing passes an empty log function.
        report = listing_job::list(route, listing.every_port, listing.quiet ? flasher_core::LogFn{} : history);
    }
    // Only whether the listing failed is passed on, not the failure itself.
    queue->post(TargetsListed{listing.system_id, listing.number, std::move(report.targets), report.failure.has_value()});
}

void run_advanced_read_job(const JobContext &context)
{
    namespace advanced = flasher_core::advanced_job;
    namespace systems = flasher_core::systems;
    advanced::ReadReport report;
    {
        const BridgeHold bridge(context);
        report = advanced::read_settings(context.controller.get(), context.profile,
                                         advanced::ReadPurpose::silent_refresh, app_data::append_history);
    }
    // No settings read: only AdvReadFailed is posted.
    if (!report.settings) {
        context.queue->post(AdvReadFailed{});
        return;
    }
    // Empty when the option is absent; otherwise the label for on or off.
    const auto text = [&](const char *key, const char *on, const char *off) {
        const std::optional<bool> value = report.settings->values.get(key);
        return value ? std::string(*value ? on : off) : std::string();
    };
    context.queue->post(AdvState{report.settings->values, text(systems::OPTION_VOLTAGE, "12V", "5V"),
                                 text(systems::OPTION_MODE, "dumb", "smart")});
}

void run_advanced_write_job(const JobContext &context, flasher_core::mcp2221_advanced::AdvancedSettings settings)
{
    namespace advanced = flasher_core::advanced_job;
    advanced::ApplyReport report;
    {
        // What the flash holds after a failure is read in the same turn on the bridge: the window shows it.
        const BridgeHold bridge(context);
        // On failure the report carries what the flash holds, which is posted as it stands.
        report = advanced::apply_settings(context.controller.get(), context.profile, {settings},
                                          app_data::append_history);
    }
    if (report.outcome == advanced::Outcome::failed) {
        context.queue->post(AdvApplyFailed{std::move(report.stored)});
        return;
    }
    // The settings asked for travel with the values read back.
    context.queue->post(AdvApplied{std::move(settings), report.readback});
}

void run_import_job(const JobContext &context)
{
    namespace import_job = flasher_core::import_job;
    const std::string &system_id = context.profile.id;
    // No BridgeHold: the import uses no bridge.
    import_job::Report report = import_job::run_import(system_id, context.platform, app_data::append_history);
    if (report.outcome == import_job::Outcome::imported)
        context.queue->post(ImportDone{system_id, std::move(report.firmwares)});
    else
        context.queue->post(ImportFailed{system_id, report.message, report.advice_key()});
}

void run_connection_job(const JobContext &context, const std::string &port_device)
{
    namespace control = flasher_core::mcp2221_control;
    std::shared_ptr<Controller> controller;
    {
        // Its lines are logged before the next job gets the bridge, so the history reads in the order things
        // happened.
        const BridgeHold bridge(context);
        try {
            // The connection is opened inside the job's turn.
            controller = flasher_core::connection_job::connect({context.profile, port_device, context.platform},
                                                               app_data::append_history);
        } catch (const control::BridgeNotIdentified &e) {
            // Nothing was opened: the box names the interface.
            context.queue->post(ConnectFailed{e.untied()});
            return;
        } catch (...) {
            // Every failure of the bridge arrives as an Mcp2221Error; anything else ends the same way, so
            // the window never stays "connecting".
            context.queue->post(ConnectFailed{});
            return;
        }
    }
    // Posted after the turn has ended, with the controller the window keeps.
    context.queue->post(ConnectDone{controller});
}

} // namespace detail

} // namespace gui
