// Builds a library of realistic file rows (camera and phone file names,
// video frames, Chinese and ASCII recognised text on a third of them) and
// prints the batch-insert rate at the save process's batch sizes and the
// latency of file-name and recognised-text searches.
//
//   db_bench [--rows N] [--queries N] [--dir FOLDER]

#include "../bench_args.h"
#include "modules/db_manager/database_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// UTF-8 literals drawn on twice: ocr_text() builds stored texts from them and main() picks search
// terms from the same list, so text queries look for words the library really holds. None may
// contain a space, because ocr_results() splits a text at spaces and would cut such a word in two.
const char* const kWords[] = {"发票", "金额", "欢迎光临", "营业时间", "出口", "停车场", "会议纪要", "合同",
                              "快递单号", "收据", "身份证", "银行", "生日快乐", "优惠券", "菜单", "价格",
                              "地铁站", "学校", "医院", "电话", "地址", "北京", "上海", "深圳",
                              "有限公司", "二维码", "扫码支付", "禁止吸烟", "安全出口", "注意事项"};
const char* const kAscii[] = {"WiFi", "password", "Total", "SALE", "Coffee", "OPEN", "Exit", "Invoice",
                              "No", "Tel", "www", "com", "VIP", "ATM", "USB", "Menu"};

// Source of all row content. The fixed seed makes each run draw the same sequence with a given
// standard library, so figures of two runs compare like with like. Adding, removing or reordering
// a draw changes everything generated after it.
struct Gen {
    std::mt19937_64 rng{20240514};
    // Both ends are included, so an index into an array needs its size minus one as `hi`.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }
    std::string date() { return std::to_string(uniform(2015, 2024)) + two(uniform(1, 12)) + two(uniform(1, 28)); }
    std::string time() { return two(uniform(0, 23)) + two(uniform(0, 59)) + two(uniform(0, 59)); }

    // A folder as a device leaves it: one naming scheme, a counter or clock
    // that moves forward, files in walk (name) order.
    struct Folder {
        // 0 to 9; selects the naming scheme in file_name(), with 9 handled by its default branch.
        int kind = 0;
        std::string dir;
        long long counter = 0;
        long long clock = 0;  // seconds since 2015-01-01
    };
    Folder folder;
    // Starts at zero so that the first file_name() call sets up a folder before using it.
    int left_in_folder = 0;

