#pragma once
// An X server of the test's own (Xvfb), for tests that need a real screen:
// the server picks a free display itself, so tests running side by side
// never meet, and it ends with the object.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QSize>
#include <QString>

class PrivateXServer {
public:
    explicit PrivateXServer(QSize screen = QSize(1600, 1000));
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N" once the server runs; empty when it did not start (error() says why).
    QString display() const { return display_; }
    QString error() const { return error_; }

private:
    QProcess process_;
    QString display_;
    QString error_;
};

// The checks that need a real screen (window stacking, modal blocking) run
// their test again in a process of its own on a private X server.
//
//     if (!on_x_server()) {
//         const XRun run = run_on_private_x("Suite.Test");
//         if (!run.skipped.isEmpty()) GTEST_SKIP() << run.skipped.toStdString();
//         EXPECT_TRUE(run.passed()) << run.output.toStdString();
//         return;
//     }
//     ... the test itself, drawn on the X server
struct XRun {
    QString skipped;  // why it could not run here (no Xvfb), or empty
    int exit_code = -1;
    QByteArray output;
    bool passed() const { return skipped.isEmpty() && exit_code == 0 && output.contains("[  PASSED  ] 1 test"); }
};
// Whether this process draws on an X server (QT_QPA_PLATFORM xcb).
bool on_x_server();
XRun run_on_private_x(const QString& gtest_filter, QSize screen = QSize(1600, 1000), int timeout_ms = 120000);

// The mapped windows that are children of the root of this process's X
// server (DISPLAY), bottom first: without a window manager, the stacking of
// the top-level windows. Empty when the server cannot be asked.
QList<quint32> stacking_bottom_first();

// The WM_TRANSIENT_FOR property of X window `window` on this process's X
// server: the window a window manager keeps it above (0 for none).
quint32 transient_for(quint32 window);
