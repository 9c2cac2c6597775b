#include "modules/search_module/color/search_color.h"
#include "modules/search_module/search/color_search.h"
#include "modules/search_module/search/search_protocol.h"
#include "search_test_support.h"

#include <QCborArray>
#include <QCborStreamWriter>
#include <QVariantList>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <random>

namespace {

// An L*a*b* colour at exactly CIEDE2000 `target` from `from`, moved along L*.
ColorVector at_distance(const ColorVector& from, double target)
{
    double lo = 0, hi = 60;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        (ciede2000(from, {from[0] + mid, from[1], from[2]}) < target ? lo : hi) = mid;
    }
    return {from[0] + hi, from[1], from[2]};
}

Json matrix(const std::vector<ColorVector>& rows)
{
    Json m = Json::array();
    for (const auto& r : rows)
        m.push_back(Json::array({r[0], r[1], r[2]}));
    return m;
}

} // namespace

class ColorSearchTest : public SearchTest {
protected:
    void SetUp() override
    {
        SearchTest::SetUp();
        folder = add_folder(1, QStringLiteral("a"));
        other = add_folder(2, QStringLiteral("b"));
    }
    void plant(qint64 file_id, qint64 folder_id, const std::string& rel, const std::vector<ColorVector>& palette,
               std::optional<qint64> frame = std::nullopt)
    {
        Json row = file_row(file_id, folder_id, rel, frame);
        row["color_lab_matrix"] = matrix(palette);
        db->add_data_batch(Json::array({row}));
    }
    QStringList paths(const SearchHits& hits) const
    {
        QStringList p;
        for (const SearchHit& h : hits)
            p << h.path.mid(work.path().size() + 9) + (h.frame_second ? QStringLiteral("@%1").arg(*h.frame_second) : QString());
        return p;
    }
    QString folder, other;
    const ColorVector red = *get_color_vector("#ff0000");
    const ColorVector blue = *get_color_vector("#0000ff");
};

TEST_F(ColorSearchTest, LimitOrderAndOneHitPerPicture)
{
    plant(10, 1, "edge.jpg", {blue, at_distance(red, 20.0)});            // exactly 20: no hit
    plant(11, 1, "near.jpg", {blue, at_distance(red, 19.99)});           // just under: a hit
    plant(12, 1, "two.jpg", {at_distance(red, 5), at_distance(red, 2)}); // listed once, at 2
    plant(13, 1, "far.jpg", {blue});
    plant(14, 1, "clip.mp4", {at_distance(red, 3)}, 1);                  // frames are separate hits
    plant(15, 1, "clip.mp4", {at_distance(red, 4)}, 2);
    plant(16, 2, "two.jpg", {at_distance(red, 1)});                      // same relative path elsewhere: its own hit
    plant(17, 1, "empty.jpg", {});                                       // a palette without rows
    plant(18, 1, "two.jpg", {at_distance(red, 1.5)});                    // a second row of a/two.jpg: one hit
    ColorSearchPic search;
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")),
              (QStringList{QStringLiteral("b/two.jpg"), QStringLiteral("a/two.jpg"), QStringLiteral("a/clip.mp4@1"),
                           QStringLiteral("a/clip.mp4@2"), QStringLiteral("a/near.jpg")}));
    const SearchHits hits = search.specific_color_image_search("#FF0000");
    ASSERT_FALSE(hits.isEmpty());
    EXPECT_FALSE(hits[0].score.has_value());
    EXPECT_EQ(hits[0].folder_id, 2);
    EXPECT_EQ(hits[0].folder_path, other);
}

TEST_F(ColorSearchTest, UnreadableColourGivesNoHits)
{
    plant(10, 1, "red.jpg", {red});
    ColorSearchPic search;
    for (const char* text : {"#fff", "#gg0000", ""})
        EXPECT_TRUE(search.specific_color_image_search(text).isEmpty()) << text;
    EXPECT_EQ(search.specific_color_image_search("ff0000").size(), 1);
}

