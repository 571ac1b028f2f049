// The company website on the loopback address: an HTTPS server with a downloads page and zip packs, for the
// tests and the virtual bench, so that the firmware import runs offline against a real TLS server.
//
// Each site makes its own certificate for 127.0.0.1 (the `openssl` command) and only the client it hands out
// trusts it; nothing else in the process does. Under Wine, where Schannel cannot serve, the TLS side is a
// native front named by TOVAN_TEST_TLS_FRONT (tests/scripts/tls_front.py) with the certificate of
// TOVAN_TEST_CERT_DIR, in front of the site's own plain server. It serves from its own thread until destroyed, or until its
// lifetime ends, whichever comes first. Requests are answered as registered, faults included: an error
// status, a redirect anywhere (to its own plain http port as well), a stall that never answers, a body that
// stops half-way, or one that comes slowly in pieces.
#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "flasher_core/http_client.h"

namespace tovan::sim {

class WebsiteThread;

struct WebResource {
    int status = 200;
    QByteArray content_type = "application/octet-stream";
    QByteArray body;
    QByteArray location; // the Location header of a redirect, when not empty
    bool stall = false;  // read the request, never answer
    // A slow link: the response is sent `pace_bytes` at a time, one piece every `pace` (0: all at once).
    std::chrono::milliseconds pace{0};
    qsizetype pace_bytes = 0;
    // A transfer that stops: this many bytes of the body are sent, then the connection is held silent.
    qsizetype stall_after_body_bytes = -1;

    static WebResource file(QByteArray body, QByteArray content_type = "application/octet-stream");
    static WebResource html(QByteArray page) { return file(std::move(page), "text/html; charset=utf-8"); }
    static WebResource error(int status);
    static WebResource redirect(int status, QByteArray location);
    static WebResource stalled();
    static WebResource paced(QByteArray body, qsizetype pace_bytes, std::chrono::milliseconds pace);
};

struct WebRequest {
    QByteArray target; // path and query, as the client sent them
    QByteArray user_agent;
};

class CompanyWebsite {
public:
    static constexpr char DOWNLOADS_PATH[] = "/telechargements/";

    explicit CompanyWebsite(std::chrono::seconds lifetime = std::chrono::seconds(600));
    ~CompanyWebsite();
    CompanyWebsite(const CompanyWebsite &) = delete;
    CompanyWebsite &operator=(const CompanyWebsite &) = delete;

    // "https://127.0.0.1:<port>", the site's company URL.
    QString base_url() const;
    QString url(const QString &target) const { return base_url() + target; }
    // The same site served without TLS, on another port: a downgrade's destination.
    QString plain_base_url() const;
    QSslCertificate certificate() const { return certificate_; }

    // `target` is a path, optionally with its query; a request whose exact target is not registered is
    // answered by its path alone, then by 404.
    void serve(const QString &target, WebResource resource);
    void serve_downloads_page(const QByteArray &html);

    std::vector<WebRequest> requests() const;
    int request_count(const QString &target) const;

    // Qt Network, no proxy, trusting this site's certificate besides the system's store.
    std::shared_ptr<flasher_core::http::HttpClient> client() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::map<QByteArray, WebResource> resources;
        std::vector<WebRequest> requests;
    };

    QSslCertificate certificate_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<WebsiteThread> thread_;
    quint16 port_ = 0;
    quint16 plain_port_ = 0;
};

enum class ZipEntryKind {
    file,
    folder,
    encrypted, // AES-256, password "secret"
    stored,    // no compression: the content appears as is in the archive
};

// One entry of a pack built for the site.
struct ZipEntrySpec {
    ZipEntrySpec(QByteArray name, QByteArray content, ZipEntryKind kind = ZipEntryKind::file)
        : name(std::move(name)), content(std::move(content)), kind(kind) {}

    QByteArray name; // UTF-8, stored as given ("..", backslashes and drive letters included)
    QByteArray content;
    ZipEntryKind kind;
};

// A zip archive of these entries, in this order (libzip).
QByteArray make_zip(const std::vector<ZipEntrySpec> &entries);

// A downloads page as the company publishes it, for trying the import offline: for each ECU model a pack
// holding one small application image that the flash procedures accept (a vector table placed in flash),
// plus a release-notes link that is not a pack.
void publish_sample_packs(CompanyWebsite &site);

} // namespace tovan::sim
