// The suite's own hands: what it types reaches a window whole (the journeys'
// Chinese searches rest on it: a lost character searches another text), and
// a helper program that fails says why.

#include "search_steps.h"
#include "suite.h"
#include "time_scale.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace acceptance {
namespace {

TEST(Harness, TypedChineseTextArrivesWhole)
{
    ACCEPTANCE_REQUIRE_SUITE();
    Suite& suite = Suite::get();
    Peer box(suite.display());
    ASSERT_TRUE(box.start(QStringLiteral("type"), QStringLiteral("box"))) << "the text box did not start";
    ProgramSession hands(suite.installation(), suite.display());
    hands.click(box.window().center());
    // Each round brings characters the keyboard has no key for yet, then
    // ones it has from an earlier round, mixed with Latin letters.
    const QStringList texts{QStringLiteral("春天的花园"), QStringLiteral("海边的日落"), QStringLiteral("春天 garden 的花园 2026"),
                            QStringLiteral("戴着眼镜的猫")};
    for (const QString& text : texts) {
        hands.type(text);
        hands.key(QStringLiteral("Return"));
        const QByteArray want = "typed " + text.toUtf8() + "\n";
        QElapsedTimer clock;
        clock.start();
        while (!box.output().contains(want) && clock.elapsed() < scaled_ms(10000))
            QThread::msleep(100);
        EXPECT_TRUE(box.output().contains(want)) << "typed \"" << text.toStdString() << "\", the box got: "
                                                 << box.output().toStdString();
    }
}

// What the warnings of run_tool say while `run` runs.
QStringList warnings_of(const std::function<void()>& run)
{
    static QStringList* caught = nullptr;
    QStringList here;
    caught = &here;
    const QtMessageHandler before = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg && caught)
            caught->append(text);
    });
    run();
    qInstallMessageHandler(before);
    caught = nullptr;
    return here;
}

// A helper program that fails is reported with the command and the reason:
// its exit code and error output, a wait that ran out, a program that did
// not start. A search that found no window is an answer, not a failure.
TEST(Harness, AFailingToolSaysWhy)
{
    std::optional<QByteArray> out;
    QStringList said = warnings_of([&] {
        out = run_tool(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo partial; echo broken pipe >&2; exit 3")});
    });
    EXPECT_FALSE(out);
    ASSERT_EQ(said.size(), 1) << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(said[0].contains(QStringLiteral("sh -c"))) << said[0].toStdString();
    EXPECT_TRUE(said[0].contains(QStringLiteral("exited with 3"))) << said[0].toStdString();
    EXPECT_TRUE(said[0].contains(QStringLiteral("broken pipe"))) << said[0].toStdString();

    said = warnings_of([&] { out = run_tool(QStringLiteral("false"), {}); });
    EXPECT_FALSE(out);
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].contains(QStringLiteral("exited with 1; no error output"))) << said[0].toStdString();

    said = warnings_of([&] { out = run_tool(QStringLiteral("sleep"), {QStringLiteral("30")}, 200); });
    EXPECT_FALSE(out);
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].contains(QStringLiteral("did not end within 200 ms"))) << said[0].toStdString();

    said = warnings_of([&] { out = run_tool(QStringLiteral("/nonexistent/tool"), {}); });
    EXPECT_FALSE(out);
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].contains(QStringLiteral("did not start"))) << said[0].toStdString();

    ACCEPTANCE_REQUIRE_SUITE();
    said = warnings_of([&] {
        out = run_tool(QStringLiteral("xdotool"),
                       {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^no window is named so$")},
                       10000, Suite::get().display());
    });
    ASSERT_TRUE(out) << "a search without a match failed";
    EXPECT_TRUE(out->trimmed().isEmpty());
    EXPECT_TRUE(said.isEmpty()) << said.join(QLatin1Char('\n')).toStdString();
}

} // namespace
} // namespace acceptance