TEST_F(ColorSearchTest, ReloadedOnlyWhenPalettesChangeAndDamagedOnesLeftOut)
{
    plant(10, 1, "red.jpg", {red});
    plant(11, 1, "bad.jpg", {red});
    db->execute_query_(QStringLiteral("UPDATE ColorContent SET color_data = X'00112233' WHERE file_id = 11"), {}, true);
    ColorSearchPic search;
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")), QStringList{QStringLiteral("a/red.jpg")});
    EXPECT_EQ(work.log_lines().filter(QStringLiteral("palette of file 11 cannot be decoded")).size(), 1);
    EXPECT_EQ(search.specific_color_image_search("#0000ff").size(), 0);
    EXPECT_EQ(search.loads(), 1);

    // Stored or deleted after the first request (by another process's
    // connection): the next request follows the library.
    KnowledgeBaseManager other_process;
    Json row = file_row(12, 1, "later.jpg");
    row["color_lab_matrix"] = matrix({red});
    other_process.add_data_batch(Json::array({row}));
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")),
              (QStringList{QStringLiteral("a/red.jpg"), QStringLiteral("a/later.jpg")}));
    other_process.del_data_path(1, QStringLiteral("red.jpg"));
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")), QStringList{QStringLiteral("a/later.jpg")});
    EXPECT_EQ(search.loads(), 3);
    EXPECT_EQ(search.row_count(), 1u);
}

TEST_F(ColorSearchTest, HitOfAVanishedFolderIsSkipped)
{
    plant(10, 1, "red.jpg", {red});
    plant(11, 2, "red2.jpg", {red});
    ColorSearchPic search;
    search.init_color_data();
    db->execute_query_(QStringLiteral("PRAGMA foreign_keys = OFF; DELETE FROM FolderBase WHERE folder_id = 2;"), {},
                       true, false, false, true);
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")), QStringList{QStringLiteral("a/red.jpg")});
}

TEST_F(ColorSearchTest, TraceLinesStayShortWhateverTheNumberOfHits)
{
    Json rows = Json::array();
    for (qint64 i = 0; i < 1500; ++i) {
        Json row = file_row(1000 + i, 1, "red" + std::to_string(i) + ".jpg");
        row["color_lab_matrix"] = matrix({red, blue});
        rows.push_back(row);
    }
    db->add_data_batch(rows);
    ColorSearchPic search;
    testing::internal::CaptureStdout();
    const SearchHits hits = search.specific_color_image_search("#ff0000");
    const QStringList lines = QString::fromStdString(testing::internal::GetCapturedStdout()).split(QLatin1Char('\n'));
    EXPECT_EQ(hits.size(), 1500);
    qsizetype longest = 0;
    for (const QString& line : lines)
        longest = std::max(longest, line.size());
    EXPECT_LT(longest, 400) << "a trace line of " << longest << " characters";
    EXPECT_TRUE(lines.filter(QStringLiteral(", ..., ")).size() >= 1);
}

