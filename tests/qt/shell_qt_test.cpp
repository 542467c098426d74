// The Qt layer of the shell on the offscreen platform: the tray menu, its handlers and the window.
#include <map>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWebEnginePage>
#include <QWindow>

#include <gtest/gtest.h>

#include "support/temp_appdata.h"
#include "context/context.h"
#include "context/web_qt.h"
#include "support/fake_clock.h"
#include "main/bridge_qt.h"
#include "main/tray_qt.h"
#include "main/window_qt.h"

namespace tavrin::app {
namespace {

class ShellQt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
        context::register_app_scheme();
        prepare_page_rendering();
        static int argc = 1;
        static char name[] = "shell_qt_test";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);
    }
    // The page engine's threads must stop before the process exits, or they may still be tearing
    // down a compositor while the exit runs.
    static void TearDownTestSuite() {
        delete application_;
        application_ = nullptr;
    }

    void SetUp() override {
        engine::BRIGHTNESS = 100;
        clock_ = std::make_shared<testing::FakeClock>();
        shared_ = std::make_shared<engine::Shared>(clock_, settings::default_settings());
    }

    static std::vector<std::pair<QString, QString>> entries(const QMenu& menu) {
        std::vector<std::pair<QString, QString>> out;
        for (QAction* action : menu.actions()) {
            out.emplace_back(action->property("tavrin-id").toString(),
                             action->isSeparator() ? QStringLiteral("---") : action->text());
        }
        return out;
    }

    static std::vector<bool> checks(Tray& tray) {
        std::vector<bool> out;
        for (QAction* action : tray.menu().actions()[1]->menu()->actions()) out.push_back(action->isChecked());
        return out;
    }

    static inline QApplication* application_ = nullptr;
    testing::TempAppData appdata_;
    std::shared_ptr<testing::FakeClock> clock_;
    std::shared_ptr<engine::Shared> shared_;
};

