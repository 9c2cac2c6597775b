// The resource bundle: every ":/icons/..." and ":/images/..." path that a
// form, a style sheet or the code names must load, and the pictures that
// are addressed with a size have it.

#include "modules/forms/dark_css.h"
#include "modules/search_module/ocr/rapid_ocr.h"
#include "resources/resources_rc.h"

#include <QDirIterator>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// Gives the distinct paths in a text. It matches literal text: a path must start with one of two
// folders and end in one of four extensions, so a name put together at run time from pieces is not
// found.
QSet<QString> pathsIn(const QString& text)
{
    // Static, so the pattern is compiled once although the function runs for each source file. The
    // character class also takes dots and slashes, then backs up to the last extension:
    // "url(:/icons/images/icons/icon_close.png)" yields the path without the closing bracket.
    static const QRegularExpression path(QStringLiteral(R"(:/(?:icons/images/icons|images/images)/[A-Za-z0-9_./-]+\.(?:png|svg|ico|jpg))"));
    QSet<QString> found;
    for (auto it = path.globalMatch(text); it.hasNext();) {
        found.insert(it.next().captured(0));
    }
    return found;
}

// Every resource path named in our sources: forms, style sheets and code.
QSet<QString> pathsInSources()
{
    // The set starts from the style sheet as the program holds it; paths found again in the files
    // collapse into the same entries.
    QSet<QString> found = pathsIn(QString::fromUtf8(DARK_CSS));
    // The environment variable has to name the directory above src. Unset, the root becomes "/src"
    // and the walk normally finds nothing, which the size check in EveryAddressedPathLoads is
    // there to notice.
    const QString root = qEnvironmentVariable("ORIVENTA_SOURCE_DIR") + QStringLiteral("/src");
    QDirIterator it(root, {QStringLiteral("*.ui"), QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.qss")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (file.endsWith(QStringLiteral("resources/images/draw_images.cpp")))
            continue;  // the painter writes files, it addresses none
        QFile f(file);
        if (f.open(QIODevice::ReadOnly))
            found.unite(pathsIn(QString::fromUtf8(f.readAll())));
    }
    return found;
}

}  // namespace

TEST(ResourceBundleTest, EveryAddressedPathLoads)
{
    init_resources();
    init_resources();  // a second registration changes nothing
    const QSet<QString> paths = pathsInSources();
    // The forms alone name more than twenty pictures; an empty set means the walk failed.
    ASSERT_GT(paths.size(), 30);
    for (const QString& path : paths) {
        // Expectations rather than assertions inside the loop, so one run reports all the bad
        // paths.
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
        // Decoding goes further than the existence check: a file that is present but damaged fails
        // here, and the reader can say why.
        QImageReader reader(path);
        const QImage image = reader.read();
        EXPECT_FALSE(image.isNull()) << path.toStdString() << ": " << reader.errorString().toStdString();
        EXPECT_FALSE(QIcon(path).isNull()) << path.toStdString();
    }
}

TEST(ResourceBundleTest, PicturesHaveTheirSizes)
{
    // Registration is repeated in each test, so that a test also works when it is run alone.
    init_resources();
    // Width comes first, then height, in pixels of the stored picture. Replacing a picture with
    // one of another size means changing its row.
    const struct {
        const char* path;
        QSize size;
    } sized[] = {
        {":/images/images/start.png", {4404, 2476}},
        {":/images/images/images/icon.ico", {80, 77}},
        {":/images/images/images/logo.png", {229, 222}},
        {":/images/images/images/logo2.png", {2351, 786}},
        {":/images/images/images/start_1.png", {1097, 309}},
        {":/images/images/images/start2.png", {1159, 309}},
        {":/images/images/images/folder.png", {150, 150}},
        {":/images/images/broken.png", {200, 200}},
        {":/images/images/wait.png", {200, 200}},
        {":/images/images/update.png", {200, 200}},
        {":/images/images/dianshangicon/image.png", {508, 487}},
        {":/images/images/dianshangicon/image2.png", {512, 487}},
        {":/images/images/dianshangicon/start_button.png", {1572, 345}},
        {":/icons/images/icons/icon_close.png", {11, 11}},
        {":/icons/images/icons/icon_maximize.png", {20, 20}},
        {":/icons/images/icons/icon_restore.png", {20, 20}},
        {":/icons/images/icons/icon_settings.png", {20, 20}},
        {":/icons/images/icons/cil-magnifying-glass.png", {16, 16}},
        {":/icons/images/icons/cil-image-plus.png", {16, 16}},
        {":/icons/images/icons/cil-size-grip.png", {10, 10}},
    };
    for (const auto& entry : sized) {
        QImageReader reader(QString::fromLatin1(entry.path));
        // The size is asked before the pixels are read, and read() then shows that the picture
        // data itself decodes.
        EXPECT_EQ(reader.size(), entry.size) << entry.path;
        EXPECT_FALSE(reader.read().isNull()) << entry.path;
    }
    // A vector picture is drawn at the size asked for, so it is tested by rendering it at 16 by 16
    // instead of by a row in the table.
    EXPECT_FALSE(QIcon(QStringLiteral(":/icons/images/icons/Accept_white.svg")).pixmap(16, 16).isNull());
}

// The reading page's two example pictures, read as a person reads them: every
// caption whole, none that looks cut off ("…").
TEST(ResourceBundleTest, TheReadingPagesExampleCaptionsReadWhole)
{
    init_resources();
    // One recogniser serves both cards, so it is built outside the loop.
    RapidOCR ocr;
    const struct {
        const char* path;
        QStringList captions;
    } cards[] = {
        {":/images/images/dianshangicon/image.png",
         {QStringLiteral("服装"), QStringLiteral("珠宝"), QStringLiteral("家具"), QStringLiteral("五金、物品、特定形状等")}},
        {":/images/images/dianshangicon/image2.png",
         {QStringLiteral("印花"), QStringLiteral("风景"), QStringLiteral("插画"), QStringLiteral("风格")}},
    };
    for (const auto& card : cards) {
        // Adds the card's path to failures in the loop body, whose own messages do not name it.
        SCOPED_TRACE(card.path);
        // The recogniser gets the same three-byte pixel layout whatever the file decoded to.
        // Converting a null image gives a null image, so the check below still catches a failed
        // load.
        const QImage picture = QImage(QString::fromLatin1(card.path)).convertToFormat(QImage::Format_RGB888);
        ASSERT_FALSE(picture.isNull());
        const OcrResult lines = ocr(picture);
        // Must be an assertion: the result is dereferenced next, and an empty one has no lines to
        // walk.
        ASSERT_TRUE(lines);
        QStringList read;
        // Blanks are dropped so that a gap seen between characters does not matter: "印 花" is
        // compared as "印花".
        for (const OcrLine& line : *lines)
            read << QString::fromStdString(line.text).remove(QLatin1Char(' '));
        // The list is searched for an equal line, not for a part of one. A line read as "五金、物品"
        // does not satisfy "五金、物品、特定形状等", while additional lines do no harm.
        for (const QString& caption : card.captions)
            EXPECT_TRUE(read.contains(caption)) << caption.toStdString() << " not read whole in: "
                                                << read.join(QLatin1Char('|')).toStdString();
        // Looks at all lines read, captions or not, and accepts neither spelling of the cut-off
        // mark: the single character or three dots.
        for (const QString& text : read)
            EXPECT_FALSE(text.endsWith(QStringLiteral("…")) || text.endsWith(QStringLiteral("...")))
                << text.toStdString();
    }
}
