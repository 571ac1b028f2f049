// Serving a simulated STM32 bootloader on a pseudo-terminal, on the real clock, so that real serial
// clients (QSerialPort by path, stm32flash) talk to it as to a port. POSIX only.
//
// A Linux pty has no parity bit: our Qt serial link opens it with the bootloader line as is, but
// stm32flash must be told 8N1 (see tests/scripts/stm32_crosscheck.sh).
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/pty_link.h"
#include "sim/stm32_sim.h"
#include "sim/sim_clock.h"

namespace tovan::sim {

// Moves bytes between the pty's master side and the chip until `stop_fd` reaches end of file (bytes read
// from it are ignored; -1: no stop descriptor). `on_wake` runs at every turn of the loop, at least every
// 100 ms. With `host_turnarounds`, each time the host speaks after the chip has said all it had to say
// and fallen idle, the time in between is added there: the client's reaction time, both crossings of the
// pty and this loop's own wake-up included. Returns false when the pty failed.
bool serve_stm32_on_pty(Stm32Sim &chip, PtyPair &pty, SimClock &clock, int stop_fd,
                        const std::function<void()> &on_wake = {},
                        std::vector<SimTime> *host_turnarounds = nullptr);

// The same in a background thread of this process, for tests: the chip is reachable at port_path().
// The chip's time is the server's RealClock; drive pins from the test thread at any moment.
class Stm32PtyServer {
public:
    explicit Stm32PtyServer(Stm32Sim &chip);
    ~Stm32PtyServer();
    Stm32PtyServer(const Stm32PtyServer &) = delete;
    Stm32PtyServer &operator=(const Stm32PtyServer &) = delete;

    const std::string &port_path() const { return pty_.slave_path(); }
    void stop();
    // The host's turnarounds so far (see serve_stm32_on_pty); only once stopped.
    const std::vector<SimTime> &host_turnarounds() const { return host_turnarounds_; }
    // Stops serving and closes the port's device side, as when a USB serial adapter is pulled out.
    void unplug();

private:
    Stm32Sim &chip_;
    RealClock clock_;
    PtyPair pty_;
    int stop_pipe_[2] = {-1, -1};
    std::vector<SimTime> host_turnarounds_;
    std::thread thread_;
};

} // namespace tovan::sim
