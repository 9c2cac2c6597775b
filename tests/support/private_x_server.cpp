/*
 * Runs one test again in a child copy of the test program that draws on a private Xvfb, and asks
 * an X server about its windows. run_on_private_x starts the server, passes its display to the
 * child through the environment and gathers the child's output and exit code in an XRun. The two
 * window queries each open a short-lived xcb connection to the display that DISPLAY names, which
 * inside such a child is the private server.
 */
#include "private_x_server.h"

#include "time_scale.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <xcb/xcb.h>

#include <cstdlib>

PrivateXServer::PrivateXServer(QSize screen)
{
    // -displayfd: the server picks a free display and writes its number on
    // the standard output; what it says of displays it found taken goes to
    // the standard error and must not be read as the number.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardErrorFile(QProcess::nullDevice());
    // -noreset: a server whose last client leaves starts itself anew and
    // refuses connections meanwhile (a program that looks at the screen
    // size and then connects again meets that gap).
    process_.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"), QStringLiteral("-screen"),
                    QStringLiteral("0"),
                    QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()), QStringLiteral("-nolisten"),
                    QStringLiteral("tcp")});
    // Both failures in this constructor leave display_ empty, which is the sign callers test for.
    if (!process_.waitForStarted(5000)) {
        error_ = QStringLiteral("Xvfb did not start: ") + process_.errorString();
        return;
    }
    QByteArray number;
    // The number may come in pieces, and only the newline shows that it is whole: "1" and then
    // "2\n" make display 12. A hundred waits of 100 ms bound this to about ten seconds.
    for (int i = 0; i < 100 && !number.contains('\n'); ++i) {
        process_.waitForReadyRead(100);
        number += process_.readAllStandardOutput();
    }
    const QByteArray last = number.trimmed().split('\n').last();
    if (!number.contains('\n') || last.isEmpty()) {
        error_ = QStringLiteral("Xvfb gave no display: ") + QString::fromLocal8Bit(number);
        return;
    }
    display_ = QLatin1Char(':') + QString::fromLatin1(last);
}

PrivateXServer::~PrivateXServer()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    // The polite request lets the server clean up after itself; the forced kill comes only after
    // five seconds, and the wait after it collects the ended process.
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool on_x_server()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

XRun run_on_private_x(const QString& gtest_filter, QSize screen, int timeout_ms)
{
    XRun run;
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        run.skipped = QStringLiteral("Xvfb is not installed (tools/setup.sh installs it)");
        return run;
    }
    const PrivateXServer x(screen);
    if (x.display().isEmpty()) {
        // skipped stays empty and exit_code stays -1, so an Xvfb that is installed but does not
        // come up counts as a failure, not as a skip.
        run.output = x.error().toUtf8();
        return run;
    }
    QProcess self;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With this platform on_x_server() is true in the child, so a test guarded by it runs its body
    // there instead of starting yet another child.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), x.display());
    self.setProcessEnvironment(env);
    self.setProcessChannelMode(QProcess::MergedChannels);
    self.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + gtest_filter});
    const bool ended = self.waitForFinished(scaled_ms(timeout_ms));
    if (!ended) {
        self.kill();
        self.waitForFinished(5000);
    }
    run.output = self.readAll();
    // After a crash or a kill the exit code means nothing, so exit_code keeps its -1 and passed()
    // stays false.
    if (ended && self.exitStatus() == QProcess::NormalExit)
        run.exit_code = self.exitCode();
    else
        run.output += "\n(the run did not end in time, or crashed)";
    return run;
}

QList<quint32> stacking_bottom_first()
{
    QList<quint32> mapped;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even when connecting fails, and that object must be released
    // too.
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return mapped;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The server lists children from the bottom of the stack up, so appending in turn keeps that
    // order.
    if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            // The reply is null when the window went away between the two requests; such a window
            // is left out.
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                mapped.append(children[i]);
            std::free(attributes);
        }
        std::free(tree);
    }
    xcb_disconnect(c);
    return mapped;
}

quint32 transient_for(quint32 window)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return 0;
    }
    quint32 owner = 0;
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(c, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr)) {
        // A window without the property gets a reply of another type, and a window that does not
        // exist gets none; both leave owner at 0.
        if (reply->type == XCB_ATOM_WINDOW && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
            owner = *static_cast<const quint32*>(xcb_get_property_value(reply));
        std::free(reply);
    }
    xcb_disconnect(c);
    return owner;
}
