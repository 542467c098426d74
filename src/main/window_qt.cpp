#include "main/window_qt.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QPalette>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>

#include "context/web_qt.h"
#include "log/log.h"
#include "main/bridge_qt.h"
#include "main/tray.h"
#include "main/window_place.h"
#include "platform/linux/x11_frame.h"

namespace tavrin::app {

namespace {

// How long the first showing waits for the window manager to tell the frame it will draw.
constexpr std::chrono::milliseconds kFrameWait{500};

}  // namespace

MainWindow::MainWindow(const context::WindowConfig& config, std::shared_ptr<engine::Shared> shared,
                       std::function<void(QWebEnginePage&)> prepare_page)
    : config_(config), shared_(std::move(shared)), prepare_page_(std::move(prepare_page)), lifetime_(shared_->clock) {
    setObjectName(QString::fromUtf8(config_.label.data(), static_cast<qsizetype>(config_.label.size())));
    setWindowTitle(QString::fromUtf8(config_.title.data(), static_cast<qsizetype>(config_.title.size())));
    setWindowIcon(context::app_icon());
    setMinimumSize(config_.min_width, config_.min_height);
    resize(config_.width, config_.height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    release_timer_ = new QTimer(this);
    release_timer_->setSingleShot(true);
    release_timer_->setTimerType(Qt::VeryCoarseTimer);
    connect(release_timer_, &QTimer::timeout, this, [this] { release_when_due(); });
}

MainWindow::~MainWindow() { drop_page(); }

void MainWindow::make_page() {
    // A named profile keeps the page's local storage between runs, inside the data folder.
    profile_ = new QWebEngineProfile(QStringLiteral("tavrin"), this);
    profile_->setPersistentStoragePath(QString::fromStdString(logging::join_path(logging::data_dir(), "webview")));
    profile_->setCachePath(profile_->persistentStoragePath() + QStringLiteral("/cache"));
    profile_->installUrlSchemeHandler(QByteArray(context::kScheme.data(), static_cast<qsizetype>(context::kScheme.size())),
                                      new context::AppSchemeHandler(profile_));

    view_ = new QWebEngineView(this);
    view_->setPage(new context::AppPage(profile_, view_));
    view_->page()->setBackgroundColor(QColor(0x15, 0x17, 0x1c));
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    layout()->addWidget(view_);
    // Frozen only once loaded, so that the page has started before it sleeps.
    connect(view_->page(), &QWebEnginePage::loadFinished, this, [this] { freeze_if_hidden(); });
    if (prepare_page_) prepare_page_(*view_->page());
    view_->setUrl(context::app_url(config_.page));
}

void MainWindow::close_page() {
    save_pending_change();
    drop_page();
}

void MainWindow::save_pending_change() {
    QWebEnginePage* page = this->page();
    // A sleeping page sent what it held before it slept, and would not answer.
    if (!page || page->lifecycleState() != QWebEnginePage::LifecycleState::Active) return;
    auto* bridge = page->findChild<Bridge*>();
    if (!bridge) return;
    // The answer may come after the wait has ended, or never.
    struct Answer {
        bool came = false;
        QString args;
    };
    auto answer = std::make_shared<Answer>();
    QEventLoop waiting;
    QPointer<QEventLoop> waits(&waiting);
    page->runJavaScript(QStringLiteral("typeof takeSave === 'function' ? takeSave() : null"), [answer, waits](const QVariant& value) {
        answer->came = true;
        if (value.typeId() == QMetaType::QString) answer->args = value.toString();
        if (waits) waits->quit();
    });
    // A precise timer: a coarse one may fire early, and the wait would then go on for whatever
    // event comes next.
    QTimer::singleShot(static_cast<int>(kPendingChangeWait.count()), Qt::PreciseTimer, &waiting, &QEventLoop::quit);
    if (!answer->came) waiting.exec();
    // A failed save is logged by the command.
    if (!answer->args.isEmpty()) bridge->invoke(QStringLiteral("save_settings"), answer->args);
}

void MainWindow::drop_page() {
    // The page must go before the profile it was created with.
    delete view_;
    view_ = nullptr;
    delete profile_;
    profile_ = nullptr;
}

void MainWindow::release_when_due() {
    // Only a page that has sent what it held is due.
    if (lifetime_.take_release()) {
        drop_page();
        return;
    }
    if (const auto left = lifetime_.release_in()) {
        release_timer_->start(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count()));
    }
}

void MainWindow::quit_on_close_without_tray(std::function<void()> quit) { quit_without_tray_ = std::move(quit); }

QWebEnginePage* MainWindow::page() const { return view_ ? view_->page() : nullptr; }

void MainWindow::setVisible(bool visible) {
    if (visible) {
        release_timer_->stop();
        if (!placed_) place_for_first_showing();
        if (lifetime_.on_show()) make_page();
    }
    QWidget::setVisible(visible);
}

void MainWindow::place_for_first_showing() {
    placed_ = true;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    FrameMargins frame;
    // Told for a window that exists but is not yet mapped.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (const auto extents = platform::linux_x11::frame_extents_before_map(winId(), kFrameWait)) {
            const qreal ratio = screen->devicePixelRatio();
            const auto logical = [ratio](int pixels) { return static_cast<int>(std::ceil(pixels / ratio)); };
            frame = {logical(extents->left), logical(extents->top), logical(extents->right), logical(extents->bottom)};
        }
    }
    const QRect area = screen->availableGeometry();
    const WindowPlace place = place_window({area.x(), area.y(), area.width(), area.height()}, frame, config_.width,
                                           config_.height, config_.min_width, config_.min_height);
    setMinimumSize(place.min_width, place.min_height);
    if (config_.centered)
        setGeometry(place.inner.x, place.inner.y, place.inner.width, place.inner.height);
    else
        resize(place.inner.width, place.inner.height);
}

void MainWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Once the view has told the page that it is hidden. A minimised window is not hidden.
    QTimer::singleShot(0, this, [this] {
        if (isVisible()) return;
        const std::uint64_t hiding = lifetime_.on_hide();
        freeze_if_hidden();
        ask_for_pending_change(hiding);
    });
}

void MainWindow::ask_for_pending_change(std::uint64_t hiding) {
    if (!view_) return;
    QPointer<QWebEnginePage> asked = view_->page();
    // The page sends its save in the same task that answers; a freeze after the answer cannot hold it.
    asked->runJavaScript(QStringLiteral("typeof flushSave === 'function' && flushSave()"), [this, asked, hiding](const QVariant&) {
        if (!asked || asked != page()) return;  // a page given back or made anew meanwhile
        lifetime_.on_handed_over(hiding);
        freeze_if_hidden();
        release_when_due();
    });
}

void MainWindow::freeze_if_hidden() {
    if (!view_ || isVisible()) return;  // no page before the first showing and once given back
    // The surface the engine draws into is made anew with each render process.
    if (auto* surface = view_->focusProxy(); surface != watched_surface_) {
        if (watched_surface_) watched_surface_->removeEventFilter(this);
        watched_surface_ = surface;
        if (surface) surface->installEventFilter(this);
    }
    take_frame();
    if (!lifetime_.may_freeze()) return;  // not before it has sent what it held
    QWebEnginePage* page = view_->page();
    if (page->isVisible() || page->lifecycleState() != QWebEnginePage::LifecycleState::Active) return;
    page->setLifecycleState(QWebEnginePage::LifecycleState::Frozen);
}