    // Turns the clock into a plausible stamp with simplified arithmetic: years of 365 days, months
    // of 31 and a day number that cycles through 1 to 28, so that every month has the day it
    // names. For t = 8643661 the day is 100 and the rest 3661 s: month 1 + 100 / 31 = 4, day 1 +
    // 100 % 28 = 17, which with "", "_", "" gives 20150417_010101.
    static std::string stamp(long long t, const char* date_sep, const char* mid, const char* time_sep)
    {
        const long long day = t / 86400, sec = t % 86400;
        const int year = 2015 + static_cast<int>(day / 365), doy = static_cast<int>(day % 365);
        const int month = 1 + doy / 31 % 12, mday = 1 + doy % 28;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d%s%02d%s%02d%s%02lld%s%02lld%s%02lld", year, date_sep, month, date_sep,
                      mday, mid, sec / 3600, time_sep, sec / 60 % 60, time_sep, sec % 60);
        return buf;
    }

    // Returns the next name and sets both output arguments on each call. The current folder lives
    // in the generator, not in the caller, so a later make_rows() call carries on in the folder
    // where the previous one stopped.
    std::string file_name(bool& video, std::string& dir)
    {
        if (left_in_folder == 0) {
            folder.kind = uniform(0, 9);
            folder.dir = (folder.kind == 3 ? "WeiXin/" : folder.kind == 4 ? "Screenshots/" : "DCIM/") +
                         std::to_string(uniform(100, 999)) + "_" + std::to_string(uniform(0, 99999));
            folder.counter = uniform(1, 5000);
            folder.clock = static_cast<long long>(uniform(0, 9 * 365)) * 86400 + uniform(0, 86399);
            // A folder keeps its scheme and path for 200 to 2,000 names, so long runs of rows
            // share a path prefix.
            left_in_folder = uniform(200, 2000);
        }
        --left_in_folder;
        folder.counter += 1;
        // At least one second forward, so the clock never stands still or runs back inside a
        // folder.
        folder.clock += uniform(1, 900);
        dir = folder.dir;
        video = false;
        const long long t = folder.clock;
        switch (folder.kind) {
        case 0: return "IMG_" + stamp(t, "", "_", "") + ".jpg";
        case 1: return "IMG_" + std::to_string(folder.counter % 10000) + ".HEIC";
        // Adding 10000 keeps the number at five digits: counter 42 gives DSC10042.JPG.
        case 2: return "DSC" + std::to_string(10000 + folder.counter % 90000) + ".JPG";
        case 3: return "微信图片_" + stamp(t, "", "", "") + ".jpg";
        case 4: return "Screenshot_" + stamp(t, "-", "-", "-") + "_com.tencent.mm.jpg";
        // Milliseconds: the clock times 1000 plus a random 0 to 999, on top of a fixed base.
        case 5: return "mmexport" + std::to_string(1420070400000LL + t * 1000 + uniform(0, 999)) + ".jpg";
        case 6: return "PXL_" + stamp(t, "", "_", "") + std::to_string(uniform(100, 999)) + ".jpg";
        case 7: return "DJI_" + std::to_string(folder.counter % 10000) + ".JPG";
        case 8: return "截图 " + stamp(t, "-", " ", ".") + ".png";
        default:
            // Phones mix short clips into the camera folder.
            if (uniform(0, 4) == 0) {
                // The only branch that reports a video: one name in five, and only in folders of
                // kind 9.
                video = true;
                return "VID_" + stamp(t, "", "_", "") + ".mp4";
            }
            return "IMG_" + stamp(t, "", "_", "") + ".jpg";
        }
    }

    // Joins two to eight pieces with single spaces and no space at either end, the form
    // ocr_results() relies on to recover exactly the same pieces.
    std::string ocr_text()
    {
        std::string text;
        const int pieces = uniform(2, 8);
        for (int i = 0; i < pieces; ++i) {
            if (!text.empty())
                text += ' ';
            // Of the four values two stand for Chinese words, so about half the pieces are
            // Chinese, a quarter ASCII and a quarter numbers.
            const int kind = uniform(0, 3);
            if (kind <= 1)
                text += kWords[uniform(0, std::size(kWords) - 1)];
            else if (kind == 2)
                text += kAscii[uniform(0, std::size(kAscii) - 1)];
            else
                text += std::to_string(uniform(1, 99999));
        }
        return text;
    }
};

// Makes one entry per space-separated piece, each with the same two points and the same 0.9; only
// the text varies. For "No Tel" the first round takes 0 to 2, the second starts at 3 and takes the
// rest up to 6, and start = 7 ends the loop.
Json ocr_results(const std::string& text)
{
    Json out = Json::array();
    std::size_t start = 0;
    while (start <= text.size()) {
        // A failed find() returns npos, the largest size_t, so min() turns it into the end of the
        // text for the last piece.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        out.push_back(Json::array({Json::array({Json::array({0, 0}), Json::array({1, 1})}), text.substr(start, end - start), 0.9}));
        start = end + 1;
    }
    return out;
}

