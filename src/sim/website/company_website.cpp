#include "sim/website/company_website.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <tuple>
#include <stdexcept>
#include <thread>

#include <zip.h>

namespace tovan::sim {

namespace {

// A request head that has grown past this size without its blank line closes the connection.
constexpr qsizetype MAX_REQUEST_HEAD_BYTES = 16 * 1024;
constexpr int OPENSSL_TIME_LIMIT_MS = 30000;
constexpr int FRONT_TIME_LIMIT_MS = 10000;

struct Identity {
    QSslCertificate certificate;
    QSslKey key;
};

// A self-signed certificate for 127.0.0.1, valid for a day, made fresh for each site; where the openssl
// command cannot run (a Windows build under Wine), one made beforehand in TOVAN_TEST_CERT_DIR (cert.pem and
// key.pem), as scripts/windows does.
Identity make_identity()
{
    // The temporary folder is removed when this function returns, after both files have been read.
    QTemporaryDir made;
    const QString given = qEnvironmentVariable("TOVAN_TEST_CERT_DIR");
    const QDir dir(given.isEmpty() ? made.path() : given);
    if (given.isEmpty() && !made.isValid())
        throw std::runtime_error("website: no temporary folder for the certificate");
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    if (given.isEmpty())
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                       "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                       dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
    // Failure covers not finishing within the time limit, a crash or a non-zero exit; the merged
    // output and the process error text make up the message.
    if (given.isEmpty()
        && (!openssl.waitForFinished(OPENSSL_TIME_LIMIT_MS) || openssl.exitStatus() != QProcess::NormalExit
            || openssl.exitCode() != 0))
        throw std::runtime_error("website: openssl could not make a certificate: "
                                 + openssl.readAll().toStdString() + openssl.errorString().toStdString());
    QFile cert_file(dir.filePath("cert.pem"));
    QFile key_file(dir.filePath("key.pem"));
    if (!cert_file.open(QIODevice::ReadOnly) || !key_file.open(QIODevice::ReadOnly))
        throw std::runtime_error("website: certificate files missing");
    const QByteArray key_pem = key_file.readAll();
    // The key is read as EC first, as the openssl command makes it, and as RSA if that fails, so a
    // prepared folder may hold either kind.
    Identity identity{QSslCertificate(cert_file.readAll(), QSsl::Pem), QSslKey(key_pem, QSsl::Ec)};
    if (identity.key.isNull())
        identity.key = QSslKey(key_pem, QSsl::Rsa);
    if (identity.certificate.isNull() || identity.key.isNull())
        throw std::runtime_error("website: certificate or key unreadable");
    return identity;
}

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QByteArray response_bytes(const WebResource &resource)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(resource.status) + ' ' + reason_phrase(resource.status) + "\r\n";
    head += "Content-Type: " + resource.content_type + "\r\n";
    head += "Content-Length: " + QByteArray::number(resource.body.size()) + "\r\n";
    if (!resource.location.isEmpty())
        head += "Location: " + resource.location + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head + resource.body;
}

} // namespace

// Serves on an event loop of its own thread; the registered resources and the request log are shared under
// a mutex. The thread is a joined std::thread rather than a QThread: QThread::wait returns before the
// thread's thread-local destructors have run, so the TLS library's per-thread state could outlive the site
// (and a test's process).
class WebsiteThread {
public:
    using Answer = std::function<std::optional<WebResource>(const WebRequest &)>;

    // Returns once both servers listen, or failed to.
    WebsiteThread(Identity identity, Answer answer, std::chrono::seconds lifetime)
        : identity_(std::move(identity)), answer_(std::move(answer)), lifetime_(lifetime)
    {
        // The promise moves into the thread; get() blocks until run() reports the ports, including
        // the zeros of a failure.
        std::promise<std::pair<quint16, quint16>> ports;
        std::future<std::pair<quint16, quint16>> listening = ports.get_future();
        thread_ = std::thread([this, ports = std::move(ports)]() mutable { run(ports); });
        ports_ = listening.get();
    }