// The search's hits and their order against the plain rule worked out here
// with the full formula on every row: each picture at its nearest palette
// colour, nearer than the limit, closest first, ties in stored order. Random
// palettes of 1 to 10 colours over the whole sRGB range, copies of earlier
// palettes (ties), colours just inside and at the limit, enough rows for
// several stripes of work.
TEST_F(ColorSearchTest, HitsAndOrderMatchTheFullFormulaOnEveryRow)
{
    std::mt19937 gen(29);
    std::uniform_int_distribution<int> channel(0, 255), count(1, 10), pick(0, 99);
    const ColorVector grey = *get_color_vector("#808080");
    std::vector<std::pair<qint64, std::vector<ColorVector>>> pictures;
    Json rows = Json::array();
    for (qint64 id = 1; id <= 13000; ++id) {
        std::vector<ColorVector> palette;
        const int kind = pick(gen);
        if (kind < 5 && !pictures.empty()) {
            palette = pictures[size_t(pick(gen)) % pictures.size()].second; // a tie
        } else {
            for (int c = count(gen); c > 0; --c)
                palette.push_back(rgb_to_lab({channel(gen), channel(gen), channel(gen)}));
            if (kind < 8)
                palette.back() = at_distance(kind % 2 ? red : grey, kind < 7 ? 19.999 : 20.0);
        }
        pictures.emplace_back(id, palette);
        Json row = file_row(id, 1, "p" + std::to_string(id) + ".jpg");
        row["color_lab_matrix"] = matrix(palette);
        rows.push_back(row);
        if (rows.size() == 1000) {
            db->add_data_batch(rows);
            rows = Json::array();
        }
    }
    ColorSearchPic search;
    search.init_color_data();
    ASSERT_GT(search.row_count(), size_t(1) << 16);
    for (const std::string colour : {"#ff0000", "#808080", "#3060a0", "#000000", "#ffffff"}) {
        const ColorVector target = *get_color_vector(colour);
        std::vector<std::pair<double, qint64>> nearest;
        for (const auto& [id, palette] : pictures) {
            double best = ciede2000(target, palette.front());
            for (const ColorVector& c : palette)
                best = std::min(best, ciede2000(target, c));
            nearest.emplace_back(best, id);
        }
        std::stable_sort(nearest.begin(), nearest.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const double limit : {0.0, 5.0, 20.0, 60.0}) {
            SCOPED_TRACE(colour + " " + std::to_string(limit));
            std::vector<std::int64_t> expected;
            for (const auto& [d, id] : nearest)
                if (d < limit)
                    expected.push_back(id);
            testing::internal::CaptureStdout();
            const std::vector<std::int64_t> got = search.color_image_search(colour, limit);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(got, expected);
        }
    }
}

// The hits as they were made before the files' rows were held in memory: the
// ids of color_image_search, each looked up in the database, repeats of a
// (folder, path, second) dropped after the first, hits of a folder that is
// gone skipped. Held rows must give exactly these hits in this order.
TEST_F(ColorSearchTest, HeldRowsGiveTheHitsOfLookingEachRowUp)
{
    add_folder(3, QStringLiteral("c"));
    std::mt19937 gen(31);
    std::uniform_int_distribution<int> channel(0, 255), count(1, 6), pick(0, 99);
    Json rows = Json::array();
    for (qint64 id = 1; id <= 6000; ++id) {
        std::vector<ColorVector> palette;
        for (int c = count(gen); c > 0; --c)
            palette.push_back(rgb_to_lab({channel(gen), channel(gen), channel(gen)}));
        const int kind = pick(gen);
        // Folders 1-3 (3 is removed below); paths that repeat within and
        // across folders; video frames, some repeated too.
        const qint64 folder_id = 1 + kind % 3;
        const std::string rel = kind < 20 ? "same" + std::to_string(kind % 4) + ".jpg"
                                          : "sub/é p" + std::to_string(id) + ".jpg";
        std::optional<qint64> frame;
        if (kind >= 90)
            frame = kind % 3;
        Json row = file_row(id, folder_id, rel, frame);
        row["color_lab_matrix"] = matrix(palette);
        rows.push_back(row);
        if (rows.size() == 1000) {
            db->add_data_batch(rows);
            rows = Json::array();
        }
    }
    // Palettes whose file row is gone (removed with the foreign keys off),
    // and a folder row removed the same way.
    db->execute_query_(QStringLiteral("PRAGMA foreign_keys = OFF; DELETE FROM FileBase WHERE file_id % 97 = 0; "
                                      "DELETE FROM FolderBase WHERE folder_id = 3;"),
                       {}, true, false, false, true);
    ColorSearchPic search;
    const std::map<qint64, QString> folders = {{1, folder}, {2, other}};
    for (const std::string colour : {"#ff0000", "#808080", "#3060a0", "#ffffff"}) {
        for (const double limit : {5.0, 20.0, 60.0}) {
            SCOPED_TRACE(colour + " " + std::to_string(limit));
            testing::internal::CaptureStdout();
            const SearchHits got = search.specific_color_image_search(colour, limit);
            const std::vector<std::int64_t> ids = search.color_image_search(colour, limit);
            testing::internal::GetCapturedStdout();
            std::map<qint64, PathRow> by_id;
            for (PathRow& row : db->select_paths(std::vector<qint64>(ids.begin(), ids.end())))
                by_id.emplace(row.file_id, std::move(row));
            SearchHits expected;
            std::set<std::tuple<qint64, qint64, QString>> seen;
            for (const std::int64_t id : ids) {
                const auto row = by_id.find(id);
                if (row == by_id.end())
                    continue;
                const PathRow& r = row->second;
                if (!seen.insert({r.folder_id, r.frame_second.value_or(-1), r.file_path}).second)
                    continue;
                const auto f = folders.find(r.folder_id);
                if (f == folders.end())
                    continue;
                expected.append(SearchHit{f->second + QLatin1Char('/') + r.file_path, std::nullopt, r.folder_id,
                                          f->second, r.frame_second});
            }
            if (limit > 10)
                EXPECT_GT(expected.size(), 50);
            EXPECT_EQ(got, expected);
        }
    }
    EXPECT_EQ(search.loads(), 1);
}

