// The settings window "main": hidden at start, closing only hides it. Its page, and with it the page
// engine, is made when the window first shows and given back once the window has stayed hidden for
// kPageReleaseAfter; the page keeps what it must keep (the chosen tab) in its own storage. A change
// the page has not sent yet is sent as the window hides, before the hidden page sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QPointer>
#include <QWidget>

#include "context/context.h"
#include "engine/shared.h"
#include "main/page_lifetime.h"

class QTimer;
class QWebEngineView;
class QWebEngineProfile;
class QWebEnginePage;

namespace tavrin::app {

// How long the end of the program waits for the page to hand over a change it holds.
inline constexpr std::chrono::milliseconds kPendingChangeWait{1000};

class MainWindow final : public QWidget {
public:
    // prepare_page runs for every page the window makes, before the page loads.
    MainWindow(const context::WindowConfig& config, std::shared_ptr<engine::Shared> shared,
               std::function<void(QWebEnginePage&)> prepare_page);
    ~MainWindow() override;

    // The page, or null while there is none (before the first showing, after a release).
    QWebEnginePage* page() const;
    // Every way of showing the window comes here: a window that has no page makes it first.
    void setVisible(bool visible) override;
    // While no system tray exists, closing the window calls quit instead of hiding it: the window is
    // then the only way into the program.
    void quit_on_close_without_tray(std::function<void()> quit);
    // Saves a change the page has not sent yet, then closes the page and its profile, so the page
    // engine writes its storage (the page's local storage). At the end of the program it comes after
    // the event loop.
    void close_page();

protected:
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void make_page();
    // Closes the page and its profile as they are.
    void drop_page();
    // Its first showing: the wanted size where the screen has room for it with the window manager's
    // frame, centred.
    void place_for_first_showing();
    // Asks the page to send a change it still holds; once it has, it may sleep and later go.
    void ask_for_pending_change(std::uint64_t hiding);
    // Saves a change the page still holds through the page's own command bridge, waiting a little
    // for the page's answer.
    void save_pending_change();
    // Gives the page back once it is due, else waits on for the rest of the time.
    void release_when_due();
    // A hidden page is frozen: no timers, scripts or drawing, its state and tab kept as they are.
    // Showing the view wakes it by itself.
    void freeze_if_hidden();
    // Draws the hidden view's pending frame off screen; see eventFilter.
    void take_frame();

    const context::WindowConfig config_;
    std::shared_ptr<engine::Shared> shared_;
    std::function<void(QWebEnginePage&)> prepare_page_;
    PageLifetime lifetime_;
    QTimer* release_timer_ = nullptr;
    QWebEngineProfile* profile_ = nullptr;
    QWebEngineView* view_ = nullptr;
    std::function<void()> quit_without_tray_;
    QPointer<QWidget> watched_surface_;
    bool taking_frame_ = false;
    bool placed_ = false;
};

// What the page engine finds in the environment. Before any other thread runs: a change to the
// environment can free what another thread's getenv is reading.
void prepare_page_environment();

// The launcher's startup notification id (DESKTOP_STARTUP_ID, empty without one), taken out of the
// environment before any other thread runs: the toolkit would take it out itself as it connects to the
// display, under the threads' getenv. Taken out here, the id never reaches the toolkit, which then
// sends no end of the notification of its own.
std::string take_startup_id();

// Right after the application exists, before any window: then runs once, as the first of the program's
// top-level windows shows (the tray icon's window included), the moment the toolkit ends a launcher's
// notification for an id it found itself.
void at_first_showing(std::function<void()> then);

// Before the application exists, after the program's own Qt message handler: how the page is drawn,
// for the whole process.
void prepare_page_rendering();

// Restores the window if minimised, shows it and gives it the keyboard focus; nothing without a window.
void show_main_window(QWidget* window);

// The dark palette every widget and menu of the program uses.
void apply_dark_theme();

// The toolkit's own dialogs (the page's colour picker, message boxes) speak Czech like the page.
// After the application exists.
void load_czech_qt_translations();

}  // namespace tavrin::app
