/*
 * Opens a POSIX pseudo-terminal master, unlocks its slave, keeps one slave descriptor open in raw
 * mode and makes the master non-blocking. On other platforms the constructor throws instead. Each
 * failing step throws std::runtime_error naming the call and giving the errno text.
 */
#include "sim/pty_link.h"

#if defined(__unix__) || defined(__APPLE__)

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace tovan::sim {

namespace {
// Must run right after the failing call, before anything else can overwrite errno.
[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}
} // namespace

PtyPair::PtyPair()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC); // child processes must not keep it open
    if (master_ < 0)
        fail("posix_openpt");
    // A constructor that throws never runs the destructor, so the catch below closes whatever was
    // opened before rethrowing.
    try {
        if (grantpt(master_) != 0)
            fail("grantpt");
        if (unlockpt(master_) != 0)
            fail("unlockpt");
        const char *name = ptsname(master_);
        if (!name)
            fail("ptsname");
        slave_path_ = name;
        slave_keepalive_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_keepalive_ < 0)
            fail("open pty slave");
        termios tio{};
        if (tcgetattr(slave_keepalive_, &tio) != 0)
            fail("tcgetattr");
        // Terminal attributes belong to the slave device, so raw mode set through this descriptor
        // also holds for clients that open the slave later.
        cfmakeraw(&tio);
        if (tcsetattr(slave_keepalive_, TCSANOW, &tio) != 0)
            fail("tcsetattr");
        // With the master non-blocking, a reader of master_fd() gets EAGAIN instead of blocking
        // when no client has written.
        const int flags = fcntl(master_, F_GETFL);
        if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0)
            fail("fcntl");
    } catch (...) {
        if (slave_keepalive_ >= 0)
            close(slave_keepalive_);
        close(master_);
        throw;
    }
}

PtyPair::~PtyPair()
{
    hang_up();
}

void PtyPair::hang_up()
{
    if (slave_keepalive_ >= 0)
        close(slave_keepalive_);
    if (master_ >= 0)
        close(master_);
    // Both descriptors go back to -1, so a second call, such as the destructor after an explicit
    // hang_up, closes nothing twice.
    slave_keepalive_ = -1;
    master_ = -1;
}

} // namespace tovan::sim

#else

#include <stdexcept>

namespace tovan::sim {
PtyPair::PtyPair() { throw std::runtime_error("pseudo-terminals are not available on this platform"); }
PtyPair::~PtyPair() = default;
void PtyPair::hang_up() {}
} // namespace tovan::sim

#endif
