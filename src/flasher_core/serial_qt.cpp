// The serial facility outside Windows: ports opened and configured by Qt SerialPort, then read and
// written through their descriptor; the port listing from QSerialPortInfo.
#include "flasher_core/serial_link.h"
#include "flasher_core/port_finder.h"

#include "flasher_core/bridge_tie.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QString>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace flasher_core::serial_link {

namespace {

std::string error_text(const QSerialPort &port)
{
    return port.errorString().toStdString();
}

// The port's state as a technical text for the history log. Qt's error string alone can be stale (the
// errno of an earlier call), so the error kind goes with it.
std::string error_text_for(QSerialPort::SerialPortError error, const QSerialPort &port)
{
    const char *kind = "erreur inconnue";
    switch (error) {
    case QSerialPort::NoError: kind = "aucune erreur"; break;
    case QSerialPort::DeviceNotFoundError: kind = "périphérique introuvable"; break;
    case QSerialPort::PermissionError: kind = "accès refusé"; break;
    case QSerialPort::OpenError: kind = "déjà ouvert"; break;
    case QSerialPort::WriteError: kind = "écriture impossible"; break;
    case QSerialPort::ReadError: kind = "lecture impossible"; break;
    case QSerialPort::ResourceError: kind = "périphérique retiré ou inaccessible"; break;
    case QSerialPort::UnsupportedOperationError: kind = "opération non prise en charge"; break;
    case QSerialPort::TimeoutError: kind = "délai dépassé"; break;
    case QSerialPort::NotOpenError: kind = "port fermé"; break;
    default: break;
    }
    return std::string(kind) + " (" + port.errorString().toStdString() + ")";
}

// The link reads and writes the port's descriptor itself, which Qt has opened and
// configured. A reply is taken by one blocking read that returns at its first bytes, where a wait
// through Qt costs a poll, then a read, then a poll to see whether more came: on a Linux tty a reader
// woken from poll answers about ten microseconds later than one woken from read, on every bootloader
// exchange. The descriptor is made blocking, its reads bounded by the terminal's read timer (VMIN 0,
// VTIME one slice): a read returns as soon as a byte is in, or with nothing after READ_SLICE.
namespace native {

constexpr Milliseconds READ_SLICE{100}; // VTIME counts tenths of a second
constexpr cc_t READ_SLICE_VTIME = 1;

std::string failure_text(const char *kind, int error)
{
    const bool gone = error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
    return std::string(gone ? "périphérique retiré ou inaccessible" : kind) + " ("
           + qt_error_string(error).toStdString() + ")";
}

// Blocking descriptor, reads bounded by READ_SLICE. Returns 0 or the errno of the failing call.
int prepare(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return errno;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return errno;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = READ_SLICE_VTIME;
    return tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : errno;
}

void write_all(int fd, const Bytes &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            throw SerialLinkError(failure_text("écriture impossible", n < 0 ? errno : EIO));
    }
}

// A hung-up terminal (the adapter pulled out) reads as end of file at once; a quiet line reads as
// nothing after a slice. Only the first is a failure.
void throw_if_hung_up(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        throw SerialLinkError(failure_text("lecture impossible", EIO));
}

// One read of what is there within `wait` (at most READ_SLICE), into `out`; returns the count.
std::size_t read_some(int fd, std::span<std::uint8_t> out, Milliseconds wait)
{
    for (;;) {
        if (wait < READ_SLICE) {
            // The slice would overshoot: wait for the rest by poll, then take what came.
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                throw SerialLinkError(failure_text("lecture impossible", errno));
            if (ready == 0)
                return 0;
        }
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SerialLinkError(failure_text("lecture impossible", errno));
        throw_if_hung_up(fd);
        return 0;
    }
}

// What has already arrived, up to out.size(), without waiting.
std::size_t read_available(int fd, std::span<std::uint8_t> out)
{
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0)
        throw SerialLinkError(failure_text("lecture impossible", errno));
    if (available <= 0)
        return 0;
    return read_some(fd, out.first(std::min(out.size(), static_cast<std::size_t>(available))), READ_SLICE);
}

} // namespace native

