// The modal windows stand above the windows they block, on a real X server
// without a window manager, where the window mapped or raised last is on top:
// a window shown after its modal window, a blocked window the program raises,
// two modal windows over one window, a window-modal box that blocks its own
// window alone, and a box that a modal window opened.

#include "modules/libs/ui/modal_stacking.h"

#include "private_x_server.h"
#include "time_scale.h"

#include <QDialog>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<QWidget> plain_window(const QString& title, QRect place)
{
    auto w = std::make_unique<QWidget>();
    w->setWindowTitle(title);
    w->setWindowFlags(Qt::FramelessWindowHint);
    w->setGeometry(place);
    return w;
}

// A modal window as the program makes them: frameless, a window of its own.
std::unique_ptr<QDialog> modal_window(const QString& title, Qt::WindowModality modality, QWidget* parent = nullptr)
{
    auto d = std::make_unique<QDialog>(parent);
    d->setWindowTitle(title);
    d->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    d->setGeometry(500, 300, 300, 200);
    d->setWindowModality(modality);
    return d;
}

using Named = std::vector<std::pair<const char*, QWidget*>>;

// "a, b, c", bottom first: the windows of `named` in the server's stacking.
QString order_of(const Named& named)
{
    QStringList order;
    for (const quint32 id : stacking_bottom_first())
        for (const auto& [name, widget] : named)
            if (widget->isVisible() && quint32(widget->winId()) == id)
                order << QString::fromLatin1(name);
    return order.join(QStringLiteral(", "));
}

} // namespace

TEST(ModalStacking, AModalWindowStandsAboveTheWindowsItBlocks)
{
    if (!on_x_server()) {
        const XRun run = run_on_private_x(QStringLiteral("ModalStacking.AModalWindowStandsAboveTheWindowsItBlocks"));
        if (!run.skipped.isEmpty())
            GTEST_SKIP() << run.skipped.toStdString();
        EXPECT_TRUE(run.passed()) << run.output.toStdString();
        return;
    }
    modal_stacking::install();

    struct Row {
        const char* situation;
        // Shows the windows; the names of the windows to look at.
        std::function<Named()> act;
        QString order;  // bottom first
    };
    std::unique_ptr<QWidget> main;
    std::unique_ptr<QWidget> later;
    std::unique_ptr<QDialog> modal;
    std::unique_ptr<QDialog> second;
    const auto settle = [] {
        // Every request of the toolkit has reached the server.
        QTest::qWait(scaled_ms(200));
        QCoreApplication::processEvents();
        QTest::qWait(scaled_ms(100));
    };
    const Row rows[] = {
        {"a window shown after the modal window that blocks it",
         [&]() -> Named {
             main = plain_window(QStringLiteral("main"), {100, 100, 900, 700});
             main->show();
             settle();
             modal = modal_window(QStringLiteral("modal"), Qt::ApplicationModal);
             modal->show();
             later = plain_window(QStringLiteral("later"), {300, 200, 800, 600});
             later->show();
             return {{"main", main.get()}, {"later", later.get()}, {"modal", modal.get()}};
         },
         QStringLiteral("main, later, modal")},
        {"a blocked window raised by the program, as the tray raises the main window",
         [&]() -> Named {
             main->raise();
             main->activateWindow();
             return {{"main", main.get()}, {"later", later.get()}, {"modal", modal.get()}};
         },
         QStringLiteral("later, main, modal")},
        {"a window shown under two modal windows",
         [&]() -> Named {
             second = modal_window(QStringLiteral("second"), Qt::ApplicationModal);
             second->move(600, 350);
             second->show();
             settle();
             later->hide();
             later->show();
             return {{"later", later.get()}, {"modal", modal.get()}, {"second", second.get()}};
         },
         QStringLiteral("later, modal, second")},
        {"a window-modal box blocks its own window alone",
         [&]() -> Named {
             second.reset();
             modal.reset();
             settle();
             modal = modal_window(QStringLiteral("box"), Qt::WindowModal, main.get());
             modal->show();
             settle();
             later->raise();
             settle();
             main->raise();
             return {{"main", main.get()}, {"later", later.get()}, {"box", modal.get()}};
         },
         QStringLiteral("later, main, box")},
        {"a box that a modal window opened stays above it",
         [&]() -> Named {
             modal.reset();
             settle();
             second = modal_window(QStringLiteral("modal"), Qt::ApplicationModal);
             second->show();
             settle();
             modal = modal_window(QStringLiteral("box"), Qt::WindowModal, second.get());
             modal->move(550, 320);
             modal->show();
             settle();
             main->raise();
             return {{"main", main.get()}, {"later", later.get()}, {"modal", second.get()}, {"box", modal.get()}};
         },
         QStringLiteral("later, main, modal, box")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        const auto named = row.act();
        settle();
        EXPECT_EQ(order_of(named).toStdString(), row.order.toStdString());
    }
    // The box first: it is a child of the second modal window.
    modal.reset();
    second.reset();
}
