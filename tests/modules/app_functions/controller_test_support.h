#pragma once
// A main window built from its form in a fresh working folder, with what the
// controller tests look for on it: bars, boxes, pages.

#include "app/main_window.h"
#include "fluent/info_bar.h"
#include "fluent/message_box.h"
#include "modules/app_functions/app_functions.h"
#include "modules/forms/main_form.h"
#include "modules/libs/ui/background_jobs.h"
#include "modules/libs/ui/dialogs.h"
#include "modules/workers/worker_process.h"
#include "modules/ui_manager/image_widgets/image_widget_picture_button.h"
#include "modules/ui_manager/image_widgets/image_widget_show_left.h"
#include "temp_workdir.h"
#include "time_scale.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

#include <memory>

namespace controller_test {

// Runs the event loop until `done` holds or `ms` have passed.
template <class Pred>
bool wait_until(Pred done, int ms = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Bars over the window that are still open, by title.
inline QList<InfoBar*> bars(QWidget& window, const QString& title = {})
{
    QList<InfoBar*> found;
    for (InfoBar* bar : window.findChildren<InfoBar*>()) {
        if (qobject_cast<ProgressInfoBar*>(bar))
            continue;
        if (bar->isVisible() && (title.isEmpty() || bar->title() == title))
            found << bar;
    }
    return found;
}

inline QList<MessageBoxInfo*> boxes(QWidget& window, const QString& title = {})
{
    QList<MessageBoxInfo*> found;
    for (MessageBoxInfo* box : window.findChildren<MessageBoxInfo*>())
        if (title.isEmpty() || box->titleLabel->text() == title)
            found << box;
    return found;
}

// Closes what the user would close; closed bars and boxes delete themselves.
inline void close_popups(QWidget& window)
{
    for (InfoBar* bar : window.findChildren<InfoBar*>())
        bar->close();
    for (MessageBoxInfo* box : window.findChildren<MessageBoxInfo*>())
        box->reject();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The paths of a grid's or strip's whole list.
template <class Table>
QStringList listed_paths(Table* table)
{
    QStringList paths;
    if (table)
        for (const QVariant& v : table->total_images)
            paths << v.toMap().value(QStringLiteral("path")).toString();
    return paths;
}

class ControllerTest : public WorkDirTest {
protected:
    void SetUp() override
    {
        // Worker processes are the scanning helper's roles, never this test
        // program started again.
        set_worker_program(QStringLiteral(ORIVENTA_SCAN_TEST_HELPER));
        window = std::make_unique<MainWindow>();
        window->resize(1280, 800);
        window->show();
    }
    void TearDown() override
    {
        window.reset();
        // Jobs the application owns (folder counts, copies) outlive the
        // window, and open the library's database in the work folder, which
        // goes next.
        EXPECT_TRUE(wait_until([] { return BackgroundJobs::instance().running() == 0; }, scaled_ms(60000)))
            << "a background job still runs";
        QCoreApplication::processEvents();
    }

    Ui_MainWindow& ui() { return *window->ui; }

    std::unique_ptr<MainWindow> window;
};

} // namespace controller_test
