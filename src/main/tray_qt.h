// The tray icon "main" with its menu, and the updater thread that keeps tooltip and checks current.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include "engine/shared.h"
#include "main/tray.h"

namespace tavrin::app {

class Tray final : public QObject {
public:
    // show_window opens the settings window (the "open" item and a left click).
    Tray(std::shared_ptr<engine::Shared> shared, const QIcon& icon, std::function<void()> show_window);

    // Runs on the event-loop thread.
    void on_menu(const std::string& id);
    void on_icon(QSystemTrayIcon::ActivationReason reason);
    void apply(const TrayUpdater::Update& update);

    // Starts the tray updater thread; false when the thread cannot be created.
    bool start_updater();

    QSystemTrayIcon& icon() { return icon_; }
    QMenu& menu() { return menu_; }

private:
    void set_checks(const std::array<bool, 4>& checks);

    std::shared_ptr<engine::Shared> shared_;
    std::function<void()> show_window_;
    QMenu menu_;
    QMenu brightness_menu_;
    QAction* pause_ = nullptr;
    std::array<QAction*, 4> brightness_items_{};
    QSystemTrayIcon icon_;
};

}  // namespace tavrin::app