// A file row that moves or goes while its palette stays raises the change
// counter, so the held rows never name a path the library no longer has;
// a change of other columns leaves them loaded.
TEST_F(ColorSearchTest, FileRowChangesWithoutPaletteChangesAreFollowed)
{
    plant(10, 1, "red.jpg", {red});
    plant(11, 1, "red2.jpg", {red});
    ColorSearchPic search;
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")),
              (QStringList{QStringLiteral("a/red.jpg"), QStringLiteral("a/red2.jpg")}));
    db->execute_query_(QStringLiteral("UPDATE FileBase SET status = 1, width = 9 WHERE file_id = 10"), {}, true);
    EXPECT_EQ(search.specific_color_image_search("#ff0000").size(), 2);
    EXPECT_EQ(search.loads(), 1);
    db->execute_query_(QStringLiteral("UPDATE FileBase SET file_path = 'moved.jpg', frame_second = 4 WHERE file_id = 10"),
                       {}, true);
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")),
              (QStringList{QStringLiteral("a/moved.jpg@4"), QStringLiteral("a/red2.jpg")}));
    db->execute_query_(QStringLiteral("UPDATE FileBase SET folder_id = 2 WHERE file_id = 11"), {}, true);
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")),
              (QStringList{QStringLiteral("a/moved.jpg@4"), QStringLiteral("b/red2.jpg")}));
    db->execute_query_(QStringLiteral("PRAGMA foreign_keys = OFF; DELETE FROM FileBase WHERE file_id = 10;"), {}, true,
                       false, false, true);
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")), QStringList{QStringLiteral("b/red2.jpg")});
    EXPECT_EQ(search.loads(), 4);
    EXPECT_EQ(search.row_count(), 2u);  // the orphaned palette is held, never a hit
    // A file row without a palette changes no colour hit; one under the id
    // of the orphaned palette makes it a hit again.
    const auto insert_file = [&](qint64 id, const char* rel) {
        db->execute_query_(QStringLiteral("INSERT INTO FileBase (file_id, folder_id, file_name, file_path) "
                                          "VALUES (?, 1, ?, ?)"),
                           {id, QString::fromUtf8(rel), QString::fromUtf8(rel)}, true);
    };
    insert_file(12, "plain.jpg");
    EXPECT_EQ(search.specific_color_image_search("#ff0000").size(), 1);
    EXPECT_EQ(search.loads(), 4);
    insert_file(10, "back.jpg");
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")),
              (QStringList{QStringLiteral("a/back.jpg"), QStringLiteral("b/red2.jpg")}));
    EXPECT_EQ(search.loads(), 5);
}

// A library made before the file rows raised the counter gets the triggers
// when it is opened.
TEST_F(ColorSearchTest, OlderLibraryGetsTheFileRowTriggersOnOpening)
{
    plant(10, 1, "red.jpg", {red});
    db->execute_query_(QStringLiteral("DROP TRIGGER file_base_color_inserted; DROP TRIGGER file_base_color_deleted; "
                                      "DROP TRIGGER file_base_color_updated;"),
                       {}, true, false, false, true);
    const qint64 before = db->color_data_version();
    db->execute_query_(QStringLiteral("UPDATE FileBase SET file_path = 'x.jpg' WHERE file_id = 10"), {}, true);
    ASSERT_EQ(db->color_data_version(), before);
    KnowledgeBaseManager reopened;
    db->execute_query_(QStringLiteral("UPDATE FileBase SET file_path = 'y.jpg' WHERE file_id = 10"), {}, true);
    EXPECT_EQ(db->color_data_version(), before + 1);
    ColorSearchPic search;
    EXPECT_EQ(paths(search.specific_color_image_search("#ff0000")), QStringList{QStringLiteral("a/y.jpg")});
}

