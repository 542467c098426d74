// The settings window "main": hidden at start, closing only hides it.
#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "context/context.h"
#include "engine/shared.h"

class QWebEngineView;
class QWebEngineProfile;
class QWebEnginePage;

namespace tavrin::app {

class MainWindow final : public QWidget {
public:
    MainWindow(const context::WindowConfig& config, std::shared_ptr<engine::Shared> shared);
    ~MainWindow() override;

    QWebEnginePage* page() const;
    // Starts loading the page; the page lives as long as the program.
    void load();
    // While no system tray exists, closing the window calls quit instead of hiding it: the window is
    // then the only way into the program.
    void quit_on_close_without_tray(std::function<void()> quit);
    // Closes the page, then its profile, so the page engine writes its storage (the page's local
    // storage) before the process ends. After the event loop only.
    void close_page();

protected:
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A hidden page is frozen: no timers, scripts or drawing, its state and tab kept as they are.
    // Showing the view wakes it by itself.
    void freeze_if_hidden();
    // Draws the hidden view's pending frame off screen; see eventFilter.
    void take_frame();

    const context::WindowConfig config_;
    std::shared_ptr<engine::Shared> shared_;
    QWebEngineProfile* profile_;
    QWebEngineView* view_;
    std::function<void()> quit_without_tray_;
    QPointer<QWidget> watched_surface_;
    bool taking_frame_ = false;
};

// Before the application exists: the page engine's settings for the whole process.
void prepare_page_rendering();

// Restores the window if minimised, shows it and gives it the keyboard focus; nothing without a window.
void show_main_window(QWidget* window);

// The dark palette every widget and menu of the program uses.
void apply_dark_theme();

// The toolkit's own dialogs (the page's colour picker, message boxes) speak Czech like the page.
// After the application exists.
void load_czech_qt_translations();

}  // namespace tavrin::app
