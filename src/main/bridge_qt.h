// The page's one way into the program: a QWebChannel object and the injected global invoke().
#pragma once

#include <QObject>
#include <QString>

#include "main/commands.h"

class QWebEnginePage;

namespace tavrin::app {

// Carries invoke(name, argsJson) from the page to handle_invoke on the event-loop thread. The answer
// is JSON text: {"ok":true,"value":<answer>} or {"ok":false,"error":"<message>"}.
class Bridge final : public QObject {
    Q_OBJECT
public:
    Bridge(CommandContext& commands, QWebEnginePage* page);

    Q_INVOKABLE QString invoke(const QString& name, const QString& args_json);

private:
    CommandContext& commands_;
    QWebEnginePage* page_;
};

// Registers the bridge with the page's channel and injects, at document creation, the script that
// defines the global promise-returning invoke(name, args). False when Qt's channel script is missing.
bool install_bridge(QWebEnginePage* page, Bridge* bridge);

}  // namespace tavrin::app