// A port error that is not a plain timeout means the device is gone or refused the operation.
bool is_real_error(QSerialPort::SerialPortError error)
{
    return error != QSerialPort::NoError && error != QSerialPort::TimeoutError;
}

QSerialPort::Parity to_qt_parity(char parity)
{
    switch (parity) {
    case 'N': return QSerialPort::NoParity;
    case 'E': return QSerialPort::EvenParity;
    case 'O': return QSerialPort::OddParity;
    default: throw std::invalid_argument("Parité de port série invalide.");
    }
}

QSerialPort::DataBits to_qt_data_bits(int bits)
{
    switch (bits) {
    case 5: return QSerialPort::Data5;
    case 6: return QSerialPort::Data6;
    case 7: return QSerialPort::Data7;
    case 8: return QSerialPort::Data8;
    default: throw std::invalid_argument("Nombre de bits de données invalide.");
    }
}

QSerialPort::StopBits to_qt_stop_bits(int bits)
{
    switch (bits) {
    case 1: return QSerialPort::OneStop;
    case 2: return QSerialPort::TwoStop;
    default: throw std::invalid_argument("Nombre de bits de stop invalide.");
    }
}

// QSerialPort arms socket notifiers when it opens, and Qt warns when a thread started outside Qt (a
// std::thread worker) has no event dispatcher for them. The blocking waits used here never need one, but
// creating a QEventLoop gives the thread its dispatcher and keeps the log clean.
void ensure_event_dispatcher()
{
    if (QCoreApplication::instance() && !QThread::currentThread()->eventDispatcher())
        QEventLoop give_this_thread_a_dispatcher;
}