// The engine's compositor hands each frame to the view and waits until the view has drawn it, asking
// for a new frame 60 times a second until then. A hidden view draws nothing, so a frame handed over
// just before or while the window hides would keep the compositor busy until the window shows again.
// The view asks to be drawn through a timer of its own.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_surface_ && event->type() == QEvent::Timer && !isVisible() && !taking_frame_) {
        taking_frame_ = true;
        // After the view's own handling, which skips drawing while hidden.
        QTimer::singleShot(0, this, [this] {
            taking_frame_ = false;
            take_frame();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::take_frame() {
    if (isVisible()) return;
    if (auto* surface = qobject_cast<QQuickWidget*>(watched_surface_)) surface->grabFramebuffer();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The window is never destroyed: the page keeps its state between openings.
    event->ignore();
    if (quit_without_tray_ && !QSystemTrayIcon::isSystemTrayAvailable()) {
        quit_without_tray_();
        return;
    }
    hide();
    on_main_window_close(*shared_);
}

void show_main_window(QWidget* window) {
    if (!window) return;
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

namespace {

QtMessageHandler next_message_handler = nullptr;

// Without OpenGL the toolkit and the page engine each say so once; nothing is missing.
void drop_no_opengl_notes(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && (message.startsWith(QLatin1String("QXcbIntegration: Cannot create platform OpenGL context")) ||
                                 message.startsWith(QLatin1String("No suitable graphics backend found")))) {
        return;
    }
    if (next_message_handler) next_message_handler(type, context, message);
}

// Sees every event of the event-loop thread until a top-level window is about to show, then goes.
class FirstShowing final : public QObject {
public:
    explicit FirstShowing(std::function<void()> then) : QObject(qApp), then_(std::move(then)) {
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Show || !object->isWindowType() || !static_cast<QWindow*>(object)->isTopLevel())
            return false;
        qApp->removeEventFilter(this);
        deleteLater();
        if (auto then = std::exchange(then_, nullptr)) then();
        return false;
    }

private:
    std::function<void()> then_;
};

}  // namespace

void prepare_page_environment() {
    // The page is drawn by the processor and nothing else of the program draws with OpenGL. Without
    // the display's OpenGL integration no graphics driver is loaded; with it the page engine's library
    // would load one at start for a context it shares and never uses (about 14 MB and a thread per
    // core), also in a program whose window never opens. The settings page, still but for short
    // transitions, costs little to draw while shown.
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    // The page engine sets this itself as it starts, at the first showing. A name new to the
    // environment moves it to a new array and frees the old one under any thread reading it; one that
    // is there already is replaced in place.
    ::setenv("force_s3tc_enable", "true", 0);
}

std::string take_startup_id() {
    const char* id = std::getenv("DESKTOP_STARTUP_ID");
    if (!id) return {};
    std::string taken(id);
    ::unsetenv("DESKTOP_STARTUP_ID");
    return taken;
}

void at_first_showing(std::function<void()> then) {
    new FirstShowing(std::move(then));
}

void prepare_page_rendering() {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    next_message_handler = qInstallMessageHandler(drop_no_opengl_notes);
    // The engine reports its graphics set-up on stderr at every start: a note for its own developers.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
}

void apply_dark_theme() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette dark;
    const QColor window(0x1f, 0x23, 0x2b), base(0x15, 0x17, 0x1c), text(0xe6, 0xe8, 0xee);
    const QColor muted(0x8a, 0x90, 0xa0), accent(0x4f, 0xd1, 0x8b);
    dark.setColor(QPalette::Window, window);
    dark.setColor(QPalette::WindowText, text);
    dark.setColor(QPalette::Base, base);
    dark.setColor(QPalette::AlternateBase, window);
    dark.setColor(QPalette::ToolTipBase, window);
    dark.setColor(QPalette::ToolTipText, text);
    dark.setColor(QPalette::Text, text);
    dark.setColor(QPalette::Button, window);
    dark.setColor(QPalette::ButtonText, text);
    dark.setColor(QPalette::BrightText, Qt::white);
    dark.setColor(QPalette::Highlight, accent.darker(160));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Disabled, QPalette::Text, muted);
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
    dark.setColor(QPalette::Disabled, QPalette::WindowText, muted);
    QApplication::setPalette(dark);
}

void load_czech_qt_translations() {
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QStringLiteral("qtbase_cs"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;  // without the translations installed the dialogs stay in English
}

}  // namespace tavrin::app
