// tavrin: settings, shared state, the worker threads, then the Qt event loop on the main thread.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "context/context.h"
#include "context/web_qt.h"
#include "engine/shared.h"
#include "inputs/wheel.h"
#include "main/bridge_qt.h"
#include "main/commands.h"
#include "main/setup.h"
#include "main/startup.h"
#include "main/tray_qt.h"
#include "main/window_qt.h"
#include "music/music_state.h"
#include "music/music_thread.h"
#include "platform/clock.h"
#include "platform/linux/hid_lamp_array.h"
#include "platform/linux/hidapi_library.h"
#include "platform/linux/inotify_folder_watch.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/x11_apps.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/xi2_input.h"
#include "platform/thread.h"
#include "render/render_loop.h"

namespace {

using namespace tavrin;

constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;

// One line on standard error and exit code 101: the program cannot run.
[[noreturn]] void fatal(std::string_view message) {
    std::string line(message);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

QtMessageHandler qt_default_handler = nullptr;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) fatal("Qt: " + message.toStdString());
    if (qt_default_handler) qt_default_handler(type, context, message);
}

void start_worker(const char* name, std::function<void()> body) {
    if (!platform::start_detached_thread(kWorkerStack, std::move(body))) {
        fatal(std::string("tavrin: unable to create the ") + name + " thread");
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepare_display_threads();
    auto settings = app::load_startup_settings();
    auto shared = std::make_shared<engine::Shared>(platform::steady_clock(), std::move(settings));
    auto music = std::make_shared<music::MusicState>();

    start_worker("wheel", [shared] { inputs::wheel_thread(shared, platform::linux_hid::hidapi_library()); });
    start_worker("music", [shared, music] { music::music_thread(shared, music, platform::pulse_audio_system()); });
    start_worker("render", [shared, music] {
        // The desktop connection belongs to this thread alone.
        render::render_loop(shared, music,
                            render::RenderPlatform{platform::linux_hid::hidraw_lamp_array_provider(),
                                                   std::make_shared<platform::linux_x11::X11Desktop>(),
                                                   std::make_shared<platform::linux_files::InotifyFolderWatch>()});
    });

    qt_default_handler = qInstallMessageHandler(on_qt_message);
    const context::Context ctx = context::build_context();
    context::register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The program reads no arguments of its own and gives Qt none either.
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication application(qt_argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(ctx.product_name.data(), static_cast<qsizetype>(ctx.product_name.size())));
    QApplication::setApplicationVersion(QString::fromUtf8(ctx.version.data(), static_cast<qsizetype>(ctx.version.size())));
    QApplication::setDesktopFileName(QStringLiteral("tavrin"));
    QApplication::setQuitOnLastWindowClosed(false);
    const QIcon icon = context::app_icon();
    QApplication::setWindowIcon(icon);
    if (ctx.window.dark) app::apply_dark_theme();

    // get_layout runs discoveries of its own, apart from the render thread's devices.
    app::CommandContext commands{shared, platform::linux_hid::hidraw_lamp_array_provider(),
                                 std::make_shared<platform::linux_x11::X11Apps>()};
    app::MainWindow window(ctx.window, shared);
    if (!app::install_bridge(window.page(), new app::Bridge(commands, window.page()))) {
        fatal("Qt: the web channel script is missing");
    }
    window.load();

    // The setup step, once the event loop runs and the hidden window exists.
    platform::linux_x11::Xi2InputEvents input_events;
    std::unique_ptr<QSocketNotifier> input_notifier;
    std::unique_ptr<app::Tray> tray;
    QTimer::singleShot(0, &application, [&] {
        app::install_input_hooks(input_events);
        // The hooks run on this thread: their events are read whenever the connection has some.
        if (input_events.fd() >= 0) {
            input_notifier = std::make_unique<QSocketNotifier>(input_events.fd(), QSocketNotifier::Read);
            QObject::connect(input_notifier.get(), &QSocketNotifier::activated, [&] {
                input_events.dispatch();
                // A lost connection stays readable: stop watching it or the loop spins.
                if (input_events.fd() < 0) input_notifier->setEnabled(false);
            });
        }
        tray = std::make_unique<app::Tray>(shared, icon, [&window] { app::show_main_window(&window); });
        if (!tray->start_updater()) fatal("tavrin: setting up the application failed: unable to create thread");
    });

    const int code = QApplication::exec();
    // Quit from the tray: give the lighting devices back to their own effects.
    platform::linux_hid::hidraw_lamp_array_provider()->release_all();
    // The detached workers may still be running: end the process without tearing down what they use.
    std::fflush(nullptr);
    std::_Exit(code);
}
