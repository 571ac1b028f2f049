// The HTTP seam under the firmware import: one GET with its own headers, time limit and body limit.
// The Qt Network client is the real one; tests and the virtual bench build one that also trusts the
// certificate of their local website, and hand it to the import.
//
// Rules every client keeps:
// - redirects are followed (at most MAX_REDIRECTS), except one from https to http, which is refused:
//   a downgrade would hand the firmware to anyone on the path;
// - the stall limit ends a request when no byte arrives for that long, from connecting to the last byte of
//   the body: a slow link that keeps delivering is never cut; an optional time limit bounds the whole request;
// - a body longer than the limit is never held whole: the transfer stops once it is exceeded;
// - any HTTP status that comes with a complete response is returned, error statuses included; the
//   caller decides what a status means.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace flasher_core::http {

inline constexpr int MAX_REDIRECTS = 10;

enum class HttpFailure {
    invalid_url,        // not an absolute http or https URL
    connection,         // host not found, refused, reset, proxy failure, broken transfer
    tls,                // certificate not trusted or handshake failed
    timeout,            // the request's time limit was reached
    stalled,            // no byte arrived for the stall limit
    insecure_redirect,  // a redirect from https to http
    too_many_redirects,
    body_too_large,
};

// French text: it becomes the detail of the caller's own message.
class HttpError : public std::runtime_error {
public:
    HttpError(HttpFailure failure, const std::string &message)
        : std::runtime_error(message), failure_(failure) {}
    HttpFailure failure() const { return failure_; }

private:
    HttpFailure failure_;
};

struct HttpRequest {
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers; // name, value; sent as given
    std::chrono::milliseconds stall_limit{20000};
    std::optional<std::chrono::milliseconds> time_limit; // none: as long as bytes keep coming
    std::int64_t max_body_bytes = 0;                     // set it: 0 admits only an empty body
};

struct HttpResponse {
    int status = 0;
    QUrl final_url; // after redirects
    QByteArray body;
};

// Safe for use by several threads at once: each call is independent of the others.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Blocks until the response is complete. Throws HttpError.
    virtual HttpResponse get(const HttpRequest &request) = 0;
};

struct QtHttpClientOptions {
    // The system's proxy settings (environment variables on Linux, the WinHTTP settings on Windows).
    bool use_system_proxy = true;
    // Trusted in addition to the system's store, by this client only. Empty in the program.
    QList<QSslCertificate> extra_ca_certificates;
};

// Qt Network, with the system's trust store. Each call runs its own network manager in a local event loop
// on the calling thread, so it can be called from a plain worker thread; a QCoreApplication must exist.
std::shared_ptr<HttpClient> qt_http_client(QtHttpClientOptions options = {});

// A time limit as the messages say it: "2 min", "30 s", "300 ms".
std::string duration_text(std::chrono::milliseconds limit);

} // namespace flasher_core::http
