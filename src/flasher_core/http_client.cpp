/*
 * Implements HttpClient on Qt Network. Each get checks the URL, builds its own
 * QNetworkAccessManager and QNetworkRequest, and then blocks in a local QEventLoop until the reply
 * finishes. A deadline timer, a stall timer and the size check on each piece of body can each
 * abort the reply and set a flag. After the loop, those flags become an HttpError in the order
 * timeout, stall, then size, and only then is Qt's error code sorted into a failure or a returned
 * status. duration_text formats the limits that appear in those messages.
 */
#include "flasher_core/http_client.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <memory>

namespace flasher_core::http {

namespace {

// The system's proxy for this client's manager only; setUseSystemConfiguration would change every manager of
// the process.
class SystemProxyFactory : public QNetworkProxyFactory {
public:
    // The manager calls this for each connection it makes, and it passes the query on to the
    // system lookup, so the proxy chosen can depend on the URL.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        return QNetworkProxyFactory::systemProxyForQuery(query);
    }
};

std::string text(const QString &s) { return s.toStdString(); }

class QtHttpClient : public HttpClient {
public:
    explicit QtHttpClient(QtHttpClientOptions options) : options_(std::move(options)) {}

    HttpResponse get(const HttpRequest &request) override
    {
        const QString scheme = request.url.scheme().toLower();
        if (!request.url.isValid() || request.url.host().isEmpty() || (scheme != "https" && scheme != "http"))
            throw HttpError(HttpFailure::invalid_url,
                            "adresse invalide (" + text(request.url.toString()) + ")");

        QNetworkAccessManager manager;
        if (options_.use_system_proxy)
            manager.setProxyFactory(new SystemProxyFactory); // owned by the manager
        else
            manager.setProxy(QNetworkProxy::NoProxy);

        QNetworkRequest net_request(request.url);
        // This policy refuses a redirect from https to http, and that refusal comes back as
        // InsecureRedirectError in the switch below.
        net_request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::NoLessSafeRedirectPolicy);
        net_request.setMaximumRedirectsAllowed(MAX_REDIRECTS);
        for (const auto &[name, value] : request.headers)
            net_request.setRawHeader(name, value);
        // Without extra certificates, the request keeps Qt's default TLS configuration.
        if (!options_.extra_ca_certificates.isEmpty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.addCaCertificates(options_.extra_ca_certificates);
            net_request.setSslConfiguration(tls);
        }

        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QTimer stall;
        stall.setSingleShot(true);
        bool timed_out = false;
        bool stalled = false;
        bool too_large = false;
        QByteArray body;

        // The reply is declared after the manager, loop, timers, flags and body, so it is
        // destroyed first on return. Its connections go with it, and their lambdas hold those
        // locals by reference.
        std::unique_ptr<QNetworkReply> reply(manager.get(net_request));
        QNetworkReply *r = reply.get();
        // Anything that comes from the server shows the link alive: the secured connection, the headers of a
        // redirect or of the answer, each piece of the body.
        const auto alive = [&] { stall.start(request.stall_limit); };
        QObject::connect(r, &QNetworkReply::encrypted, r, alive);
        QObject::connect(r, &QNetworkReply::metaDataChanged, r, alive);
        QObject::connect(r, &QNetworkReply::redirected, r, alive);
        QObject::connect(r, &QNetworkReply::readyRead, r, [&] {
            alive();
            // Never hold more than the limit and one byte: that byte proves the body is too long.
            body += r->read(request.max_body_bytes - body.size() + 1);
            if (body.size() > request.max_body_bytes) {
                too_large = true;
                r->abort();
            }
        });
        QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Aborting makes the reply finish, which quits the loop. The flag records why, because
        // after an abort the reply's own error only says the operation was cancelled.
        QObject::connect(&deadline, &QTimer::timeout, r, [&] {
            timed_out = true;
            r->abort();
        });
        QObject::connect(&stall, &QTimer::timeout, r, [&] {
            stalled = true;
            r->abort();
        });
        // The limit is clamped to 0..INT_MAX milliseconds. A negative limit fires at once, and a
        // huge one waits about 24.8 days.
        if (request.time_limit)
            deadline.start(std::clamp<std::chrono::milliseconds>(*request.time_limit, std::chrono::milliseconds(0),
                                                                 std::chrono::milliseconds(INT_MAX)));
        stall.start(request.stall_limit);
        // The loop quits only on finished, so it is entered only while the reply is still open.
        // User input events are held back meanwhile.
        if (!r->isFinished())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        deadline.stop();
        stall.stop();

        if (timed_out)
            throw HttpError(HttpFailure::timeout, "délai de " + duration_text(*request.time_limit) + " dépassé");
        if (stalled)
            throw HttpError(HttpFailure::stalled,
                            "aucune donnée reçue pendant " + duration_text(request.stall_limit));
        // Bytes can still be waiting after the loop. They are read with the same one-byte margin:
        // with a 100-byte limit and 60 bytes held, at most 41 more are taken, and 101 bytes trips
        // the check below.
        if (!too_large && r->bytesAvailable() > 0)
            body += r->read(request.max_body_bytes - body.size() + 1);
        if (too_large || body.size() > request.max_body_bytes)
            throw HttpError(HttpFailure::body_too_large,
                            "réponse trop volumineuse (plus de " + std::to_string(request.max_body_bytes)
                                + " octets)");

        const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        switch (r->error()) {
        case QNetworkReply::NoError:
            break;
        case QNetworkReply::InsecureRedirectError:
            throw HttpError(HttpFailure::insecure_redirect,
                            "redirection de https vers http refusée (" + text(r->errorString()) + ")");
        case QNetworkReply::TooManyRedirectsError:
            throw HttpError(HttpFailure::too_many_redirects,
                            "trop de redirections (plus de " + std::to_string(MAX_REDIRECTS) + ")");
        case QNetworkReply::SslHandshakeFailedError:
            throw HttpError(HttpFailure::tls, "connexion sécurisée refusée : " + text(r->errorString()));
        default:
            // A status came with the answer: the response is complete and the caller judges the status.
            // Without one, the transfer itself failed.
            if (status.isValid() && status.toInt() >= 400 && !transport_error(r->error()))
                break;
            throw HttpError(HttpFailure::connection, "échec de la connexion : " + text(r->errorString()));
        }
        // A missing status gives 0 here. r->url() is the URL reached after any redirects were
        // followed.
        return HttpResponse{status.toInt(), r->url(), body};
    }

private:
    static bool transport_error(QNetworkReply::NetworkError error)
    {
        // Qt's codes below 200 are connection and proxy failures; 2xx-4xx codes name HTTP statuses.
        return error < QNetworkReply::ContentAccessDenied;
    }

    QtHttpClientOptions options_;
};

} // namespace

std::shared_ptr<HttpClient> qt_http_client(QtHttpClientOptions options)
{
    return std::make_shared<QtHttpClient>(std::move(options));
}

std::string duration_text(std::chrono::milliseconds limit)
{
    // 120000 ms gives "2 min" and 60000 gives "1 min". 90000 is not a whole number of minutes and
    // 30000 is under a minute, so they give "90 s" and "30 s". 1500 gives "1500 ms".
    if (limit.count() >= 60000 && limit.count() % 60000 == 0)
        return std::to_string(limit.count() / 60000) + " min";
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

} // namespace flasher_core::http