    ~WebsiteThread()
    {
        // The flag and the dispatcher's thread-safe wake-up, rather than a queued call to the loop: Qt's own
        // hand-over of a queued call is invisible to ThreadSanitizer.
        stopping_ = true;
        {
            std::lock_guard lock(mutex_);
            if (dispatcher_ != nullptr)
                dispatcher_->wakeUp();
        }
        // join waits for run() to leave its loop and destroy its servers and their sockets, so
        // nothing of the site's thread survives the object.
        thread_.join();
    }

    WebsiteThread(const WebsiteThread &) = delete;
    WebsiteThread &operator=(const WebsiteThread &) = delete;

    // The TLS port and the plain one; zeros when listening failed.
    std::pair<quint16, quint16> ports() const { return ports_; }

private:
    void run(std::promise<std::pair<quint16, quint16>> &ports)
    {
        // First: it gives this thread the event dispatcher that the servers' socket notifiers register with.
        QEventLoop loop;
        QSslServer server;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(identity_.certificate);
        tls.setPrivateKey(identity_.key);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(tls);
        server.setHandshakeTimeout(5000);
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                serve_connection(socket);
        });
        // The same site without TLS: what a client that accepted a downgrade would reach.
        QTcpServer plain;
        QObject::connect(&plain, &QTcpServer::pendingConnectionAvailable, &plain, [&] {
            while (QTcpSocket *socket = plain.nextPendingConnection())
                serve_connection(socket);
        });
        // The plain server listens first because the TLS front needs its port.
        if (!plain.listen(QHostAddress::LocalHost, 0)) {
            ports.set_value({0, 0});
            return;
        }
        // Under Wine, Schannel cannot serve (it finds no chain for its certificate): a native TLS front
        // (tests/scripts/tls_front.py) listens instead and forwards each connection to the plain server. The
        // control connection asks for a listener and holds it open for the site's lifetime.
        QTcpSocket front;
        quint16 tls_port = 0;
        const QString front_port = qEnvironmentVariable("TOVAN_TEST_TLS_FRONT");
        if (!front_port.isEmpty()) {
            front.connectToHost(QHostAddress::LocalHost, front_port.toUShort());
            if (front.waitForConnected(FRONT_TIME_LIMIT_MS)) {
                // The exchange is one line each way: this port, then the port the front listens
                // on; a front that does not connect or answers with no number leaves tls_port at
                // 0, and the site reports both ports as zero.
                front.write(QByteArray::number(plain.serverPort()) + '\n');
                while (!front.canReadLine() && front.waitForReadyRead(FRONT_TIME_LIMIT_MS)) {
                }
                tls_port = front.readLine().trimmed().toUShort();
            }
        } else if (server.listen(QHostAddress::LocalHost, 0)) {
            tls_port = server.serverPort();
        }
        if (tls_port == 0) {
            ports.set_value({0, 0});
            return;
        }
        QTimer end_of_life;
        end_of_life.setSingleShot(true);
        QObject::connect(&end_of_life, &QTimer::timeout, &loop, &QEventLoop::quit);
        // After the lifetime the loop quits on its own, ending every connection still held open.
        end_of_life.start(lifetime_);
        // Checked before each wait and after each wake-up: a wake-up that came while the loop was busy makes
        // its next wait return at once.
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        const auto end_if_stopping = [&] {
            if (stopping_)
                loop.quit();
        };
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &loop, end_if_stopping);
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, &loop, end_if_stopping);
        {
            std::lock_guard lock(mutex_);
            dispatcher_ = dispatcher;
        }
        ports.set_value({tls_port, plain.serverPort()});
        // A destructor that set stopping_ before dispatcher_ was published found nothing to wake,
        // so the flag is checked again here rather than entering a wait nothing would end.
        if (!stopping_)
            loop.exec();
        // Cleared under the mutex so the destructor never wakes a dispatcher that is gone.
        std::lock_guard lock(mutex_);
        dispatcher_ = nullptr;
    }

    void serve_connection(QTcpSocket *socket)
    {
        // Each connection keeps its own head buffer, shared by the handler across readyRead calls
        // until the blank line arrives.
        auto head = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
            *head += socket->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0) {
                if (head->size() > MAX_REQUEST_HEAD_BYTES)
                    socket->disconnectFromHost();
                return;
            }
            WebRequest request;
            const QList<QByteArray> lines = head->left(end).split('\n');
            // The target is the second word of the request line: GET /packs/a.zip?x=1 HTTP/1.1
            // gives /packs/a.zip?x=1, and a line with fewer words gives an empty target. trimmed()
            // also drops the carriage return left by splitting on newline.
            const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
            request.target = request_line.value(1);
            for (const QByteArray &line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                // Header names match regardless of case; every other header is ignored.
                if (colon > 0 && line.left(colon).trimmed().toLower() == "user-agent")
                    request.user_agent = line.mid(colon + 1).trimmed();
            }
            head->clear();
            // One request is read per connection: later bytes, such as a body or a second request,
            // are left unread.
            QObject::disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
            // The answer runs on this thread. A stalled resource writes nothing and leaves the
            // socket open until the server is destroyed at the end of run(); an unmatched target
            // becomes a 404.
            const std::optional<WebResource> resource = answer_(request);
            if (resource && resource->stall)
                return; // held open until the site stops
            const WebResource reply = resource.value_or(WebResource::error(404));
            const QByteArray bytes = response_bytes(reply);
            if (reply.stall_after_body_bytes >= 0) {
                // Sends the head and only the first stall_after_body_bytes of the body: with a
                // 90-byte head, a 1000-byte body and 100 stall bytes, 190 bytes go out and the
                // client waits for the other 900.
                socket->write(bytes.left(bytes.size() - reply.body.size() + reply.stall_after_body_bytes));
                return; // held open and silent until the site stops
            }
            // Pacing needs both a positive interval and a positive piece size; otherwise the reply
            // goes out at once.
            if (reply.pace.count() > 0 && reply.pace_bytes > 0) {
                send_paced(socket, bytes, reply.pace_bytes, reply.pace);
                return;
            }
            socket->write(bytes);
            socket->disconnectFromHost();
        });
    }

    // One piece now, the next ones on a timer owned by the socket, then the end of the connection.
    static void send_paced(QTcpSocket *socket, const QByteArray &bytes, qsizetype piece, std::chrono::milliseconds pace)
    {
        // Walks the bytes in fixed pieces: 10 bytes in pieces of 4 go out as 4 now, then 4 and 2
        // on the next two ticks, when sent reaches 12, passes the size, and the timer stops and
        // the connection closes. The timer is the socket's child and the socket is the
        // connection's context, so both go with the socket.
        auto sent = std::make_shared<qsizetype>(0);
        auto *timer = new QTimer(socket);
        const auto send_next = [socket, timer, bytes, piece, sent] {
            socket->write(bytes.mid(*sent, piece));
            *sent += piece;
            if (*sent >= bytes.size()) {
                timer->stop();
                socket->disconnectFromHost();
            }
        };
        QObject::connect(timer, &QTimer::timeout, socket, send_next);
        send_next();
        // A reply that fits in one piece is already finished, so the timer never starts.
        if (*sent < bytes.size())
            timer->start(pace);
    }

    Identity identity_;
    Answer answer_;
    std::chrono::seconds lifetime_;
    std::pair<quint16, quint16> ports_;
    std::mutex mutex_;
    // Guarded by mutex_: set by run() once the loop is ready, cleared when it ends, read by the
    // destructor to wake the loop.
    QAbstractEventDispatcher *dispatcher_ = nullptr; // while the thread serves
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

