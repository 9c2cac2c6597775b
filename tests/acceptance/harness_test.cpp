// The suite's own hands: what it types reaches a window whole. The journeys'
// Chinese searches rest on it (a lost character searches another text).

#include "search_steps.h"
#include "suite.h"

#include <QElapsedTimer>
#include <QThread>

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
        while (!box.output().contains(want) && clock.elapsed() < 10000)
            QThread::msleep(100);
        EXPECT_TRUE(box.output().contains(want)) << "typed \"" << text.toStdString() << "\", the box got: "
                                                 << box.output().toStdString();
    }
}

} // namespace
} // namespace acceptance
