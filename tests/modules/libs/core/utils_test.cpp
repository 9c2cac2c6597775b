/*
 * Exercises small helpers through their visible effects: captured standard output, log lines,
 * digests and returned values. The two wrapper helpers take a name and a callable and return a new
 * callable, so those tests build the wrapper first, call it, and then look at what it printed,
 * logged or threw. The path tests run from pure comparison of components up to resolving links on
 * disk. Tests that read the log or need real folders derive from a fixture that supplies a working
 * folder named `work`; the others keep no state between them.
 */
#include "modules/libs/core/utils.h"

#include "temp_workdir.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

int square(int x)
{
    return x * x;
}

TEST(TimeFunction, PassesResultAndWritesOneTimingLine)
{
    auto timed = time_function(QStringLiteral("square"), square);
    testing::internal::CaptureStdout();
    const int result = timed(7);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 49);
    // The exact text holds because one multiplication takes less than 0.00005 s, which four
    // decimals round to 0.0000.
    EXPECT_EQ(out, "The function 'square' took 0.0000 seconds to run.\n");
}

TEST(TimeFunction, MeasuresWithFourDecimals)
{
    auto slow = time_function(QStringLiteral("get_all_folder"),
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    testing::internal::CaptureStdout();
    slow();
    const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
    // The sleep lasts at least 30 ms, so the pattern takes 0.0300 to 0.0999: 0.0304 matches, while
    // 0.1002 would fail on its first decimal.
    static const QRegularExpression line(
        QStringLiteral("^The function 'get_all_folder' took 0\\.0[3-9]\\d\\d seconds to run\\.\n$"));
    EXPECT_TRUE(line.match(out).hasMatch()) << out.toStdString();
}

TEST(TimeFunction, ErrorPassesThroughWithoutLine)
{
    // The return type is spelled out because a body that only throws would deduce void; this way
    // the wrapper has a result type it never gets to fill.
    auto failing = time_function(QStringLiteral("boom"), []() -> int { throw std::runtime_error("bad"); });
    testing::internal::CaptureStdout();
    EXPECT_THROW(failing(), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

class HandleErrors : public WorkDirTest {};

TEST_F(HandleErrors, SwallowsLogsAndYieldsNull)
{
    auto parse = handle_errors(QStringLiteral("parse"), [](const std::string& s) { return std::stoi(s); },
                               QStringLiteral("reading the count"));
    EXPECT_EQ(parse("12"), std::optional<int>(12));
    EXPECT_EQ(parse("x"), std::nullopt);
    // Both calls share one log, so a single match also proves that the successful parse("12")
    // wrote no error line.
    const QStringList lines = work.log_lines().filter(QStringLiteral("Error in "));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("| Error in reading the count: stoi"))) << lines[0].toStdString();
}

TEST_F(HandleErrors, EmptyMessageNamesTheFunctionAndReRaiseRethrows)
{
    // The empty message makes the log fall back to the name load_index, and the final true makes
    // the wrapper throw again after logging. The callable returns void, unlike the one above.
    auto guarded = handle_errors(QStringLiteral("load_index"), [] { throw std::out_of_range("no index"); },
                                 QString(), true);
    EXPECT_THROW(guarded(), std::out_of_range);
    const QStringList lines = work.log_lines().filter(QStringLiteral("Error in load_index: no index"));
    EXPECT_EQ(lines.size(), 1);
}

TEST(Md5, DigestsUtf8TextAndTightPixelRows)
{
    EXPECT_EQ(generate_md5(QString()), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(generate_md5(QStringLiteral("D:/图片/猫.jpg")), QStringLiteral("904566962ab346a87bf2647fcae25e52"));

    // 3 RGB pixels a row: 9 bytes, which QImage pads to 12.
    QImage img(3, 2, QImage::Format_RGB888);
    for (int y = 0; y < 2; ++y) {
        // Only the 9 pixel bytes of a row are written. The constructor leaves the padding
        // uninitialised, so a digest that took it in would not be repeatable.
        for (int i = 0; i < 9; ++i) {
            img.scanLine(y)[i] = static_cast<uchar>(i);
        }
    }
    // Without padding in the rows, the digest below could not tell tight rows from padded ones.
    ASSERT_GT(img.bytesPerLine(), 9);
    EXPECT_EQ(get_md5_value(img), QStringLiteral("8657add8219e79e814c5d8eca524dd24"));
}

TEST(FindBigSmallBox, CopiesOneBoxPerClassId)
{
    const std::vector<std::vector<double>> boxes = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    // The number of ids counts, not their values: two equal ids take the first two boxes. Four ids
    // for three boxes run past the end and throw.
    EXPECT_EQ(find_big_small_box(boxes, std::vector<int>{7, 7}),
              (std::vector<std::vector<double>>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
    EXPECT_TRUE(find_big_small_box(boxes, std::vector<int>{}).empty());
    EXPECT_THROW(find_big_small_box(boxes, std::vector<int>{0, 1, 2, 3}), std::out_of_range);
}

struct SubpathRow {
    const char* given;
    const char* parent;
    bool expected;
};

TEST(IsSubpath, ComparesComponentsNotText)
{
    // "C:\\ab" begins with the text "C:\\a" yet is a sibling, which a plain prefix test would get
    // wrong. Other rows mix slashes, add a trailing separator or change case under a drive letter.
    const SubpathRow rows[] = {
        {"C:\\a\\b", "C:\\a", true},
        {"C:\\a", "C:\\a", true},
        {"C:\\ab", "C:\\a", false},
        {"c:\\A\\b", "C:\\a", true},
        {"C:/a/b", "C:\\a\\", true},
        {"D:\\a\\b", "C:\\a", false},
        {"C:\\a", "C:\\a\\b", false},
        {"/srv/pics/2024", "/srv/pics", true},
        {"/srv/pictures", "/srv/pics", false},
        {"/srv/./pics/x", "/srv/pics", true},
    };
    for (const SubpathRow& row : rows) {
        EXPECT_EQ(is_subpath(QString::fromUtf8(row.given), QString::fromUtf8(row.parent)), row.expected)
            << row.given << " under " << row.parent;
    }
#ifndef Q_OS_WIN
    EXPECT_FALSE(is_subpath(QStringLiteral("/srv/Pics/x"), QStringLiteral("/srv/pics")));
#endif
}

class PathInList : public WorkDirTest {};

TEST_F(PathInList, ResolvesDotsRelativePathsAndLinks)
{
    // The temporary folder may itself lie behind a link, so its canonical form is taken before
    // paths are built from it.
    const QString root = QDir(work.path()).canonicalPath();
    QDir().mkpath(root + QStringLiteral("/lib/a"));
    QDir().mkpath(root + QStringLiteral("/elsewhere"));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/lib/a"), root + QStringLiteral("/elsewhere/link")));

    const QStringList library = {root + QStringLiteral("/lib/a")};
    EXPECT_TRUE(is_path_or_subpath_in_list(root + QStringLiteral("/lib/a/b/../c"), library));
    // A relative path is resolved against the current folder, which therefore has to be the
    // fixture's working folder. The deeper folders need not exist.
    EXPECT_TRUE(is_path_or_subpath_in_list(QStringLiteral("lib/a/new/deeper"), library));
    EXPECT_TRUE(is_path_or_subpath_in_list(root + QStringLiteral("/elsewhere/link/sub"), library));
    // The dots resolve to lib/ab, which shares the text of lib/a but lies beside it.
    EXPECT_FALSE(is_path_or_subpath_in_list(root + QStringLiteral("/lib/a/../ab"), library));
    EXPECT_FALSE(is_path_or_subpath_in_list(root + QStringLiteral("/lib"), library));
    EXPECT_FALSE(is_path_or_subpath_in_list(root + QStringLiteral("/lib/a"), {}));
    EXPECT_TRUE(is_path_or_subpath_in_list(root + QStringLiteral("/lib/a"),
                                           {root + QStringLiteral("/other"), QStringLiteral("lib/./a/")}));
}

} // namespace
