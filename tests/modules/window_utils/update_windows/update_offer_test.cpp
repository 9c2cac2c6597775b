// What the update windows read of the version check's reply: the package's
// file name, its address and digest, the version text; and the bar of a
// failed check.

#include "modules/window_utils/update_windows/update_check_bar.h"
#include "modules/window_utils/update_windows/update_offer.h"

#include "fluent/info_bar.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace {

using update_offer::package_file_name;

// Each row goes through the same two checks: the name that comes back, and whether a reason was
// given. The slash in "token=a/b" must not start a new segment. An escaped name comes back
// decoded, but one whose escapes hide "..", a slash, a backslash or a NUL is refused, as the
// result names a file on disk.
TEST(UpdateOfferTest, PackageFileNameIsTheLastPathSegmentWithoutQuery)
{
    struct Case {
        const char* url;
        const char* name;  // "" when refused
    };
    const Case cases[] = {
        {"https://h.example/3.1/setup.zip", "setup.zip"},
        {"https://h.example/3.1/setup.zip?token=a/b&x=1", "setup.zip"},
        {"http://h.example/dl/%E6%9B%B4%E6%96%B0.zip", "更新.zip"},
        {"https://h.example/dl/my%20package.zip#frag", "my package.zip"},
        {"https://h.example/", ""},
        {"https://h.example", ""},
        {"https://h.example/a/..", ""},
        {"https://h.example/a/.", ""},
        {"https://h.example/a/%2E%2E", ""},
        {"https://h.example/a/..%2Fsettings.json", ""},
        {"https://h.example/a/evil%5Cname.zip", ""},
        {"https://h.example/a/nul%00.zip", ""},
    };
    for (const Case& c : cases) {
        // Fresh for each row, so a reason left by one refusal cannot count for the next.
        QString problem;
        EXPECT_EQ(package_file_name(QUrl(QString::fromUtf8(c.url)), &problem), QString::fromUtf8(c.name)) << c.url;
        // The right side is true when the row expects a name, so a reason must be given exactly
        // when the name is refused.
        EXPECT_EQ(problem.isEmpty(), *c.name != 0) << c.url;
    }
}

TEST(UpdateOfferTest, ReadsAddressAndDigestOrSaysWhy)
{
    const QString digest = QStringLiteral("0123456789abcdef0123456789abcdef");
    struct Case {
        Json data;
        bool ok;
    };
    // The two accepted rows differ in scheme and in the digest's letter case. The refused ones
    // cover other schemes, an address with no host or no file name, a value of the wrong type, a
    // missing key, and a digest that is too short or has 32 characters that are not hex. The last
    // two are no JSON object at all and must end in a reason too.
    const Case cases[] = {
        {Json{{"update_zip_path", "https://h.example/p.zip"}, {"md5", digest.toStdString()}}, true},
        {Json{{"update_zip_path", "http://h.example/p.zip"}, {"md5", digest.toUpper().toStdString()}}, true},
        {Json{{"update_zip_path", "ftp://h.example/p.zip"}, {"md5", digest.toStdString()}}, false},
        {Json{{"update_zip_path", "file:///etc/passwd"}, {"md5", digest.toStdString()}}, false},
        {Json{{"update_zip_path", "https:///p.zip"}, {"md5", digest.toStdString()}}, false},
        {Json{{"update_zip_path", "https://h.example/"}, {"md5", digest.toStdString()}}, false},
        {Json{{"update_zip_path", 5}, {"md5", digest.toStdString()}}, false},
        {Json{{"md5", digest.toStdString()}}, false},
        {Json{{"update_zip_path", "https://h.example/p.zip"}, {"md5", "abc"}}, false},
        {Json{{"update_zip_path", "https://h.example/p.zip"}, {"md5", std::string(32, 'g')}}, false},
        {Json{{"update_zip_path", "https://h.example/p.zip"}}, false},
        {Json::array(), false},
        {Json(), false},
    };
    for (const Case& c : cases) {
        QString problem;
        const auto package = update_offer::read_package(c.data, &problem);
        EXPECT_EQ(package.has_value(), c.ok) << c.data.dump();
        EXPECT_EQ(problem.isEmpty(), c.ok) << c.data.dump();
        if (package) {
            EXPECT_EQ(package->file_name, QStringLiteral("p.zip"));
        }
    }
}

