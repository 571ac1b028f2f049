// The test side of the stand-in hidapi (hid_wire.h): serves a HID backend, usually the simulated bridges
// of a virtual ECU, to a real program started with SOCKET_ENV naming socket_path() and LD_LIBRARY_PATH
// naming the stand-in's folder. Each connection is served by a thread of its own. POSIX only.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flasher_core/hid_device.h"

namespace tovan::sim {

class HidSocketServer {
public:
    explicit HidSocketServer(std::shared_ptr<flasher_core::hid::HidBackend> backend);
    ~HidSocketServer();
    HidSocketServer(const HidSocketServer &) = delete;
    HidSocketServer &operator=(const HidSocketServer &) = delete;

    const std::string &socket_path() const { return socket_path_; }
    // Stops serving: the connections close, as when the bridge is unplugged.
    void stop();

private:
    void accept_loop();
    void serve(int fd);

    std::shared_ptr<flasher_core::hid::HidBackend> backend_;
    std::string folder_;
    std::string socket_path_;
    int listen_fd_ = -1;
    std::mutex mutex_;
    std::set<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    bool stopped_ = false;
};

} // namespace tovan::sim