namespace {

// A reply [kind, columns, true] as the search process writes it.
QByteArray columns_reply(const SearchHits& hits)
{
    QByteArray written;
    QCborStreamWriter writer(&written);
    writer.startArray(3);
    writer.append(QStringLiteral("color"));
    write_hit_columns(writer, hits);
    writer.append(true);
    writer.endArray();
    return written;
}

}  // namespace

// Replies with many hits travel as columns; the window must get the same hits
// from them as from the list of hit maps, through the queue's decoding and the
// bridge thread's QVariant conversion alike.
TEST(SearchHitCborTest, ColumnsAndHitMapsGiveTheSameHits)
{
    SearchHit picture{QStringLiteral("/photos/a.jpg"), std::nullopt, 3, QStringLiteral("/photos"), std::nullopt};
    SearchHit frame{QStringLiteral("/视频/clip é.mp4"), std::nullopt, 9000000000LL, QStringLiteral("/视频"), 17};
    SearchHit scored{QStringLiteral("/p/b.png"), 0.8125, 1, QStringLiteral("/p"), std::nullopt};
    SearchHit whole_score{QStringLiteral("/p/c.png"), 1.0, 1, QStringLiteral("/p"), 0};
    SearchHit negative{QStringLiteral("/p/🙂 d.png"), -3.5e-300, -1, QStringLiteral("/p"), -5};
    // One folder id under two paths (a folder moved while the search ran).
    SearchHit moved{QStringLiteral("/new/a.jpg"), std::nullopt, 3, QStringLiteral("/new"), std::nullopt};
    SearchHit empty{};
    // Paths that are not their folder's path and a relative part travel whole.
    SearchHit outside{QStringLiteral("/other/x.jpg"), std::nullopt, 3, QStringLiteral("/photos"), std::nullopt};
    SearchHit lookalike{QStringLiteral("/photosX/a.jpg"), std::nullopt, 3, QStringLiteral("/photos"), std::nullopt};
    SearchHit the_folder{QStringLiteral("/photos"), std::nullopt, 3, QStringLiteral("/photos"), std::nullopt};
    SearchHit root{QStringLiteral("/x.jpg"), 2.0, 4, QStringLiteral("/"), std::nullopt};
    SearchHit no_folder{QStringLiteral("rel/x.jpg"), std::nullopt, 5, QString(), 1};
    SearchHits many;
    for (int i = 0; i < 5000; ++i)
        many.append(SearchHit{QStringLiteral("/f%1/sub/IMG_%2.jpg").arg(i % 7).arg(i), i % 3 ? std::optional<double>(i / 7.0) : std::nullopt,
                              i % 7, QStringLiteral("/f%1").arg(i % 7), i % 5 ? std::nullopt : std::optional<qint64>(i)});
    const std::vector<SearchHits> cases = {{},    {picture}, {picture, frame, scored, whole_score, negative, moved, empty, picture, outside, lookalike, the_folder, root, no_folder},
                                           many};
    for (const SearchHits& hits : cases) {
        SCOPED_TRACE(hits.size());
        const QByteArray bytes = columns_reply(hits);
        const QCborValue decoded = QCborValue::fromCbor(bytes);
        ASSERT_TRUE(decoded.isArray());
        EXPECT_EQ(hits_from_cbor(decoded.toArray().at(1)), hits);
        const QVariantList bridged = decoded.toArray().toVariantList();
        EXPECT_EQ(hits_from_variant(bridged.value(1)), hits);
        // The list of hit maps, as image replies still carry them.
        EXPECT_EQ(hits_from_variant(hits_to_cbor(hits).toVariant()), hits);
        EXPECT_EQ(hits_from_cbor(hits_to_cbor(hits)), hits);
        EXPECT_LE(bytes.size(), hit_columns_size(hits) + 16);
    }
    // UTF-16 keeps even what UTF-8 cannot carry.
    SearchHit lone{QString(QChar(0xd800)) + QStringLiteral("x.jpg"), std::nullopt, 1, QStringLiteral("/"), std::nullopt};
    EXPECT_EQ(hits_from_cbor(QCborValue::fromCbor(columns_reply({lone})).toArray().at(1)), SearchHits{lone});
}

