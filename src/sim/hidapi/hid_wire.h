// The wire between the stand-in hidapi (hidapi_standin.cpp, loaded by a real program through
// LD_LIBRARY_PATH) and the simulated bridges of a test process (hid_socket_server.h): a Unix stream socket
// named by the environment variable SOCKET_ENV, one connection per enumeration and one per open device.
// So the program runs as built, and the bridge it drives lives in the test, where its pins are still
// there to be read after the program has ended, however it ended.
//
// Every request is an operation byte, a payload length (4 bytes, host order) and the payload; every
// answer is a status (4 bytes, signed) and the same length and payload. Operations:
//   enumerate: vendor and product ID (2 + 2 bytes) -> status = number of devices; per device: vendor ID,
//              product ID (2 + 2), interface number (4), then path, serial number and product string, each
//              a length (4) and UTF-8 bytes
//   open:      the path -> status 0 (the connection now speaks to that device), or -1 and the reason
//   write:     one output report -> bytes written, or -1 and the reason
//   read:      maximum length (4), timeout in milliseconds (4, signed; -1 waits for ever) -> bytes read
//              (0: nothing came in time) and the report, or -1 and the reason
// Closing the connection closes the device. POSIX only; header-only, no dependency, so that the stand-in
// library stays small.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace tovan::sim::hid_wire {

inline constexpr char SOCKET_ENV[] = "TOVAN_HID_SIM_SOCKET";

enum Op : std::uint8_t { op_enumerate = 1, op_open = 2, op_write = 3, op_read = 4 };

inline bool send_all(int fd, const void *data, std::size_t size)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool recv_all(int fd, void *data, std::size_t size)
{
    auto *p = static_cast<std::uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One request or answer: its head (operation or status) and its payload.
template <typename Head>
bool send_message(int fd, Head head, const std::vector<std::uint8_t> &payload)
{
    std::vector<std::uint8_t> bytes(sizeof head + 4);
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::memcpy(bytes.data(), &head, sizeof head);
    std::memcpy(bytes.data() + sizeof head, &length, 4);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return send_all(fd, bytes.data(), bytes.size());
}

template <typename Head>
bool receive_message(int fd, Head &head, std::vector<std::uint8_t> &payload)
{
    std::uint32_t length = 0;
    if (!recv_all(fd, &head, sizeof head) || !recv_all(fd, &length, 4) || length > (1u << 20))
        return false;
    payload.resize(length);
    return length == 0 || recv_all(fd, payload.data(), length);
}

// Building and reading payloads.
class Writer {
public:
    template <typename T>
    Writer &put(T value)
    {
        const auto *p = reinterpret_cast<const std::uint8_t *>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
        return *this;
    }
    Writer &put_text(const std::string &text)
    {
        put(static_cast<std::uint32_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    std::vector<std::uint8_t> bytes;
};

class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t> &bytes) : bytes_(bytes) {}
    template <typename T>
    bool get(T &value)
    {
        if (bytes_.size() - at_ < sizeof value)
            return false;
        std::memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    bool get_text(std::string &text)
    {
        std::uint32_t length = 0;
        if (!get(length) || bytes_.size() - at_ < length)
            return false;
        text.assign(reinterpret_cast<const char *>(bytes_.data() + at_), length);
        at_ += length;
        return true;
    }

private:
    const std::vector<std::uint8_t> &bytes_;
    std::size_t at_ = 0;
};

} // namespace tovan::sim::hid_wire