WebResource WebResource::file(QByteArray body, QByteArray content_type)
{
    WebResource resource;
    resource.body = std::move(body);
    resource.content_type = std::move(content_type);
    return resource;
}

WebResource WebResource::error(int status)
{
    // Error replies carry their reason phrase as a plain-text body; redirect builds on this, so a
    // redirect has that body as well as its Location header.
    WebResource resource = file(reason_phrase(status), "text/plain");
    resource.status = status;
    return resource;
}

WebResource WebResource::redirect(int status, QByteArray location)
{
    WebResource resource = error(status);
    resource.location = std::move(location);
    return resource;
}

WebResource WebResource::stalled()
{
    WebResource resource;
    resource.stall = true;
    return resource;
}

WebResource WebResource::paced(QByteArray body, qsizetype pace_bytes, std::chrono::milliseconds pace)
{
    WebResource resource = file(std::move(body));
    resource.pace_bytes = pace_bytes;
    resource.pace = pace;
    return resource;
}

CompanyWebsite::CompanyWebsite(std::chrono::seconds lifetime) : shared_(std::make_shared<Shared>())
{
    Identity identity = make_identity();
    certificate_ = identity.certificate;
    std::shared_ptr<Shared> shared = shared_;
    // The answer holds its own reference to the shared state, so the state lives as long as the
    // thread holds the function. Every request is logged before lookup, matched or not; the exact
    // target is tried first, then, for a target with a query, the part before '?': /d/x.zip?v=2
    // finds /d/x.zip. The resource is returned by value.
    auto answer = [shared](const WebRequest &request) -> std::optional<WebResource> {
        std::lock_guard lock(shared->mutex);
        shared->requests.push_back(request);
        auto found = shared->resources.find(request.target);
        if (found == shared->resources.end())
            found = shared->resources.find(request.target.left(request.target.indexOf('?')));
        if (found == shared->resources.end())
            return std::nullopt;
        return found->second;
    };
    thread_ = std::make_unique<WebsiteThread>(std::move(identity), std::move(answer), lifetime);
    std::tie(port_, plain_port_) = thread_->ports();
    // The thread reports zero for both ports on any listening failure, so checking one covers
    // both.
    if (port_ == 0)
        throw std::runtime_error("website: cannot listen on 127.0.0.1");
}

