#include "modules/search_module/color/search_color.h"
#include "modules/search_module/search/color_search.h"
#include "search_test_support.h"

#include <QCborArray>
#include <QCborStreamWriter>

#include <algorithm>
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

// Replies with many hits are written straight into CBOR: the bytes must be
// those of the value tree the receivers decode, for every form of hit.
TEST(SearchHitCborTest, HitsWrittenStraightEncodeAsTheirValueTree)
{
    SearchHit picture{QStringLiteral("/photos/a.jpg"), std::nullopt, 3, QStringLiteral("/photos"), std::nullopt};
    SearchHit frame{QStringLiteral("/视频/clip é.mp4"), std::nullopt, 9000000000LL, QStringLiteral("/视频"), 17};
    SearchHit scored{QStringLiteral("/p/b.png"), 0.8125, 1, QStringLiteral("/p"), std::nullopt};
    SearchHit whole_score{QStringLiteral("/p/c.png"), 1.0, 1, QStringLiteral("/p"), 0};
    SearchHit empty{};
    const std::vector<SearchHits> cases = {{}, {picture}, {picture, frame, scored, whole_score, empty}};
    for (const SearchHits& hits : cases) {
        QByteArray written;
        {
            QCborStreamWriter writer(&written);
            writer.startArray(3);
            writer.append(QStringLiteral("color"));
            write_hits_cbor(writer, hits);
            writer.append(true);
            writer.endArray();
        }
        const QCborValue tree(QCborArray{QCborValue(QStringLiteral("color")), hits_to_cbor(hits), QCborValue(true)});
        EXPECT_EQ(written, tree.toCbor()) << hits.size();
        EXPECT_EQ(QCborValue::fromCbor(written), tree) << hits.size();
    }
}
