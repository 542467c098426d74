// tavrin: settings, shared state, the worker threads, then the Qt event loop on the main thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <QApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include "context/context.h"
#include "context/web_qt.h"
#include "engine/shared.h"
#include "inputs/wheel.h"
#include "log/log.h"
#include "main/bridge_qt.h"
#include "main/commands.h"
#include "main/exit_hook.h"
#include "main/lifetime.h"
#include "main/setup.h"
#include "main/startup.h"
#include "main/tray_qt.h"
#include "main/window_qt.h"
#include "music/music_state.h"
#include "music/music_thread.h"
#include "platform/clock.h"
#include "platform/linux/hid_device_input.h"
#include "platform/linux/hid_lamp_array.h"
#include "platform/linux/hidapi_library.h"
#include "platform/linux/inotify_folder_watch.h"
#include "platform/linux/page_sandbox.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/quit_signals.h"
#include "platform/linux/session.h"
#include "platform/linux/session_desktop.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/startup_notice.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_apps.h"
#include "platform/linux/xi2_input.h"
#include "platform/thread.h"
#include "render/render_loop.h"

namespace {

using namespace tavrin;

constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;

// What every way out needs: the shared record, the end of the lighting, and how far the end has come.
struct Ending {
    std::shared_ptr<engine::Shared> shared;
    std::shared_ptr<app::LightingEnd> lighting;
    void* display = nullptr;  // the toolkit's XCB connection
    std::atomic<bool> closing{false};  // the event loop has ended: the quit asked for is under way
    std::atomic<int> code{0};          // its exit code
    std::atomic<bool> begun{false};    // a thread is handing back and ending the process
};
Ending ending;
// Whether the data folder is still the one this program holds, for every writer into it.
platform::linux_instance::HeldFolder held_folder;
// This thread took the end: an exit() it meets on the way must not wait for itself.
thread_local bool ending_here = false;

constexpr std::string_view kNoTrayLine =
    "oblast oznameni nenalezena: okno nastaveni zustava otevrene a jeho zavreni program ukonci";
constexpr std::string_view kDisplayLostLine = "konec: spojeni s X serverem ztraceno";
constexpr int kDisplayLostCode = 1;
constexpr std::string_view kLibraryExitLine = "konec: program ukoncen volanim exit";
constexpr std::string_view kNoSandboxLine = "spusteno jako root: stranka nastaveni bezi bez sandboxu";
constexpr int kPageCloseMs = 500;
// How often the data folder is looked at for its going when it cannot be watched.
constexpr int kFolderCheckMs = 10000;
// From the lock file's going to the new claim: time for a removal of the whole folder to finish. As
// often the folder's path is looked at while nothing is there.
constexpr int kRenewalDelayMs = 1000;
// The longest a quit takes from the event loop's end: the page's answer, its close, the render
// thread's hand-back and a device's own bound after it, a save under way, with room for a loaded
// machine. A start made meanwhile waits this long for the ending program.
constexpr std::chrono::milliseconds kEndingWait =
    app::kPendingChangeWait + std::chrono::milliseconds(kPageCloseMs) + app::kRenderStopWait +
    platform::linux_hid::RELEASE_WAIT + app::kSaveFinishWait + std::chrono::seconds(4);

// Hands the lamp arrays back (bounded) and writes line when there is one as the log's last line
// (unless a quit wrote "konec" already) and on stderr. For the one thread that took the end.
void hand_back_and_say(std::string_view line) {
    if (ending.lighting) ending.lighting->finish(*ending.shared, app::kRenderStopWait);
    if (line.empty()) return;
    logging::log_last_line(line);
    std::fprintf(stderr, "tavrin: %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

[[noreturn]] void wait_for_the_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// hand_back_and_say, then ends without running the exit handlers, which would tear down what the
// other threads still use. Any thread; whoever comes second waits for the first to end the process.
[[noreturn]] void end_process(int code, std::string_view line) {
    if (ending.begun.exchange(true)) wait_for_the_end();
    ending_here = true;
    hand_back_and_say(line);
    std::fflush(nullptr);
    std::_Exit(code);
}

// The program cannot go on (every caller comes after the lamps may have been taken): it ends through
// the quit path with exit code 101 and "konec: <message>" as the log's last line and on stderr.
[[noreturn]] void fatal(std::string_view message) {
    std::string line = "konec: " + std::string(message);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    end_process(101, line);
}

QtMessageHandler qt_default_handler = nullptr;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) fatal("Qt: " + message.toStdString());
    if (qt_default_handler) qt_default_handler(type, context, message);
}

// The X server is gone. May run on any thread, also inside an Xlib I/O error handler. A quit already
// under way (a logout ends the session's programs, then the server) stays what it was.
[[noreturn]] void end_without_display() {
    if (ending.closing.load()) end_process(ending.code.load(), {});
    end_process(kDisplayLostCode, kDisplayLostLine);
}

// The toolkit ends the process with exit() when its X connection breaks, also while the page closes
// after the event loop. Any other exit() is a library giving up (the page engine refusing its sandbox,
// for one): its status is not ours to see, so the lamps are handed back and the exit goes on with it.
void on_exit_call() {
    const auto quit_or_display_lost = [] {
        return ending.closing.load() || platform::linux_x11::xcb_connection_broken(ending.display);
    };
    switch (app::exit_step(ending_here, quit_or_display_lost, ending.begun)) {
    case app::ExitStep::go_on: return;
    case app::ExitStep::display_lost: end_without_display();
    case app::ExitStep::hand_back:
        ending_here = true;
        hand_back_and_say(kLibraryExitLine);
        return;
    case app::ExitStep::wait: wait_for_the_end();
    }
}

// Lets the page engine finish closing (it writes the page's storage in tasks of this thread's event
// loop), asleep between its tasks.
void let_the_page_close() {
    QEventLoop closing;
    QTimer::singleShot(kPageCloseMs, Qt::PreciseTimer, &closing, &QEventLoop::quit);
    closing.exec();
}

void start_worker(const char* name, std::function<void()> body) {
    if (!platform::start_detached_thread(kWorkerStack, std::move(body), name)) {
        fatal(std::string("unable to create the ") + name + " thread");
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::linux_signals::ignore_broken_pipes();
    // Caught before anything else: a quit signal during start-up waits in the pipe for the event loop,
    // which then ends the program through its quit path.
    const int signals_fd = platform::linux_signals::watch_quit_signals();
    platform::prepare_display_threads();
    // Before any thread makes an X connection of its own.
    platform::linux_x11::install_error_handlers(end_without_display);
    // Every change to the environment comes before the first thread: another thread's getenv may
    // read the array a change frees or shifts.
    const std::string startup_id = app::take_startup_id();
    // One program per data folder: a second start asks the first to show its window, for this launch,
    // and ends before it touches the settings or the log.
    auto claim = platform::linux_instance::claim_data_folder(logging::data_dir(), kEndingWait, signals_fd, startup_id);
    // A start that ends here ends its launch too, whether or not the running program could be reached;
    // one that was, has shown its window by now.
    if ((claim.quit || claim.other_runs) && !startup_id.empty()) platform::linux_x11::end_startup_notification(startup_id);
    // Told to quit while it waited for an ending program: nothing is started.
    if (claim.quit) return 0;
    if (claim.other_runs && !claim.shown) std::fprintf(stderr, "tavrin: uz bezi (pid %ld), okno nejde ukazat\n", claim.other_pid);
    if (claim.other_runs) return claim.shown ? 0 : 1;
    held_folder.hold(claim);
    logging::set_folder_guard([](const std::string& folder) { return held_folder.held(folder); });
    auto settings = app::load_startup_settings();
    const bool no_sandbox = platform::linux_page::disable_sandbox_for_root();
    app::prepare_page_environment();
    const bool wayland = platform::linux_session::wayland_session();
    if (no_sandbox) logging::log_line(kNoSandboxLine);
    auto shared = std::make_shared<engine::Shared>(platform::steady_clock(), std::move(settings));
    auto music = std::make_shared<music::MusicState>();
    const auto lamps = platform::linux_hid::hidraw_lamp_array_provider();
    auto lighting = std::make_shared<app::LightingEnd>([lamps] { lamps->release_all(); });
    ending.shared = shared;
    ending.lighting = lighting;
    // In place before any other thread runs, which could call exit(). Registered again once the
    // toolkit is up (below): exit handlers run last-registered first, and the later hook runs before
    // the toolkit's own teardown.
    std::atexit(on_exit_call);

    start_worker("wheel", [shared] { inputs::wheel_thread(shared, platform::linux_hid::hidapi_library()); });
    start_worker("music", [shared, music] { music::music_thread(shared, music, platform::pulse_audio_system()); });
    start_worker("render", [shared, music, lighting, lamps] {
        // The desktop connection belongs to this thread alone.
        lighting->run_render_thread(shared, music,
                                    render::RenderPlatform{lamps, platform::linux_session::session_desktop(),
                                                           std::make_shared<platform::linux_files::InotifyFolderWatch>()});
    });

    qt_default_handler = qInstallMessageHandler(on_qt_message);
    const context::Context ctx = context::build_context();
    context::register_app_scheme();
    app::prepare_page_rendering();
    // The program reads no arguments of its own and gives Qt none either.
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication application(qt_argc, argv);
    // The one end of the launcher's notification, on the program's own X connection.
    if (!startup_id.empty()) {
        app::at_first_showing([startup_id] { platform::linux_x11::end_startup_notification(startup_id); });
    }
    QApplication::setApplicationName(QString::fromUtf8(ctx.product_name.data(), static_cast<qsizetype>(ctx.product_name.size())));
    QApplication::setApplicationVersion(QString::fromUtf8(ctx.version.data(), static_cast<qsizetype>(ctx.version.size())));
    QApplication::setDesktopFileName(QStringLiteral("tavrin"));
    QApplication::setQuitOnLastWindowClosed(false);
    const QIcon icon = context::app_icon();
    QApplication::setWindowIcon(icon);
    if (ctx.window.dark) app::apply_dark_theme();
    app::load_czech_qt_translations();

    app::CommandContext commands{shared, std::make_shared<platform::linux_x11::X11Apps>()};
    app::MainWindow window(ctx.window, shared, [&commands](QWebEnginePage& page) {
        if (!app::install_bridge(&page, new app::Bridge(commands, &page))) fatal("Qt: the web channel script is missing");
    });
    auto quit = [&shared] {
        if (app::quit_program(*shared)) QApplication::exit(0);
    };
    window.quit_on_close_without_tray(quit);

    // Qt has connected and installed its own X handlers by now; the page engine, started with the
    // first opening, leaves them in place.
    if (auto* x11 = application.nativeInterface<QNativeInterface::QX11Application>()) ending.display = x11->connection();
    platform::linux_x11::install_error_handlers(end_without_display);
    std::atexit(on_exit_call);

    // The setup step, once the event loop runs and the hidden window exists.
    platform::linux_x11::Xi2InputEvents input_events;
    // Wayland gives no program the desktop's presses, X11 windows' aside: the lighting devices' own.
    std::shared_ptr<platform::linux_hid::HidDeviceInput> device_input;
    std::unique_ptr<QSocketNotifier> input_notifier;
    std::unique_ptr<app::Tray> tray;
    std::unique_ptr<QSocketNotifier> signal_notifier;
    std::unique_ptr<QSocketNotifier> instance_notifier;
    const auto answer_show_requests = [&] {
        if (claim.listen_fd < 0) return;
        instance_notifier = std::make_unique<QSocketNotifier>(claim.listen_fd, QSocketNotifier::Read);
        QObject::connect(instance_notifier.get(), &QSocketNotifier::activated, [&, signals_fd] {
            // A quit signal that came first is taken first. Once the quit is taken, a start waits
            // for this program's end instead.
            if (signals_fd >= 0 && platform::linux_signals::take_quit_signals(signals_fd)) quit();
            if (shared->quit.load()) {
                instance_notifier->setEnabled(false);
                return;
            }
            platform::linux_instance::take_show_requests(claim.listen_fd, [&window](const std::string& launch_id) {
                // Before the window shows: the window manager weighs the launch as it maps the window,
                // and the start that asked ends its launch only after the answer.
                if (!launch_id.empty())
                    platform::linux_x11::give_window_startup_id(static_cast<unsigned long>(window.winId()), launch_id);
                app::show_main_window(&window);
            });
        });
    };
    // Another copy took the folder: the lamps, the log and the settings file are its own now. This one
    // ends without handing the lamps back or writing a word there.
    const auto leave_to_the_other = [&] {
        shared->folder_taken = true;
        logging::abandon_log();
        if (!shared->quit.exchange(true)) QApplication::exit(0);
    };
    // Not at once: a folder being removed must get no new files before its removal is through.
    QTimer renewal;
    renewal.setSingleShot(true);
    renewal.setInterval(kRenewalDelayMs);
    // The data folder or its lock file went, or its name leads elsewhere now (a settings reset by hand,
    // the folder moved away, a link put in its place): what comes to its path is claimed, as a start
    // claims it, so that a later start finds this program. While nothing is there the program waits:
    // the folder is made only once it has stayed away a while. A start that took the folder meanwhile
    // keeps it: this program asks it to show its window and ends, as a second start does.
    const auto claim_anew = [&] {
        if (shared->quit.load()) return;
        if (!platform::linux_instance::claim_lost(claim)) {
            logging::write_held_lines();
            return;
        }
        if (!logging::data_dir_present()) {
            renewal.start();
            return;
        }
        instance_notifier.reset();
        if (platform::linux_instance::follow_moved_claim(claim)) {
            answer_show_requests();
            logging::write_held_lines();
            return;
        }
        auto renewed = platform::linux_instance::claim_data_folder(logging::data_dir(), kEndingWait, signals_fd);
        if (renewed.lock_fd < 0 && !renewed.other_runs) {
            // No lock to be had: the program goes on as it is, writing into the folder as a start
            // without a lock does. A quit signal ends it through its notifier.
            held_folder.hold(renewed);
            answer_show_requests();
            logging::write_held_lines();
            return;
        }
        platform::linux_instance::close_lost_claim(claim);
        claim = std::move(renewed);
        if (claim.other_runs) {
            leave_to_the_other();
            return;
        }
        held_folder.hold(claim);
        answer_show_requests();
        logging::write_held_lines();
    };
    QObject::connect(&renewal, &QTimer::timeout, claim_anew);
    // Lines held while the folder was away go out once it is back.
    const auto keep_the_folder = [&] {
        if (renewal.isActive()) return;
        if (platform::linux_instance::claim_lost(claim)) renewal.start();
        else logging::write_held_lines();
    };
    platform::linux_files::InotifyFolderWatch folder_watch;
    QTimer folder_check;
    QTimer::singleShot(0, &application, [&] {
        answer_show_requests();
        if (claim.lock_fd >= 0) {
            const bool watched = folder_watch.watch(logging::data_dir(), [&application, &keep_the_folder] {
                QMetaObject::invokeMethod(&application, keep_the_folder, Qt::QueuedConnection);
            });
            // Without its events the folder is looked at now and then.
            if (!watched) {
                QObject::connect(&folder_check, &QTimer::timeout, keep_the_folder);
                folder_check.start(kFolderCheckMs);
            }
            keep_the_folder();  // it may have gone before it was watched
        }
        if (signals_fd >= 0) {
            signal_notifier = std::make_unique<QSocketNotifier>(signals_fd, QSocketNotifier::Read);
            QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, [&, signals_fd] {
                if (platform::linux_signals::take_quit_signals(signals_fd)) quit();
            });
        }
        if (wayland) device_input = platform::linux_hid::hidraw_device_input();
        app::install_input_hooks(input_events, device_input.get());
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
        if (!tray->start_updater()) fatal("setting up the application failed: unable to create thread");
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            // Many sessions have no tray, or get one a moment after login: the icon shows when one
            // appears, and until then the window is the way in.
            logging::log_line_and_tell(kNoTrayLine);
            app::show_main_window(&window);
        }
    });

    const int code = QApplication::exec();
    ending.code = code;
    ending.closing = true;
    // The page's storage is in the folder that another copy took.
    if (shared->folder_taken.load()) end_process(code, {});
    // A start from now on waits for this process to end; the folder stays held until then.
    instance_notifier.reset();
    platform::linux_instance::stop_taking_requests(claim);
    // The page engine writes the page's storage when the page and then its profile close.
    window.close_page();
    let_the_page_close();
    // The render thread hands the lighting devices back to their own effects after its last frame.
    end_process(code, {});
}