// Columns that do not hold together are refused as a whole, never read past
// their ends.
TEST(SearchHitCborTest, BrokenColumnsAreRefused)
{
    const SearchHits hits = {SearchHit{QStringLiteral("/a/x.jpg"), 0.5, 1, QStringLiteral("/a"), std::nullopt},
                             SearchHit{QStringLiteral("/b/y.jpg"), std::nullopt, 2, QStringLiteral("/b"), 4}};
    const QCborMap good = QCborValue::fromCbor(columns_reply(hits)).toArray().at(1).toMap();
    ASSERT_EQ(hits_from_cbor(good), hits);
    const auto with = [&](const QString& key, const QCborValue& value) {
        QCborMap m = good;
        if (value.isUndefined())
            m.remove(key);
        else
            m.insert(key, value);
        return m;
    };
    const auto bytes = [&](const QString& key) { return good.value(key).toByteArray(); };
    QByteArray far_folder = bytes(QStringLiteral("folder"));
    far_folder[4] = 2;  // the second hit's folder index: only 0 and 1 exist
    QByteArray long_path = bytes(QStringLiteral("path_length"));
    long_path[4] = char(long_path[4] + 1);
    QByteArray short_path = bytes(QStringLiteral("path_length"));
    short_path[4] = char(short_path[4] - 1);
    QByteArray huge_path = bytes(QStringLiteral("path_length"));
    huge_path[7] = char(0xff);
    QByteArray odd_flags = bytes(QStringLiteral("flags"));
    odd_flags[0] = char(8);
    const struct {
        const char* name;
        QCborMap map;
    } cases[] = {
        {"count above the columns", with(QStringLiteral("count"), 3)},
        {"count below the columns", with(QStringLiteral("count"), 1)},
        {"count as text", with(QStringLiteral("count"), QStringLiteral("2"))},
        {"no folders", with(QStringLiteral("folders"), QCborValue())},
        {"folder entry not a pair", with(QStringLiteral("folders"), QCborArray{QCborArray{1}, QCborArray{2, QStringLiteral("/b")}})},
        {"folder path not text", with(QStringLiteral("folders"), QCborArray{QCborArray{1, 5}, QCborArray{2, QStringLiteral("/b")}})},
        {"folder index out of range", with(QStringLiteral("folder"), far_folder)},
        {"path longer than its column", with(QStringLiteral("path_length"), long_path)},
        {"path units left over", with(QStringLiteral("path_length"), short_path)},
        {"path length near 2^32", with(QStringLiteral("path_length"), huge_path)},
        {"odd path bytes", with(QStringLiteral("path"), bytes(QStringLiteral("path")) + 'x')},
        {"unknown flag", with(QStringLiteral("flags"), odd_flags)},
        {"score column short", with(QStringLiteral("score"), bytes(QStringLiteral("score")).chopped(1))},
        {"frame column long", with(QStringLiteral("frame_second"), bytes(QStringLiteral("frame_second")) + QByteArray(8, 0))},
        {"column as text", with(QStringLiteral("path"), QStringLiteral("/a/x.jpg"))},
        {"column missing", with(QStringLiteral("flags"), QCborValue(QCborValue::Undefined))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(hits_from_cbor(c.map));
        EXPECT_FALSE(hits_from_variant(QCborValue(c.map).toVariant()));
    }
    EXPECT_FALSE(hits_from_cbor(QStringLiteral("garbage")));
    EXPECT_FALSE(hits_from_cbor(QCborArray{1, 2}));
}