TEST_F(ShellQt, MenuHoldsTheEntriesInOrderWithTheBrightnessSubmenu) {
    engine::BRIGHTNESS = 75;
    Tray tray(shared_, QIcon(), [] {});
    using Entries = std::vector<std::pair<QString, QString>>;
    EXPECT_EQ(entries(tray.menu()), (Entries{{"open", "Otevřít tavrin"},
                                            {"", "Jas"},
                                            {"preview", "Náhled efektu nečinnosti (30 s)"},
                                            {"pause", "Pozastavit"},
                                            {"", "---"},
                                            {"quit", "Ukončit"}}));
    QMenu* jas = tray.menu().actions()[1]->menu();
    ASSERT_NE(jas, nullptr);
    EXPECT_EQ(entries(*jas), (Entries{{"jas-100", "100 %"}, {"jas-75", "75 %"}, {"jas-50", "50 %"}, {"jas-25", "25 %"}}));
    for (QAction* action : jas->actions()) EXPECT_TRUE(action->isCheckable());
    EXPECT_EQ(checks(tray), (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(tray.icon().toolTip(), "tavrin");
}

TEST_F(ShellQt, NoPresetIsCheckedForOtherBrightness) {
    engine::BRIGHTNESS = 60;
    Tray tray(shared_, QIcon(), [] {});
    EXPECT_EQ(checks(tray), (std::vector<bool>{false, false, false, false}));
}

TEST_F(ShellQt, ChoosingAPresetLeavesExactlyThatItemChecked) {
    Tray tray(shared_, QIcon(), [] {});
    QAction* fifty = tray.menu().actions()[1]->menu()->actions()[2];
    for (int round = 0; round < 2; ++round) {  // also when it was checked before the click
        SCOPED_TRACE(round);
        fifty->trigger();
        EXPECT_EQ(engine::BRIGHTNESS.load(), 50u);
        EXPECT_EQ(checks(tray), (std::vector<bool>{false, false, true, false}));
    }
}

TEST_F(ShellQt, PauseRelabelsAndOpenShowsTheWindow) {
    int shown = 0;
    Tray tray(shared_, QIcon(), [&] { ++shown; });
    QAction* pause = tray.menu().actions()[3];
    pause->trigger();
    EXPECT_TRUE(shared_->paused);
    EXPECT_EQ(pause->text(), "Pokračovat");
    pause->trigger();
    EXPECT_FALSE(shared_->paused);
    EXPECT_EQ(pause->text(), "Pozastavit");

    tray.menu().actions()[0]->trigger();
    EXPECT_EQ(shown, 1);
    // A left click shows the window; a right click or a double click only concern the menu.
    tray.on_icon(QSystemTrayIcon::Context);
    tray.on_icon(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(shown, 1);
    tray.on_icon(QSystemTrayIcon::Trigger);
    EXPECT_EQ(shown, 2);
    tray.menu().hide();
}

TEST_F(ShellQt, UpdatesSetTheTooltipAndTheChecks) {
    Tray tray(shared_, QIcon(), [] {});
    tray.apply({std::string("tavrin: Ovladam podsviceni | Výchozí | jas 25 %"), std::array{false, false, false, true}});
    EXPECT_EQ(tray.icon().toolTip(), "tavrin: Ovladam podsviceni | Výchozí | jas 25 %");
    EXPECT_EQ(checks(tray), (std::vector<bool>{false, false, false, true}));
    tray.apply({std::nullopt, std::array{false, false, false, false}});
    EXPECT_EQ(tray.icon().toolTip(), "tavrin: Ovladam podsviceni | Výchozí | jas 25 %");
    EXPECT_EQ(checks(tray), (std::vector<bool>{false, false, false, false}));
}

TEST_F(ShellQt, QuitSetsTheFlagAndEndsTheEventLoopWithZero) {
    Tray tray(shared_, QIcon(), [] {});
    QTimer::singleShot(0, [&] { tray.menu().actions()[5]->trigger(); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(shared_->quit);
    EXPECT_EQ(appdata_.log_messages(), std::vector<std::string>{"konec"});
}

TEST_F(ShellQt, WindowStartsHiddenAndClosingHidesItAndEndsTheHold) {
    MainWindow window(context::build_context().window, shared_, {});
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.size(), QSize(1180, 800));
    EXPECT_EQ(window.minimumSize(), QSize(900, 620));
    EXPECT_EQ(window.windowTitle(), "tavrin");

    engine::set_profile_hold(*shared_, 0);  // a manual hold
    const auto counter = shared_->change_counter.load();
    show_main_window(&window);
    EXPECT_TRUE(window.isVisible());
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(engine::check_profile_hold(*shared_));
    EXPECT_GT(shared_->change_counter.load(), counter);

    window.showMinimized();
    show_main_window(&window);
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
}

// The launcher's startup notification ends as the first top-level window shows, and only once: a
// window inside another is not the program showing itself.
TEST_F(ShellQt, TheFirstTopLevelWindowToShowRunsTheStartupEndOnce) {
    int runs = 0;
    at_first_showing([&runs] { ++runs; });
    QWindow top;
    QWindow inner(&top);
    top.create();
    inner.show();
    EXPECT_EQ(runs, 0);
    QWidget widget;
    widget.show();
    EXPECT_EQ(runs, 1);
    top.show();
    widget.hide();
    widget.show();
    EXPECT_EQ(runs, 1);
}

// Shows the window and waits until the page it shows has loaded; null when it does not load.
QWebEnginePage* show_loaded(MainWindow& window) {
    show_main_window(&window);
    QWebEnginePage* page = window.page();
    if (!page) return nullptr;
    QEventLoop loading;
    bool loaded = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, &loading, [&] {
        loaded = true;
        loading.quit();
    });
    QTimer::singleShot(60000, &loading, &QEventLoop::quit);  // only keeps a page that never loads from hanging
    loading.exec();
    return loaded ? page : nullptr;
}

QVariant run_script(QWebEnginePage* page, const QString& script) {
    QEventLoop answered;
    QVariant result;
    page->runJavaScript(script, [&](const QVariant& v) {
        result = v;
        answered.quit();
    });
    QTimer::singleShot(30000, &answered, &QEventLoop::quit);
    answered.exec();
    return result;
}

void run_events_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Waits up to 30 s for a page expression to be true.
bool page_becomes(QWebEnginePage* page, const QString& expression) {
    for (int i = 0; i < 300; ++i) {
        if (run_script(page, expression).toBool()) return true;
        run_events_for(100);
    }
    return false;
}

// Waits (30 s at most) until the hidden window's page has handed over what it held and sleeps.
bool becomes_frozen(QWebEnginePage* page) {
    if (page->lifecycleState() != QWebEnginePage::LifecycleState::Frozen) {
        QEventLoop frozen;
        QObject::connect(page, &QWebEnginePage::lifecycleStateChanged, &frozen, [&](QWebEnginePage::LifecycleState state) {
            if (state == QWebEnginePage::LifecycleState::Frozen) frozen.quit();
        });
        QTimer::singleShot(30000, &frozen, &QEventLoop::quit);
        frozen.exec();
    }
    return page->lifecycleState() == QWebEnginePage::LifecycleState::Frozen;
}

// The page's wait before it sends a change, stretched to ten minutes, so that a change stays pending.
const QString kHoldSaves = QStringLiteral(
    "{ const set = window.setTimeout; window.setTimeout = (f, ms, ...rest) => set(f, ms === 250 ? 600000 : ms, ...rest); }");

// The page engine's processes for pages (renderers). The engine's zygotes are this process's children
// and live as long as it; they fork the renderers, which are thus its grandchildren.
int renderer_processes() {
    std::map<long, long> parent;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const long pid = entry.toLong(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!number || !stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        parent[pid] = text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLong();
    }
    int count = 0;
    for (const auto& [pid, ppid] : parent) {
        if (parent.count(ppid) && parent[ppid] == QCoreApplication::applicationPid()) ++count;
    }
    return count;
}

TEST_F(ShellQt, ThePageIsMadeWhenTheWindowFirstShows) {
    std::vector<QWebEnginePage*> prepared;
    MainWindow window(context::build_context().window, shared_, [&](QWebEnginePage& page) { prepared.push_back(&page); });
    EXPECT_EQ(window.page(), nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.page(), nullptr);

    QWebEnginePage* page = show_loaded(window);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(prepared, std::vector<QWebEnginePage*>{page});  // prepared before it loaded
    EXPECT_EQ(page->url(), context::app_url(context::build_context().window.page));
    window.close();
    show_main_window(&window);
    EXPECT_EQ(window.page(), page);
    EXPECT_EQ(prepared.size(), 1u);
}

TEST_F(ShellQt, AHiddenPageIsFrozenAndAwakeWhileShown) {
    using State = QWebEnginePage::LifecycleState;
    MainWindow window(context::build_context().window, shared_, {});
    QWebEnginePage* page = show_loaded(window);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->lifecycleState(), State::Active);
    window.close();
    EXPECT_TRUE(becomes_frozen(page));
    show_main_window(&window);
    EXPECT_EQ(page->lifecycleState(), State::Active);
    EXPECT_EQ(window.page(), page);  // kept, not reloaded
}

TEST_F(ShellQt, TenMinutesHiddenGiveThePageBackAndTheNextShowingBringsTheChosenTab) {
    CommandContext commands{shared_, nullptr};
    MainWindow window(context::build_context().window, shared_,
                      [&](QWebEnginePage& page) { install_bridge(&page, new Bridge(commands, &page)); });
    QWebEnginePage* page = show_loaded(window);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page_becomes(page, QStringLiteral("!!document.querySelector('#tabs .on')")));
    run_script(page, QStringLiteral("document.querySelector('#tabs [data-tab=\"music\"]').click()"));
    EXPECT_GE(renderer_processes(), 1);

    // The release timer runs on the real clock; the fake clock says how long the window was hidden.
    auto* timer = window.findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(timer, nullptr);
    auto fire = [timer] {
        ASSERT_TRUE(timer->isActive());
        QEventLoop fired;
        QObject::connect(timer, &QTimer::timeout, &fired, &QEventLoop::quit, Qt::QueuedConnection);
        timer->start(0);
        fired.exec();
    };
    window.close();
    ASSERT_TRUE(becomes_frozen(page));
    clock_->advance(std::chrono::minutes(10) - std::chrono::seconds(1));
    fire();
    EXPECT_EQ(window.page(), page);
    // Shown in between, the ten minutes start again at the next hiding.
    show_main_window(&window);
    EXPECT_FALSE(timer->isActive());
    window.close();
    ASSERT_TRUE(becomes_frozen(page));
    clock_->advance(std::chrono::seconds(1));
    fire();
    EXPECT_EQ(window.page(), page);
    clock_->advance(std::chrono::minutes(10));
    fire();
    EXPECT_EQ(window.page(), nullptr);
    EXPECT_FALSE(timer->isActive());
    for (int i = 0; i < 300 && renderer_processes() > 0; ++i) run_events_for(100);
    EXPECT_EQ(renderer_processes(), 0);

    page = show_loaded(window);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page_becomes(page, QStringLiteral("document.querySelector('#tabs .on')?.dataset.tab === 'music'")));
}