// A Linux pseudo-terminal (how the bootloader simulator is reached on the development machine) carries
// bytes, not bits: its driver forces 8 data bits and drops the parity flag, which QSerialPort reports as
// a failure. There is no line to misconfigure there, so the parity setting is left out for it.
bool is_pseudo_terminal([[maybe_unused]] qintptr handle)
{
#ifdef Q_OS_LINUX
    struct stat info {};
    if (handle < 0 || fstat(static_cast<int>(handle), &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    const unsigned device_major = major(info.st_rdev);
    return device_major >= 136 && device_major <= 143; // Unix98 pty slaves
#else
    return false;
#endif
}

class QtSerialLink final : public SerialLink {
public:
    QtSerialLink(const std::string &port_name, const LineSettings &settings)
        : timeout_(settings.read_timeout), byte_time_(detail::byte_time(settings))
    {
        ensure_event_dispatcher();
        port_.setPortName(QString::fromStdString(port_name));
        if (!port_.open(QIODevice::ReadWrite))
            throw SerialLinkError(error_text(port_));
        const bool parity_free_line = settings.data_bits == 8 && is_pseudo_terminal(port_.handle());
        const bool configured = port_.setBaudRate(settings.baud_rate)
                                && port_.setDataBits(to_qt_data_bits(settings.data_bits))
                                && (parity_free_line || port_.setParity(to_qt_parity(settings.parity)))
                                && port_.setStopBits(to_qt_stop_bits(settings.stop_bits))
                                && port_.setFlowControl(QSerialPort::NoFlowControl);
        if (!configured) {
            const std::string text = error_text(port_);
            port_.close();
            throw SerialLinkError(text);
        }
        port_.clearError(); // nothing of the opening may pass for a later failure
        if (const int error = native::prepare(static_cast<int>(port_.handle())); error != 0) {
            port_.close();
            throw SerialLinkError(native::failure_text("configuration impossible", error));
        }
        fd_ = static_cast<int>(port_.handle());
    }

    ~QtSerialLink() override { port_.close(); }

    void write(const Bytes &data) override
    {
        ensure_open();
        if (data.empty())
            return;
        native::write_all(fd_, data);
    }

    Bytes read(std::size_t n) override
    {
        Bytes out(n);
        out.resize(read_into(out));
        return out;
    }

    std::size_t read_into(std::span<std::uint8_t> out) override
    {
        ensure_open();
        std::size_t got = take_buffered(out);
        if (got >= out.size())
            return got;
        return got + detail::read_reply(out.subspan(got), timeout_, byte_time_,
                                        [this](std::span<std::uint8_t> into, Milliseconds wait) {
                                            return native::read_some(fd_, into, wait);
                                        },
                                        native::READ_SLICE);
    }

    void discard_input() override
    {
        ensure_open();
        // Flushing the driver's input queue drops what has not reached Qt's buffer yet; Qt's own buffer
        // is emptied next. One call, no poll.
        if (!port_.clear(QSerialPort::Input))
            throw_if_real_error();
        if (port_.bytesAvailable() > 0)
            port_.skip(port_.bytesAvailable());
    }

    Bytes read_available(std::size_t max) override
    {
        Bytes out(max);
        out.resize(read_available_into(out));
        return out;
    }

    std::size_t read_available_into(std::span<std::uint8_t> out) override
    {
        ensure_open();
        // What Qt already holds answers without a system call; only an empty buffer needs a look at the
        // driver.
        std::size_t got = take_buffered(out);
        if (got < out.size()) {
            got += native::read_available(fd_, out.subspan(got));
        }
        return got;
    }

    Milliseconds timeout() const override { return timeout_; }

    void set_timeout(Milliseconds timeout) override { timeout_ = std::max(timeout, Milliseconds{0}); }

    void close() override { port_.close(); }

    bool is_open() const override { return port_.isOpen(); }

private:
    void ensure_open() const
    {
        if (!port_.isOpen())
            throw SerialLinkError("Port série fermé.");
    }

    // A timeout is not a failure; anything else is, and is cleared so it never lingers into a later call.
    void throw_if_real_error()
    {
        const auto error = port_.error();
        const std::string text = error_text_for(error, port_);
        port_.clearError();
        if (is_real_error(error))
            throw SerialLinkError(text);
    }

    // Moves what Qt's buffer holds into `out`, up to its size; returns the count.
    std::size_t take_buffered(std::span<std::uint8_t> out)
    {
        const qint64 available = port_.bytesAvailable();
        if (available <= 0 || out.empty())
            return 0;
        const std::size_t wanted = std::min<std::size_t>(out.size(), static_cast<std::size_t>(available));
        const qint64 got = port_.read(reinterpret_cast<char *>(out.data()), static_cast<qint64>(wanted));
        if (got < 0)
            throw SerialLinkError(error_text_for(port_.error(), port_));
        return static_cast<std::size_t>(got);
    }

    QSerialPort port_;
    Milliseconds timeout_;
    std::chrono::nanoseconds byte_time_;
    int fd_ = -1; // port_'s descriptor, read and written directly
};

} // namespace

std::unique_ptr<SerialLink> open_serial_link(const std::string &port_name, const LineSettings &settings)
{
    return std::make_unique<QtSerialLink>(port_name, settings);
}

} // namespace flasher_core::serial_link

namespace flasher_core::port_finder {

std::vector<ListedPort> system_serial_ports()
{
    std::vector<ListedPort> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        ListedPort port;
        port.device = info.systemLocation().toStdString(); // /dev/ttyACM0 rather than a bare ttyACM0
        port.description = info.description().toStdString();
        if (info.hasVendorIdentifier())
            port.vid = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            port.pid = info.productIdentifier();
        port.serial_number = info.serialNumber().toStdString();
        if (port.vid)
            port.usb_location = bridge_tie::usb_location_of_serial_port(port.device);
        ports.push_back(std::move(port));
    }
    return ports;
}

} // namespace flasher_core::port_finder
