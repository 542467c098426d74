// Serving the embedded page on the program's own scheme, and the page that never leaves it.
#pragma once

#include <QIcon>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>

namespace tavrin::context {

// Declares the scheme to the engine; must run before the QApplication exists.
void register_app_scheme();

// tavrin://app/<page>
QUrl app_url(std::string_view page);
// True for URLs of the page's own origin (the scheme and host the program serves).
bool is_app_origin(const QUrl& url);

// Answers GET requests for the files of the asset table, decompressed per request; everything else
// fails as not found.
class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// A page that refuses every navigation away from the program's own origin and asks its confirmations
// in the program's own words.
class AppPage final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    // A modal box titled with the program's name, the page's text as it is, "OK" and "Zrušit".
    bool javaScriptConfirm(const QUrl& origin, const QString& text) override;
};

// The application icon with all its sizes.
QIcon app_icon();

}  // namespace tavrin::context
