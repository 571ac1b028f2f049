/*
 * Serves a HID backend over a Unix stream socket placed in a fresh temporary folder. The
 * constructor binds and listens, then starts an accepting thread. Each accepted connection gets
 * its own thread running serve, which reads hid_wire requests, drives the backend or the one
 * device opened on that connection, and answers each request with a status and a payload. mutex_
 * guards stopped_, the set of open connection descriptors and the list of connection threads. stop
 * shuts every descriptor down so that blocked accept and recv calls return, then joins every
 * thread; the destructor calls it before removing the socket file and folder.
 */
#include "hid_socket_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "hid_wire.h"

namespace tovan::sim {

namespace wire = hid_wire;

HidSocketServer::HidSocketServer(std::shared_ptr<flasher_core::hid::HidBackend> backend)
    : backend_(std::move(backend))
{
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own writable buffer is
    // passed, and the folder is created under that unique name.
    std::string folder = "/tmp/tovan-hid-XXXXXX";
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("HidSocketServer: mkdtemp failed");
    folder_ = folder;
    socket_path_ = folder_ + "/hid.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is zeroed by the value-initialisation and at most its size minus one bytes are
    // copied, so an over-long path is cut but stays terminated.
    std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
    // The short-circuit makes errno come from the first call that failed: socket, bind or listen.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error(std::string("HidSocketServer: ") + std::strerror(errno));
    // The thread is started last, so accept_loop only ever sees a descriptor that is already
    // listening.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HidSocketServer::~HidSocketServer()
{
    stop();
    ::unlink(socket_path_.c_str());
    ::rmdir(folder_.c_str());
}

void HidSocketServer::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // A second call returns at once, so the destructor after an explicit stop joins nothing
        // twice and closes listen_fd_ only once.
        if (stopped_)
            return;
        stopped_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR); // wakes accept()
        for (const int fd : connections_)
            ::shutdown(fd, SHUT_RDWR); // wakes the recv() of each connection's thread
    }
    // The acceptor is joined before threads_ is taken: once it has ended no serve thread can be
    // added, so the swap below captures every one of them.
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // The threads are taken under the lock and joined outside it, because each serve thread
        // takes mutex_ at its end to erase its descriptor; joining with the lock held would
        // deadlock.
        threads.swap(threads_);
    }
    for (auto &t : threads)
        t.join();
    ::close(listen_fd_);
}

void HidSocketServer::accept_loop()
{
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Only EINTR is retried; any other failure, including the one that the shutdown in stop
        // causes, ends the loop.
        if (fd < 0 && errno == EINTR)
            continue;
        std::lock_guard lock(mutex_);
        // stopped_ is read under the same lock that stop sets it with, so a connection accepted
        // while stop runs is closed here instead of being added after stop has shut down the known
        // ones.
        if (fd < 0 || stopped_) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        connections_.insert(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void HidSocketServer::serve(int fd)
{
    // The device opened on this connection; a later open replaces it.
    std::unique_ptr<flasher_core::hid::HidDevice> device;
    const auto text = [](const std::string &s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    for (;;) {
        wire::Op op{};
        std::vector<std::uint8_t> request;
        // False when the peer closed, on a read error, or for a payload above 1 << 20 bytes; each
        // of these ends the connection.
        if (!wire::receive_message(fd, op, request))
            break;
        std::int32_t status = -1;
        std::vector<std::uint8_t> answer;
        try {
            wire::Reader reader(request);
            switch (op) {
            case wire::op_enumerate: {
                // The results of get are not checked, so a payload that is too short leaves the ID
                // at 0, which SimHidBackend::enumerate takes to mean any ID.
                std::uint16_t vid = 0, pid = 0;
                reader.get(vid);
                reader.get(pid);
                wire::Writer out;
                const auto found = backend_->enumerate(vid, pid);
                for (const auto &info : found)
                    out.put(info.vendor_id)
                        .put(info.product_id)
                        .put(static_cast<std::int32_t>(info.interface_number))
                        .put_text(info.path)
                        .put_text(info.serial_number)
                        .put_text(info.product);
                status = static_cast<std::int32_t>(found.size());
                answer = std::move(out.bytes);
                break;
            }
            case wire::op_open:
                // The whole payload is the path, with no length prefix.
                device = backend_->open(std::string(request.begin(), request.end()));
                status = 0;
                break;
            case wire::op_write:
                if (!device)
                    throw std::runtime_error("no device open");
                device->write(request);
                // The status reports the full report as written; a failing write throws and is
                // turned into -1 below.
                status = static_cast<std::int32_t>(request.size());
                break;
            case wire::op_read: {
                std::uint32_t max = 0;
                std::int32_t timeout_ms = 0;
                reader.get(max);
                reader.get(timeout_ms);
                if (!device)
                    throw std::runtime_error("no device open");
                // A negative timeout (wait for ever on the wire) becomes 60000 ms, so that this
                // thread never blocks longer than that in one read.
                answer = device->read(max, timeout_ms < 0 ? 60000 : timeout_ms);
                status = static_cast<std::int32_t>(answer.size());
                break;
            }
            default:
                throw std::runtime_error("unknown operation");
            }
        } catch (const std::exception &e) {
            // Every exception, whether from the backend or from a request without an open device,
            // is answered with -1 and its message; the library side turns that message into the
            // hid_error text.
            status = -1;
            answer = text(e.what());
        }
        if (!wire::send_message(fd, status, answer))
            break;
    }
    // Closing the connection closes the device. The device is released before the descriptor
    // leaves connections_.
    device.reset(); // the program closed it, or ended
    std::lock_guard lock(mutex_);
    // The descriptor is erased and closed under the lock, so stop can never shut down a number
    // that has already been closed and possibly reused.
    connections_.erase(fd);
    ::close(fd);
}

} // namespace tovan::sim
