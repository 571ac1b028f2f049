// A pseudo-terminal pair for serving a simulated device to real serial clients (QSerialPort, stm32flash)
// by path. POSIX only.
//
// The slave side is put in raw mode and one slave descriptor is kept open for the pair's life: clients
// may then open and close the slave one after another without the master seeing a hang-up, as a real
// port stays in place between two programs.
#pragma once

#include <string>

namespace tovan::sim {

class PtyPair {
public:
    // Throws std::runtime_error when the system has no pseudo-terminal to give.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    int master_fd() const { return master_; }
    // The device goes away: the master side closes, and the slave's users get I/O errors.
    void hang_up();
    const std::string &slave_path() const { return slave_path_; }

private:
    int master_ = -1;
    int slave_keepalive_ = -1;
    std::string slave_path_;
};

} // namespace tovan::sim