TEST(UpdateOfferTest, TheSizeIsTakenOnlyAsAWholeNumberOfBytes)
{
    struct Case {
        Json size;
        qint64 taken;  // -1: passed over, the offer stands without it
    };
    // 5 << 30 is 5368709120, more than 32 bits hold, and must arrive whole. The last row is
    // 18446744073709551615, beyond the range of qint64.
    const Case cases[] = {
        {Json(300000), 300000}, {Json(std::uint64_t(5) << 30), qint64(5) << 30}, {Json(0), -1}, {Json(-4), -1},
        {Json(1.5), -1},        {Json("35 MB"), -1},                             {Json(), -1},  {Json(std::uint64_t(-1)), -1},
    };
    for (const Case& c : cases) {
        Json data{{"update_zip_path", "https://h.example/p.zip"}, {"md5", std::string(32, 'a')}};
        // A null row leaves the key out, so it tests an offer that names no size, not one whose
        // size is null.
        if (!c.size.is_null())
            data["size"] = c.size;
        QString problem;
        const auto package = update_offer::read_package(data, &problem);
        // Stops the test here, since the next line reads through the optional.
        ASSERT_TRUE(package.has_value()) << data.dump();
        EXPECT_EQ(package->size, c.taken) << data.dump();
    }
}

TEST(UpdateOfferTest, DigestsCompareWithoutLetterCase)
{
    EXPECT_TRUE(update_offer::md5_matches(QStringLiteral("abcdef0123456789abcdef0123456789"),
                                          QStringLiteral("ABCDEF0123456789ABCDEF0123456789")));
    // Only the last digit differs, 9 against 8, so a comparison of a mere prefix would fail here.
    EXPECT_FALSE(update_offer::md5_matches(QStringLiteral("abcdef0123456789abcdef0123456789"),
                                           QStringLiteral("abcdef0123456789abcdef0123456788")));
    // Two missing digests are equal as strings, yet must not count as a match.
    EXPECT_FALSE(update_offer::md5_matches(QString(), QString()));
}

// A version may come as a string or a number, and anything else gives an empty text. A description
// is taken from a string only, so the number 1 gives nothing.
TEST(UpdateOfferTest, VersionAndDescriptionTexts)
{
    EXPECT_EQ(update_offer::version_text(Json("3.1.0")), QStringLiteral("3.1.0"));
    EXPECT_EQ(update_offer::version_text(Json(4)), QStringLiteral("4"));
    EXPECT_EQ(update_offer::version_text(Json(3.5)), QStringLiteral("3.5"));
    EXPECT_EQ(update_offer::version_text(Json()), QString());
    EXPECT_EQ(update_offer::version_text(Json::object()), QString());
    EXPECT_EQ(update_offer::description_text(Json("a")), QStringLiteral("a"));
    EXPECT_EQ(update_offer::description_text(Json(1)), QString());
}

TEST(UpdateCheckBarTest, ShowsTheReasonOverTheWindow)
{
    QWidget window;
    window.resize(800, 600);
    window.show();
    InfoBar* bar = show_update_check_failed(&window, QStringLiteral("无法连接到更新服务器"));
    // The checks below dereference the bar, so a null one has to end the test.
    ASSERT_NE(bar, nullptr);
    // As a child of the window on the stack, the bar is deleted with it, so the test frees nothing
    // itself.
    EXPECT_EQ(bar->parentWidget(), &window);
    EXPECT_EQ(bar->title(), QStringLiteral("检查更新失败"));
    EXPECT_EQ(bar->content(), QStringLiteral("无法连接到更新服务器"));
}

} // namespace
