/*
 * Serves the compiled-in page over the program's own scheme and keeps the web view on that origin.
 * register_app_scheme declares the scheme, and app_url builds addresses on it. is_app_origin is
 * the one test shared by the request handler and the navigation filter. The handler decompresses
 * each asset per request and replies with a buffer owned by the job.
 */
#include "context/web_qt.h"

#include <QBuffer>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QWebEngineView>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "context/assets.h"
#include "context/context.h"

namespace tavrin::context {
namespace {

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

void register_app_scheme() {
    QWebEngineUrlScheme scheme(QByteArray(kScheme.data(), static_cast<qsizetype>(kScheme.size())));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure, so the page is a secure context with its own storage like a local web page.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl app_url(std::string_view page) {
    QUrl url;
    url.setScheme(qstring(kScheme));
    url.setHost(qstring(kHost));
    url.setPath(QLatin1Char('/') + qstring(page));
    return url;
}

bool is_app_origin(const QUrl& url) {
    return url.scheme() == qstring(kScheme) && url.host() == qstring(kHost) && url.port() == -1 &&
           url.userInfo().isEmpty();
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || !is_app_origin(url)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The still-encoded path is the table key, so a request with percent-escapes matches only an
    // entry stored with the same escapes.
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    const std::string_view key(path.constData(), static_cast<std::size_t>(path.size()));
    auto bytes = load_asset(key);
    if (!bytes) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* body = new QBuffer(job);  // freed with the job
    body->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
    body->open(QIODevice::ReadOnly);
    const std::string_view type = mime_type(key);
    job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), body);
}

// Every navigation, main frame or not, is judged by origin alone.
bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return is_app_origin(url); }

bool AppPage::javaScriptConfirm(const QUrl&, const QString& text) {
    // Parented to the window that shows the page, so it takes the window's dark palette and stays on top.
    QWidget* view = QWebEngineView::forPage(this);
    QMessageBox box(QMessageBox::NoIcon, qstring(kProductName), text, QMessageBox::NoButton,
                    view ? view->window() : nullptr);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Zrušit"), QMessageBox::RejectRole);
    box.setDefaultButton(ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    // Closing the box without choosing leaves clickedButton other than ok, which counts as cancel.
    return box.clickedButton() == ok;
}

QIcon app_icon() {
    QIcon icon;
    for (const IconImage& image : icon_images()) {
        QPixmap pixmap;
        // Images that fail to load as PNG are skipped, so the icon may lack some sizes.
        if (pixmap.loadFromData(image.png.data(), static_cast<uint>(image.png.size()), "PNG")) icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace tavrin::context
