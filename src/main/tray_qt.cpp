/*
 * Builds the tray icon and its menu, and carries out on the event-loop thread what the
 * toolkit-free tray logic decides. Each menu action stores its id in a property and passes it to
 * on_menu, which hands it to on_tray_menu_event and applies the returned action: the pause label,
 * the brightness checks, showing the window, quitting. A detached updater thread runs
 * run_tray_updater and passes each update to apply through a blocking queued call. As a result,
 * the menu and icon are only ever changed on the event-loop thread.
 */
#include "main/tray_qt.h"

#include <QApplication>
#include <QCursor>
#include <QMetaObject>

#include "platform/thread.h"

namespace tavrin::app {
namespace {

constexpr std::size_t kUpdaterStack = 256 * 1024;
const char* const kIdProperty = "tavrin-id";

}  // namespace

Tray::Tray(std::shared_ptr<engine::Shared> shared, const QIcon& icon, std::function<void()> show_window)
    : shared_(std::move(shared)), show_window_(std::move(show_window)) {
    // The id is copied into the triggered handler, so each action reports its own id no matter
    // what happens to items later.
    auto add = [this](QMenu& menu, const std::string& id, const QString& text) {
        QAction* action = menu.addAction(text);
        action->setProperty(kIdProperty, QString::fromStdString(id));
        connect(action, &QAction::triggered, this, [this, id] { on_menu(id); });
        return action;
    };
    // The checks come from BRIGHTNESS as it is now; the updater keeps them current afterwards.
    const auto items = brightness_menu_items(engine::BRIGHTNESS.load());
    // Also bounded by the four-slot array, so a longer item list cannot write past
    // brightness_items_.
    for (std::size_t i = 0; i < items.size() && i < brightness_items_.size(); ++i) {
        QAction* action = add(brightness_menu_, items[i].id, QString::fromStdString(items[i].text));
        action->setCheckable(items[i].checkable);
        action->setChecked(items[i].checked);
        brightness_items_[i] = action;
    }
    brightness_menu_.setTitle(QStringLiteral("Jas"));

    add(menu_, "open", QStringLiteral("Otevřít tavrin"));
    menu_.addMenu(&brightness_menu_);
    add(menu_, "preview", QStringLiteral("Náhled efektu nečinnosti (30 s)"));
    pause_ = add(menu_, "pause", QStringLiteral("Pozastavit"));
    menu_.addSeparator();
    add(menu_, "quit", QStringLiteral("Ukončit"));

    icon_.setObjectName(QStringLiteral("main"));
    icon_.setIcon(icon);
    icon_.setToolTip(QStringLiteral("tavrin"));
    icon_.setContextMenu(&menu_);
    connect(&icon_, &QSystemTrayIcon::activated, this, &Tray::on_icon);
    icon_.show();
}

void Tray::on_menu(const std::string& id) {
    const TrayAction action = on_tray_menu_event(*shared_, id);
    if (action.pause_label) pause_->setText(QString::fromStdString(*action.pause_label));
    if (action.brightness_checks) set_checks(*action.brightness_checks);
    if (action.show_window) show_window_();
    // Set only for the choice that took the quit, so a second quit click does not exit again.
    if (action.quit) QApplication::exit(0);
}

void Tray::on_icon(QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the left button released over the icon; the menu opens on it as on the right button.
    if (reason != QSystemTrayIcon::Trigger) return;
    show_window_();
    menu_.popup(QCursor::pos());
}

void Tray::apply(const TrayUpdater::Update& update) {
    if (update.tooltip) icon_.setToolTip(QString::fromStdString(*update.tooltip));
    if (update.brightness_checks) set_checks(*update.brightness_checks);
}

void Tray::set_checks(const std::array<bool, 4>& checks) {
    for (std::size_t i = 0; i < checks.size(); ++i) brightness_items_[i]->setChecked(checks[i]);
}

bool Tray::start_updater() {
    // The changes are carried out on the event-loop thread; the updater waits for each of them.
    return platform::start_detached_thread(kUpdaterStack, [shared = shared_, tray = this] {
        run_tray_updater(*shared, [tray](const TrayUpdater::Update& update) {
            // The updater thread blocks until apply has run on the event-loop thread, and update
            // is captured by value.
            QMetaObject::invokeMethod(tray, [tray, update] { tray->apply(update); }, Qt::BlockingQueuedConnection);
        });
    }, "tray-update");
}

}  // namespace tavrin::app
