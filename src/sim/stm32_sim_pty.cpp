#include "sim/stm32_sim_pty.h"

#if defined(__unix__) || defined(__APPLE__)

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <time.h>
#include <unistd.h>

namespace tovan::sim {

namespace {

constexpr SimTime MAX_WAIT{std::chrono::milliseconds(100)};
// A timer wake-up comes tens of microseconds late, hundreds on a busy virtual machine, and a reply that
// leaves late makes every client look slower than the line allows. A wait at least this long (the reply
// latency, a flash erase or programming: the chip's answer is due at its end) sleeps until SPIN_MARGIN
// before its deadline, then watches the clock for the rest. Shorter waits (one byte time) just sleep.
constexpr SimTime PRECISE_WAIT_MIN{std::chrono::microseconds(400)};
constexpr SimTime SPIN_MARGIN{std::chrono::microseconds(150)};

int wait_for(pollfd *fds, nfds_t count, SimTime wait)
{
#ifdef __linux__
    // Sub-millisecond waits keep the timing model's byte times honest.
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    return ppoll(fds, count, &ts, nullptr);
#else
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return poll(fds, count, static_cast<int>(ms));
#endif
}

// Timer slack (50 us by default) delays every timed wake-up of this thread; keep it at its minimum while
// serving, and give the thread its own setting back afterwards.
class MinimalTimerSlack {
public:
    MinimalTimerSlack()
    {
#ifdef __linux__
        const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (previous > 0 && prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0)
            previous_ = static_cast<unsigned long>(previous);
#endif
    }
    ~MinimalTimerSlack()
    {
#ifdef __linux__
        if (previous_ > 0)
            prctl(PR_SET_TIMERSLACK, previous_, 0, 0, 0);
#endif
    }
    MinimalTimerSlack(const MinimalTimerSlack &) = delete;
    MinimalTimerSlack &operator=(const MinimalTimerSlack &) = delete;

private:
    unsigned long previous_ = 0;
};

// Waits for the descriptors until `deadline` on `clock`; returns as wait_for does.
int wait_until(pollfd *fds, nfds_t count, SimClock &clock, SimTime deadline)
{
    const SimTime wait = deadline - clock.now();
    if (wait < PRECISE_WAIT_MIN || clock.is_virtual()) // a virtual clock only moves when slept on
        return wait_for(fds, count, std::max(wait, SimTime{0}));
    const int rc = wait_for(fds, count, wait - SPIN_MARGIN);
    if (rc != 0)
        return rc;
    for (;;) {
        const SimTime left = deadline - clock.now();
        if (left <= SimTime{0})
            return 0;
        if (const int polled = wait_for(fds, count, SimTime{0}); polled != 0)
            return polled;
    }
}

} // namespace

bool serve_stm32_on_pty(Stm32Sim &chip, PtyPair &pty, SimClock &clock, int stop_fd,
                        const std::function<void()> &on_wake, std::vector<SimTime> *host_turnarounds)
{
    const MinimalTimerSlack precise_timers;
    const int master = pty.master_fd();
    Bytes pending; // replies the pty could not take yet
    bool idle = false;    // the chip's last reply went to the pty and nothing more is due,
    SimTime fell_idle{0}; // since then
    std::uint8_t buf[4096];
    for (;;) {
        if (on_wake)
            on_wake();
        chip.advance_to(clock.now());
        const Bytes out = chip.take_output(static_cast<std::size_t>(-1));
        pending.insert(pending.end(), out.begin(), out.end());
        while (!pending.empty()) {
            const ssize_t n = ::write(master, pending.data(), pending.size());
            if (n > 0) {
                pending.erase(pending.begin(), pending.begin() + n);
                if (pending.empty() && !chip.next_event_time()) {
                    idle = true;
                    fell_idle = clock.now();
                }
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
                return false;
            break;
        }

        const SimTime now = clock.now();
        SimTime deadline = now + MAX_WAIT;
        if (const auto next = chip.next_event_time())
            deadline = std::clamp(*next, now, deadline);
        pollfd fds[2] = {{master, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                         {stop_fd, POLLIN, 0}};
        const nfds_t count = stop_fd >= 0 ? 2 : 1;
        const int rc = wait_until(fds, count, clock, deadline);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                const SimTime now_in = clock.now();
                if (idle && host_turnarounds)
                    host_turnarounds->push_back(now_in - fell_idle);
                idle = false;
                chip.host_write(now_in, Bytes(buf, buf + n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
                return false;
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // No client on the slave side right now; do not spin.
            usleep(1000);
        }
        if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(stop_fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return true;
        }
    }
}

Stm32PtyServer::Stm32PtyServer(Stm32Sim &chip) : chip_(chip)
{
    // Close-on-exec: a program the test starts must not hold the stop pipe open behind our back.
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    thread_ = std::thread(
        [this] { serve_stm32_on_pty(chip_, pty_, clock_, stop_pipe_[0], {}, &host_turnarounds_); });
}

Stm32PtyServer::~Stm32PtyServer()
{
    stop();
    if (stop_pipe_[0] >= 0)
        close(stop_pipe_[0]);
}

void Stm32PtyServer::stop()
{
    if (stop_pipe_[1] >= 0) {
        close(stop_pipe_[1]);
        stop_pipe_[1] = -1;
    }
    if (thread_.joinable())
        thread_.join();
}

void Stm32PtyServer::unplug()
{
    stop();
    pty_.hang_up();
}

} // namespace tovan::sim

#else

#include <stdexcept>

namespace tovan::sim {
bool serve_stm32_on_pty(Stm32Sim &, PtyPair &, SimClock &, int, const std::function<void()> &,
                        std::vector<SimTime> *)
{
    return false;
}
Stm32PtyServer::Stm32PtyServer(Stm32Sim &chip) : chip_(chip) { throw std::runtime_error("no pseudo-terminals"); }
Stm32PtyServer::~Stm32PtyServer() = default;
void Stm32PtyServer::stop() {}
void Stm32PtyServer::unplug() {}
} // namespace tovan::sim

#endif