TEST_F(ShellQt, AChangeThePageHasNotSentYetIsSavedAsTheWindowHidesAndAsThePageCloses) {
    CommandContext commands{shared_, nullptr};
    MainWindow window(context::build_context().window, shared_,
                      [&](QWebEnginePage& page) { install_bridge(&page, new Bridge(commands, &page)); });
    QWebEnginePage* page = show_loaded(window);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page_becomes(page, QStringLiteral("!!document.querySelector('#tabs .on')")));
    const auto name = [&] {
        std::lock_guard lock(shared_->settings_mutex);
        return shared_->settings.profiles.at(0).name;
    };
    const auto becomes = [&](const std::string& expected) {
        for (int i = 0; i < 300 && name() != expected; ++i) run_events_for(100);
        return name() == expected;
    };

    run_script(page, kHoldSaves + QStringLiteral("settings.profiles[0].name = 'Skryto'; save(); true"));
    window.close();
    EXPECT_TRUE(becomes_frozen(page));
    EXPECT_TRUE(becomes("Skryto"));  // sent before the page slept, handled while it sleeps

    show_main_window(&window);
    run_script(page, QStringLiteral("settings.profiles[0].name = 'Konec'; save(); true"));
    window.close_page();
    EXPECT_EQ(window.page(), nullptr);
    EXPECT_EQ(name(), "Konec");
}

