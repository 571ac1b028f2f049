// The job threads: how they start, the order in which they get the bridge, what they take from the
// window, and their bodies. They hand their results over as messages (gui/messages.h).
//
// Workers never touch a widget or a field of the window. A job takes what it needs when it starts
// (JobContext: the queue, the bridge lock, a copy of the profile, the platform, the connection) and reports
// only by posting messages and appending to the history log.
//
// Every job thread belongs to the window's JobThreads, which the window ends before anything else of it goes:
// each job is asked to stop at its next safe point (its JobStop, never inside a bridge operation) and waited
// for. So no job outlives the window, nor the platform, the data folder or the simulated unit a test gave it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flasher_core/flash_route.h"
#include "flasher_core/flash_worker.h"
#include "flasher_core/job_stop.h"
#include "flasher_core/mcp2221_advanced.h"
#include "flasher_core/mcp2221_control.h"
#include "flasher_core/platform.h"
#include "flasher_core/systems.h"
#include "gui/messages.h"

namespace gui {

// A job slot: the liveness of the last job thread started in it. An empty slot holds no job.
class JobHandle {
public:
    bool alive() const { return alive_ && alive_->load(); }

private:
    friend class JobThreads;
    std::shared_ptr<std::atomic<bool>> alive_;
};

// The window's job threads: every background job it starts (flash, erase, connection, advanced options,
// DFU listing, import) runs on a thread owned here, never a detached one. Used from the UI thread only.
class JobThreads {
public:
    JobThreads() = default;
    // end(): nothing started here outlives it.
    ~JobThreads();
    JobThreads(const JobThreads &) = delete;
    JobThreads &operator=(const JobThreads &) = delete;

    // Runs `body` on a new thread. `stop`, when given, is the job's own stop: ending the threads requests
    // it (through the thread's stop token), so the job stops at its next safe point. The handle turns not
    // alive once `body` has returned and what it captured has been released (a connection, a bridge turn).
    // `body` reports its own failures and must not throw.
    JobHandle start(std::function<void()> body, std::shared_ptr<flasher_core::JobStop> stop = nullptr);
    // Some job thread has not finished its body yet.
    bool running() const;
    // Asks every job to stop at its next safe point, then waits for every thread. A job waiting for its turn
    // on the bridge gets it as the earlier ones end, so all are asked first and joined after. Jobs without a
    // stop of their own (a connection, a DFU listing, an import, the advanced options) run to their end.
    void end();

private:
    struct Job {
        JobHandle handle;
        std::jthread thread;
    };
    // Joins the threads whose body is over (they are only leaving).
    void reap();
    std::vector<Job> jobs_;
};

// The window's bridge lock, first come first served: jobs get the bridge in the order the window started
// them, whichever thread happens to run first.
class BridgeQueue : public std::enable_shared_from_this<BridgeQueue> {
public:
    class Turn;
    // A place in the queue, taken on the UI thread when a job starts.
    std::shared_ptr<Turn> take_turn();

    // One job's place. wait() returns once every earlier turn has ended; end() gives the bridge to the
    // next one. A turn that is dropped ends (without waiting), so the queue never stalls on it.
    class Turn {
    public:
        Turn(std::shared_ptr<BridgeQueue> queue, std::uint64_t number);
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        void wait();
        void end();

    private:
        std::shared_ptr<BridgeQueue> queue_;
        std::uint64_t number_;
        bool ended_ = false;
    };

private:
    void wait_for(std::uint64_t number);
    void end(std::uint64_t number);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> ended_early_; // ended before their turn came
};

using Controller = flasher_core::mcp2221_control::Mcp2221GpioController;

// What a job takes from the window when it starts; it reads nothing else of the window.
struct JobContext {
    std::shared_ptr<MessageQueue> queue;
    // The job's turn on the bridge, held around every opening or use of a bridge by the job (see
    // connection.h); none on the generic systems, which use no bridge.
    std::shared_ptr<BridgeQueue::Turn> bridge_turn;
    flasher_core::systems::SystemProfile profile;
    flasher_core::Platform platform;
    // The window's connection when the job started, or none.
    std::shared_ptr<Controller> controller;
    // How the window asks a flash or erase job to stop (closing, the session ending).
    std::shared_ptr<flasher_core::JobStop> stop = std::make_shared<flasher_core::JobStop>();
};

// Notes for support, written to the history before a job starts; nothing is asked.
void note_several_interfaces(std::size_t count);
void note_manual_boot(const flasher_core::systems::SystemProfile &profile);

namespace detail {

// Bodies of the job threads. Each posts exactly one final message, as its last action.
// The core frames the job in the history log and sorts its failures; the final message follows its report.
void run_flash_job(const JobContext &context, const flasher_core::flash_route::FlashRoute &route,
                   flasher_core::flash_route::FlashOrder order);
void run_erase_job(const JobContext &context, const flasher_core::flash_route::FlashRoute &route,
                   const flasher_core::flash_route::Target &target);

// Lists the targets of the system's route off the UI thread (dfu-util may take seconds), after checking
// the route's tools when asked. Posts DfuToolMissing when they cannot be run, then TargetsListed. A quiet
// listing (the periodic one) writes nothing to the history log: the window says what changed. `device_gate`
// is held while the listing runs: a job holds it too, so "dfu-util -l" never opens the board a job writes.
struct TargetListing {
    std::string system_id;
    std::uint64_t number = 0;
    bool check_tools_first = false;
    bool quiet = false;
    // On the serial road: every serial port rather than the ECU bridges' only.
    bool every_port = false;
};
void run_target_listing_job(const std::shared_ptr<MessageQueue> &queue,
                            const flasher_core::flash_route::FlashRoute &route, const TargetListing &listing,
                            std::mutex &device_gate);
// Connects to the bridge of `port_device`, the interface chosen when the button was pressed (empty: none).
void run_connection_job(const JobContext &context, const std::string &port_device);
// The advanced options through the window's connection, in the job's turn on the bridge. The read posts
// AdvState, or only logs its failure; the write posts AdvApplied or AdvApplyFailed.
void run_advanced_read_job(const JobContext &context);
void run_advanced_write_job(const JobContext &context, flasher_core::mcp2221_advanced::AdvancedSettings settings);
// Fetches the packs of the job's system from the platform's company website into the cache, the core framing
// it in the history log; posts ImportDone or ImportFailed. It touches no bridge and may run beside any job.
void run_import_job(const JobContext &context);

} // namespace detail

} // namespace gui