CompanyWebsite::~CompanyWebsite() = default;

QString CompanyWebsite::base_url() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port_);
}

QString CompanyWebsite::plain_base_url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(plain_port_);
}

void CompanyWebsite::serve(const QString &target, WebResource resource)
{
    std::lock_guard lock(shared_->mutex);
    // Registering a target again replaces its resource for later requests.
    shared_->resources[target.toUtf8()] = std::move(resource);
}

void CompanyWebsite::serve_downloads_page(const QByteArray &html)
{
    serve(QString::fromLatin1(DOWNLOADS_PATH), WebResource::html(html));
}

std::vector<WebRequest> CompanyWebsite::requests() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

int CompanyWebsite::request_count(const QString &target) const
{
    const QByteArray wanted = target.toUtf8();
    std::lock_guard lock(shared_->mutex);
    // Counts exact targets only: a request with a query string is not counted under its bare path.
    return static_cast<int>(std::count_if(shared_->requests.begin(), shared_->requests.end(),
                                          [&](const WebRequest &r) { return r.target == wanted; }));
}

std::shared_ptr<flasher_core::http::HttpClient> CompanyWebsite::client() const
{
    flasher_core::http::QtHttpClientOptions options;
    options.use_system_proxy = false;
    options.extra_ca_certificates = {certificate_};
    return flasher_core::http::qt_http_client(options);
}

// --- packs -------------------------------------------------------------------------------------------------