// How often the page engine's compositor thread of this process has run; -1 while it has none.
long long compositor_runs() {
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "VizCompositorTh") continue;
        QFile schedstat(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (!schedstat.open(QIODevice::ReadOnly)) return -1;
        return schedstat.readAll().split(' ').value(2).trimmed().toLongLong();  // time slices run
    }
    return -1;
}

// Compositing wakes the thread 60 times a second; idle, it wakes now and then.
long long compositor_runs_in_a_second() {
    const long long before = compositor_runs();
    run_events_for(1000);
    return compositor_runs() - before;
}

QStringList painter_warnings;
void note_painter_warning(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (message.startsWith(QStringLiteral("QPainter"))) painter_warnings << message;
}

TEST_F(ShellQt, TheEngineStopsCompositingAPageOnceItsWindowHidesAndNothingFailsToPaint) {
    painter_warnings.clear();
    const QtMessageHandler before = qInstallMessageHandler(note_painter_warning);
    MainWindow window(context::build_context().window, shared_, {});
    ASSERT_NE(show_loaded(window), nullptr);
    window.close();
    run_events_for(1500);  // the frames of the load settle
    ASSERT_GE(compositor_runs(), 0);
    EXPECT_LT(compositor_runs_in_a_second(), 10);
    qInstallMessageHandler(before);
    EXPECT_TRUE(painter_warnings.isEmpty()) << painter_warnings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(ShellQt, BridgeAnswersOnlyThePageOfItsOwnOrigin) {
    CommandContext commands{shared_, nullptr};
    context::AppPage page;
    Bridge bridge(commands, &page);
    // A page that is not the program's own (nothing loaded yet) runs no command.
    EXPECT_EQ(bridge.invoke("set_brightness", R"({"b":40})"), R"({"error":"invoke: refused for this origin","ok":false})");
    EXPECT_EQ(engine::BRIGHTNESS.load(), 100u);
}

// Answers the next message box that opens with the button of the given text, noting what it showed.
class BoxAnswerer : public QObject {
public:
    explicit BoxAnswerer(QString button) : button_(std::move(button)) { qApp->installEventFilter(this); }
    ~BoxAnswerer() override { qApp->removeEventFilter(this); }

    QString title, text;
    QStringList buttons;
    Qt::TextFormat format = Qt::AutoText;
    int lightness = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (!box || event->type() != QEvent::Show || !buttons.isEmpty()) return false;
        title = box->windowTitle();
        text = box->text();
        format = box->textFormat();
        for (QAbstractButton* b : box->buttons()) buttons << b->text();
        lightness = box->palette().color(QPalette::Window).lightness();
        QTimer::singleShot(0, box, [box, this] {
            for (QAbstractButton* b : box->buttons())
                if (b->text() == button_) return b->click();
            box->reject();  // a box without that button must not hang the test
        });
        return false;
    }

private:
    QString button_;
};