// Records of `count` rows of one folder; a video gives 3 to 12 frame rows.
std::vector<Json> make_rows(Gen& gen, qint64 folder_id, qint64& next_id, int count)
{
    std::vector<Json> rows;
    rows.reserve(static_cast<std::size_t>(count));
    // Returns exactly `count` rows: the inner loop checks the limit too, so a video at the end is
    // cut short instead of overshooting.
    while (static_cast<int>(rows.size()) < count) {
        bool video = false;
        std::string dir;
        const std::string name = gen.file_name(video, dir);
        const std::string rel = dir + "/" + name;
        const int frames = video ? gen.uniform(3, 12) : 1;
        for (int f = 0; f < frames && static_cast<int>(rows.size()) < count; ++f) {
            // Frames of one video share name and path and differ in file_id and frame_second (0,
            // 1, 2...); a picture has a null frame_second. The id counter belongs to the caller,
            // so ids stay unique across calls.
            Json r = {{"file_id", next_id++}, {"folder_id", folder_id}, {"file_name", name}, {"file_path_split", rel},
                      {"file_info", nullptr}, {"status", 0}, {"frame_second", video ? Json(f) : Json(nullptr)},
                      {"del_key", 0}, {"width", 4032}, {"height", 3024}, {"color_lab_matrix", nullptr},
                      {"ocr_results", nullptr}};
            if (gen.uniform(0, 2) == 0)
                r["ocr_results"] = ocr_results(gen.ocr_text());
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

// Returns the wall seconds for all rows, including the copying of rows into each Json list.
// `batch` must be positive or the loop would not advance.
double insert_all(const KnowledgeBaseManager& db, const std::vector<Json>& rows, int batch)
{
    const auto start = Clock::now();
    for (std::size_t i = 0; i < rows.size(); i += static_cast<std::size_t>(batch)) {
        Json list = Json::array();
        // The last batch may be short: 300 rows at 48 make six full batches and one of 12.
        for (std::size_t j = i; j < std::min(rows.size(), i + static_cast<std::size_t>(batch)); ++j)
            list.push_back(rows[j]);
        db.add_data_batch(list);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Stats {
    double median = 0, p95 = 0, max = 0, mean_hits = 0;
};

// Times each query once, on its own, and counts its hits through the result's size(). `queries`
// must not be empty, since the median and maximum are read straight from the sorted times.
template <typename Search>
Stats measure(const std::vector<QString>& queries, Search search)
{
    std::vector<double> ms;
    double hits = 0;
    for (const QString& q : queries) {
        const auto start = Clock::now();
        hits += static_cast<double>(search(q).size());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    Stats s;
    s.median = ms[ms.size() / 2];
    // For 300 queries this is index 285, for 50 it is 47; the min() keeps the index inside the
    // vector.
    s.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    s.max = ms.back();
    s.mean_hits = hits / static_cast<double>(queries.size());
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv, "usage: db_bench [--rows N] [--queries N] [--dir FOLDER]\n"
                                       "Builds a library of N file rows (100,000) in FOLDER (a temporary folder) and prints\n"
                                       "insert rates and search latencies.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    int total = 100000;
    int query_count = 300;
    QString dir_arg;
    const QStringList args = app.arguments();
    // Reads options as pairs of name and value. An unknown name is skipped along with its value,
    // and a last name without a value is ignored.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--rows"))
            total = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--queries"))
            query_count = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--dir"))
            dir_arg = args[i + 1];
    }
    if (!bench::folder_or_empty("db_bench", "--dir", dir_arg))
        return 2;
    QTemporaryDir temp;
    const QString dir = dir_arg.isEmpty() ? temp.path() : dir_arg;
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/img.db");

    try {
        KnowledgeBaseManager db(path);
        // Folder 1 holds the library that is searched later; folder 2 takes only the rows of the
        // insert rounds, so they can be deleted without touching the library.
        db.insert_folder(1, QStringLiteral("/photos/phone"), Json{{"is_ocr", true}});
        db.insert_folder(2, QStringLiteral("/photos/bench"), Json{{"is_ocr", true}});
        Gen gen;
        qint64 next_id = 1;

        // The library, in loader-sized batches of 48.
        std::printf("building a library of %d file rows in %s\n", total, qPrintable(path));
        // Rows are generated before the clock in insert_all() starts. Starting from id 1, the
        // library gets exactly the ids 1 to `total`, which the select_paths round depends on.
        const std::vector<Json> library = make_rows(gen, 1, next_id, total);
        const double build_s = insert_all(db, library, 48);
        std::printf("library built: %.1f s, %.0f rows/s at batch 48, file %.1f MB\n", build_s, total / build_s,
                    static_cast<double>(QFileInfo(path).size()) / 1e6);

        // Insert rates into the full library at the save process's batch sizes.
        std::printf("\nbatch insert into the full library (2,000 rows per size, one transaction per batch)\n");
        for (int batch : {1, 8, 24, 48, 96, 480}) {
            // Batch 1 needs a call per row, 300 here, against 42 calls for 2,000 rows at 48. Both
            // printed figures divide by `rows`, so the sizes still compare.
            const int rows = batch == 1 ? 300 : 2000;
            const std::vector<Json> extra = make_rows(gen, 2, next_id, rows);
            const double s = insert_all(db, extra, batch);
            std::printf("  batch %4d: %8.0f rows/s  (%.1f ms per batch)\n", batch, rows / s, 1000.0 * s * batch / rows);
            // Empties folder 2 outside the timed part, so each batch size starts with the same
            // library rows.
            db.execute_query_(QStringLiteral("DELETE FROM FileBase WHERE folder_id = 2"), {}, true);
        }

        // Realistic queries: fragments of stored names and words of the texts.
        std::vector<QString> name_queries, text_queries;
        // Its own seed keeps the choice of queries independent of how many draws the row generator
        // has made.
        std::mt19937_64 pick(7);
        const char* const name_stems[] = {"IMG_", "DSC", "微信图片", "Screenshot", "mmexport", "PXL_", "DJI_", "截图", "VID_", "heic"};
        for (int i = 0; i < query_count; ++i) {
            const Json& row = library[pick() % library.size()];
            const std::string name = row["file_name"].get<std::string>();
            switch (i % 4) {
            case 0: name_queries.push_back(QString::fromStdString(name)); break;                  // whole name
            // The cut counts bytes, yet it never splits a Chinese character: the longest such
            // prefix is 13 bytes of a 31-byte name, which is cut at byte 15.
            case 1: name_queries.push_back(QString::fromStdString(name.substr(0, name.size() / 2))); break;  // typed half
            // A stem plus a year, such as IMG_2018. Some pairs occur in no generated name, DSC2018
            // for one, so searches without a match are timed too.
            case 2: name_queries.push_back(QString::fromUtf8(name_stems[pick() % std::size(name_stems)]) +
                                           QString::number(2015 + static_cast<int>(pick() % 10))); break;
            default: name_queries.push_back(QString::fromUtf8(name_stems[pick() % std::size(name_stems)])); break;
            }
            switch (i % 3) {
            case 0: text_queries.push_back(QString::fromUtf8(kWords[pick() % std::size(kWords)])); break;
            case 1: text_queries.push_back(QString::fromUtf8(kWords[pick() % std::size(kWords)]) + QStringLiteral(" ") +
                                           QString::fromUtf8(kWords[pick() % std::size(kWords)])); break;
            default: text_queries.push_back(QString::fromUtf8(kAscii[pick() % std::size(kAscii)])); break;
            }
        }

        const Stats names = measure(name_queries, [&](const QString& q) { return db.search_file_name(q); });
        const Stats texts = measure(text_queries, [&](const QString& q) { return db.search_text_content(q); });
        std::vector<qint64> ids;
        for (int i = 0; i < 1000; ++i)
            ids.push_back(1 + static_cast<qint64>(pick() % static_cast<unsigned>(total)));
        // The strings are empty and ignored by the lambda; they only make measure() repeat the
        // same 1,000-id lookup 50 times.
        std::vector<QString> id_rounds(50);
        std::fflush(stdout);
        const Stats lookups = measure(id_rounds, [&](const QString&) { return db.select_paths(ids); });

        std::printf("\nquery latency over %d rows (%d queries each; each call opens its own connection)\n", total,
                    query_count);
        std::printf("  file name:        median %6.2f ms  p95 %6.2f ms  max %6.2f ms  (%.0f hits on average)\n",
                    names.median, names.p95, names.max, names.mean_hits);
        std::printf("  recognised text:  median %6.2f ms  p95 %6.2f ms  max %6.2f ms  (%.0f hits on average)\n",
                    texts.median, texts.p95, texts.max, texts.mean_hits);
        std::printf("  select_paths 1000 ids: median %6.2f ms  p95 %6.2f ms\n", lookups.median, lookups.p95);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "db_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