QByteArray make_zip(const std::vector<ZipEntrySpec> &entries)
{
    // The archive is built in a memory buffer. zip_source_keep adds a reference so the buffer
    // survives zip_close, which frees the archive and its own reference, and can then be read
    // back; the last reference goes at the final zip_source_free.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr)
        throw std::runtime_error("make_zip: no buffer");
    zip_source_keep(buffer);
    zip_t *archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        zip_source_free(buffer);
        throw std::runtime_error("make_zip: cannot open");
    }
    // AES where libzip has a crypto library (not in the Windows SDK), else the traditional PKWARE cipher.
    const zip_uint16_t cipher =
        zip_encryption_method_supported(ZIP_EM_AES_256, 1) ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE;
    for (const ZipEntrySpec &entry : entries) {
        zip_int64_t index;
        if (entry.kind == ZipEntryKind::folder) {
            index = zip_dir_add(archive, entry.name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip reads the data at zip_close; the buffers handed to it outlive it.
            zip_source_t *data = zip_source_buffer(archive, entry.content.constData(),
                                                   static_cast<zip_uint64_t>(entry.content.size()), 0);
            // On a failed add the archive has not taken the data source, so it is freed here.
            index = data ? zip_file_add(archive, entry.name.constData(), data, ZIP_FL_ENC_UTF_8) : -1;
            if (index < 0 && data)
                zip_source_free(data);
        }
        if (index < 0)
            throw std::runtime_error(std::string("make_zip: ") + zip_strerror(archive));
        const auto i = static_cast<zip_uint64_t>(index);
        // Entries keep libzip's default compression unless stored; encrypted entries use the
        // cipher picked above.
        if (entry.kind == ZipEntryKind::stored && zip_set_file_compression(archive, i, ZIP_CM_STORE, 0) != 0)
            throw std::runtime_error(std::string("make_zip: ") + zip_strerror(archive));
        if (entry.kind == ZipEntryKind::encrypted && zip_file_set_encryption(archive, i, cipher, "secret") != 0)
            throw std::runtime_error(std::string("make_zip: ") + zip_strerror(archive));
    }
    if (zip_close(archive) != 0)
        throw std::runtime_error(std::string("make_zip: ") + zip_strerror(archive));

    QByteArray bytes;
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The result is read back at the size stat reports; if stat or open fails the bytes stay
    // empty, and a failed read empties them too.
    if (zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
        bytes.resize(static_cast<qsizetype>(stat.size));
        const zip_int64_t got = zip_source_read(buffer, bytes.data(), stat.size);
        bytes.resize(got < 0 ? 0 : static_cast<qsizetype>(got));
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

namespace {

// Initial stack pointer in SRAM, reset handler just after the vector table (Thumb bit set), then a marker of
// the model so that each image is told apart.
QByteArray sample_image(const QByteArray &model)
{
    // The image is 1024 bytes of 0xFF with words written least significant byte first: 0x20002000
    // becomes the bytes 00 20 00 20. The model name is copied in from offset 16, after the two
    // words and eight 0xFF bytes.
    QByteArray image(1024, '\xFF');
    const auto put32 = [&](int offset, quint32 value) {
        for (int i = 0; i < 4; ++i)
            image[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put32(0, 0x20002000);
    put32(4, 0x08000009);
    image.replace(16, model.size(), model);
    return image;
}

} // namespace

void publish_sample_packs(CompanyWebsite &site)
{
    struct Sample {
        const char *file;
        const char *title;
        QByteArray model;
    };
    const Sample samples[] = {
        {"Tarsel_firmware_v1.4.zip", "Tarsel v1.4", "TARSEL"},
        {"Velmont_firmware_v2.0.zip", "Velmont v2.0", "VELMONT"},
        {"Lunar-Vale_firmware_v1.1.zip", "Lunar Vale v1.1", "LUNAR VALE"},
        {"Solvane_firmware_v3.2.zip", "Solvane v3.2", "SOLVANE"},
    };
    QByteArray page = "<!DOCTYPE html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>T\xC3\xA9l\xC3\xA9"
                      "chargements</title></head><body><h1>T\xC3\xA9l\xC3\xA9" "chargements</h1><ul>";
    // Each pack holds firmware/ plus the model in lower case with spaces as underscores plus .bin,
    // and a notes file: LUNAR VALE gives firmware/lunar_vale.bin. Packs are registered at
    // DOWNLOADS_PATH followed by packs/ and the file name, the same relative path the page links
    // to.
    for (const Sample &sample : samples) {
        const QByteArray file = sample.file;
        page += "<li><a href=\"packs/" + file + "\">Firmware <strong>" + sample.title + "</strong></a>";
        site.serve(QString::fromLatin1(CompanyWebsite::DOWNLOADS_PATH) + "packs/" + sample.file,
                   WebResource::file(make_zip({{"firmware/" + sample.model.toLower().replace(' ', '_') + ".bin",
                                                sample_image(sample.model)},
                                               {"LISEZMOI.txt", "Notes de version " + QByteArray(sample.title)}}),
                                     "application/zip"));
    }
    // notes.pdf is linked but not registered here, so a request for it gets the 404 reply unless a
    // test serves it.
    page += "<li><a href=\"notes.pdf\">Notes de version (Tarsel, Velmont, Lunar Vale, Solvane)</a></ul></body></html>";
    site.serve_downloads_page(page);
}

} // namespace tovan::sim