TEST_F(ShellQt, PageConfirmationsAskInTheProgramsOwnDarkBox) {
    apply_dark_theme();
    MainWindow window(context::build_context().window, shared_, {});
    ASSERT_NE(show_loaded(window), nullptr);

    const QString question = QStringLiteral("Smazat profil „<b>Cs2</b> & co“?");
    const std::pair<const char*, bool> cases[] = {{"OK", true}, {"Zrušit", false}};
    for (const auto& [button, accepted] : cases) {
        SCOPED_TRACE(button);
        BoxAnswerer answerer(QString::fromUtf8(button));
        QEventLoop answered;
        QVariant result;
        window.page()->runJavaScript(QStringLiteral("confirm('%1')").arg(question),
                                     [&](const QVariant& v) {
                                         result = v;
                                         answered.quit();
                                     });
        answered.exec();
        EXPECT_EQ(answerer.title, "tavrin");
        EXPECT_EQ(answerer.text, question);
        EXPECT_EQ(answerer.format, Qt::PlainText);  // a name with markup shows as typed
        EXPECT_EQ(answerer.buttons, (QStringList{"OK", "Zrušit"}));
        EXPECT_LT(answerer.lightness, 64);
        EXPECT_EQ(result, QVariant(accepted));
    }
}

TEST_F(ShellQt, TheToolkitsOwnDialogsSpeakCzech) {
    load_czech_qt_translations();
    // The dialog the page's colour fields open.
    QColorDialog dialog;
    dialog.setOption(QColorDialog::DontUseNativeDialog);
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Vybrat barvu"));
    QStringList texts;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
    for (const QPushButton* button : dialog.findChildren<QPushButton*>()) texts << button->text();
    for (const char* czech : {"Základní &barvy", "&Zvolit barvu obrazovky", "Zrušit"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(czech))) << czech << " in " << texts.join('|').toStdString();
}

TEST(ShellQtOrigin, OnlyTheProgramSchemeAndHostAreItsOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"tavrin://app/index.html", true},  {"tavrin://app/app.js?x=1", true},
        {"tavrin://other/index.html", false}, {"tavrin://app:8080/index.html", false},
        {"tavrin://user@app/index.html", false}, {"https://app/index.html", false},
        {"file:///index.html", false},       {"", false},
    };
    for (const auto& [url, own] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(context::is_app_origin(QUrl(QString::fromUtf8(url))), own);
    }
    EXPECT_EQ(context::app_url("index.html"), QUrl("tavrin://app/index.html"));
}

}  // namespace
}  // namespace tavrin::app
