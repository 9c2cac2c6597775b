// Numbered and temporary names of copies: held to the longest name a folder
// takes, shortened by whole characters.

#include "modules/libs/core/file_names.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

int bytes(const QString& name)
{
    return int(QFile::encodeName(name).size());
}

}  // namespace

TEST(FileNames, NumberedNames)
{
    struct Case {
        QString name;
        int n;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("photo.jpg"), 1, QStringLiteral("photo.jpg")},
        {QStringLiteral("photo.jpg"), 2, QStringLiteral("photo (2).jpg")},
        {QStringLiteral("a.b.png"), 3, QStringLiteral("a.b (3).png")},
        {QStringLiteral("README"), 2, QStringLiteral("README (2)")},
        {QStringLiteral(".bashrc"), 2, QStringLiteral(".bashrc (2)")},
        {QStringLiteral("name."), 2, QStringLiteral("name. (2)")},
        // 251 + 4 bytes: the name part gives way to the number, not the extension.
        {QString(251, QLatin1Char('x')) + QStringLiteral(".jpg"), 12,
         QString(246, QLatin1Char('x')) + QStringLiteral(" (12).jpg")},
        // Three-byte characters go whole: 83 of them and "ab" make 251 bytes,
        // of which 247 may stay.
        {QString(83, QChar(0x957F)) + QStringLiteral("ab.jpg"), 2,
         QString(82, QChar(0x957F)) + QStringLiteral(" (2).jpg")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString numbered = numbered_name(c.name, c.n);
        EXPECT_EQ(numbered, c.expected);
        EXPECT_LE(bytes(numbered), 255);
    }
    // A name outside the Basic Multilingual Plane is never cut in half.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x93\xB7");  // four bytes, two UTF-16 units
    QString many;
    for (int i = 0; i < 63; ++i)
        many += emoji;
    const QString numbered = numbered_name(many + QStringLiteral("x.png"), 2);
    EXPECT_LE(bytes(numbered), 255);
    EXPECT_EQ(QFile::decodeName(QFile::encodeName(numbered)), numbered) << "whole characters only";
}

TEST(FileNames, TemporaryNamesFitTheFolder)
{
    for (const int length : {10, 233, 240, 255}) {
        const QString name = QString(length - 4, QLatin1Char('n')) + QStringLiteral(".png");
        const QString temp = temporary_name(name, 0x1234abcdULL);
        EXPECT_LE(bytes(temp), 255) << length;
        EXPECT_TRUE(temp.startsWith(QStringLiteral(".nnn"))) << length;
        EXPECT_TRUE(temp.endsWith(QStringLiteral(".000000001234abcd.part"))) << length;
    }
    EXPECT_EQ(temporary_name(QStringLiteral("a.png"), 0xff, 40), QStringLiteral(".a.png.00000000000000ff.part"));
    EXPECT_EQ(bytes(temporary_name(QStringLiteral("a.png"), 0xff, 25)), 25);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EQ(longest_file_name(dir.path()), 255);
    EXPECT_EQ(longest_file_name(dir.filePath(QStringLiteral("missing"))), 255);
}
