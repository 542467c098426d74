/*
 * Carries page calls into the command router and back. Bridge::invoke refuses any page not of the
 * program's origin, passes the UTF-8 name and argument text to handle_invoke, and wraps its result
 * as the JSON text the injected script parses. install_bridge registers the Bridge on a
 * QWebChannel under "bridge" and injects Qt's channel library with kInvokeScript in one function.
 * That script resolves a call with result.value or rejects it with result.error.
 */
#include "main/bridge_qt.h"

#include <string>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "context/web_qt.h"

namespace tavrin::app {
namespace {

// Runs inside a function scope so that QWebChannel itself stays private to the script; only invoke is
// visible to the page. The channel is opened on the first call.
constexpr const char* kInvokeScript = R"JS(
  let bridge = null;
  function channel() {
    if (!bridge) {
      bridge = new Promise((resolve, reject) => {
        const open = (tries) => {
          if (window.qt && window.qt.webChannelTransport) {
            new QWebChannel(window.qt.webChannelTransport, (c) => resolve(c.objects.bridge));
          } else if (tries > 0) {
            setTimeout(() => open(tries - 1), 10);
          } else {
            reject(new Error('invoke: no channel to the program'));
          }
        };
        open(500);
      });
    }
    return bridge;
  }
  function invoke(name, args) {
    return channel().then((b) => new Promise((resolve, reject) => {
      const text = JSON.stringify(args === undefined ? {} : args);
      b.invoke(String(name), text === undefined ? 'null' : text, (answer) => {
        const result = JSON.parse(answer);
        if (result.ok) resolve(result.value); else reject(new Error(result.error));
      });
    }));
  }
  Object.defineProperty(window, 'invoke', {value: invoke, writable: false, configurable: false});
)JS";

// The rejection form: the script's invoke sees ok false and rejects with this message, which
// QJsonDocument escapes.
QString answer_error(const QString& message) {
    const QJsonObject answer{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
    return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

}  // namespace

Bridge::Bridge(CommandContext& commands, QWebEnginePage* page) : QObject(page), commands_(commands), page_(page) {}

QString Bridge::invoke(const QString& name, const QString& args_json) {
    // Only the program's own page may run commands, never a page navigated to by other means.
    if (!context::is_app_origin(page_->url())) return answer_error(QStringLiteral("invoke: refused for this origin"));
    const QByteArray name_bytes = name.toUtf8();
    const QByteArray args_bytes = args_json.toUtf8();
    InvokeResult result = handle_invoke(commands_, std::string_view(name_bytes.constData(), name_bytes.size()),
                                        std::string_view(args_bytes.constData(), args_bytes.size()));
    if (!result.ok) return answer_error(QString::fromStdString(result.error));
    // One conversion of the whole answer: a settings document may be megabytes.
    std::string answer = "{\"ok\":true,\"value\":";
    // Room for the value and the closing brace, so the appends that follow do not grow the buffer.
    answer.reserve(answer.size() + result.json.size() + 1);
    answer += result.json;
    answer += '}';
    // Frees the value's own copy before the QString is made, so a large document is not held three
    // times at once.
    result.json = {};
    return QString::fromUtf8(answer.data(), static_cast<qsizetype>(answer.size()));
}

bool install_bridge(QWebEnginePage* page, Bridge* bridge) {
    auto* channel = new QWebChannel(page);
    // The name must match c.objects.bridge in kInvokeScript.
    channel->registerObject(QStringLiteral("bridge"), bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // Without Qt's library the script could not make a QWebChannel, so nothing is injected and the
    // caller learns it.
    if (!library.open(QIODevice::ReadOnly)) return false;
    QWebEngineScript script;
    script.setName(QStringLiteral("tavrin-invoke"));
    // One function scope keeps QWebChannel and the bridge local; only invoke reaches window,
    // through defineProperty.
    script.setSourceCode(QStringLiteral("(function () {\n") + QString::fromUtf8(library.readAll()) +
                         QString::fromUtf8(kInvokeScript) + QStringLiteral("\n})();"));
    // Runs before the page's own scripts, so invoke is already defined when they start.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    // Frames inside the page get no invoke.
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
    return true;
}

}  // namespace tavrin::app
