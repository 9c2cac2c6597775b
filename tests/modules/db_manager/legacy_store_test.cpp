// The legacy feature store: connection pool, pool wrapper and query class.

#include "modules/db_manager/database.h"
#include "temp_workdir.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

// Exercises the older feature store on a feature.db in the test's working folder. A shared
// ConnPool opens the connections; ConnPoolRAII and SQLiteSQLAL each borrow one and give it back at
// their end, and page sequences keep the borrowed connection of the query object they came from.
// Borrowing through a wrapper also runs the schema step, and main_body appears only with the
// second opening, so tests that store records first open and drop one wrapper. Several messages go
// to standard output, which the tests capture around the call that prints them.
class LegacyStoreTest : public WorkDirTest {
protected:
    QString store() const { return work.file(QStringLiteral("feature.db")); }
    // Builds a record with all the keys that storing needs; path is simply folder and name joined.
    // A non-null image_info is what count_category_failure counts later on.
    static Json record(qint64 id, const std::string& name, const std::string& folder, Json image_info = nullptr)
    {
        return Json{{"id", id},           {"file_name", name}, {"path", folder + "/" + name},
                    {"folder_path", folder}, {"image_info", image_info}, {"main_body", "人物"},
                    {"img_feature", nullptr}};
    }
};

TEST_F(LegacyStoreTest, PoolLendsLastReturnedFirstAndNeverWaitsWhenEmpty)
{
    auto pool = std::make_shared<ConnPool>(store(), 2, QStringLiteral("k3y"));
    EXPECT_EQ(pool->max_conn(), 2);
    EXPECT_EQ(pool->semaphore_bound(), 2);
    auto a = pool->get_connection();
    auto b = pool->get_connection();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool->get_free_conn(), 0);
    EXPECT_EQ(pool->get_connection(), nullptr);  // at once, no wait
    // The raw handle is noted before b is moved into the pool, because b is empty afterwards and
    // could not be compared.
    sqlite3* b_handle = b->handle();
    EXPECT_TRUE(pool->release_connection(std::move(a)));
    EXPECT_TRUE(pool->release_connection(std::move(b)));
    EXPECT_EQ(pool->get_free_conn(), 2);
    auto next = pool->get_connection();
    // a went back first and b second, so getting b's handle shows that the pool hands out the
    // latest return.
    EXPECT_EQ(next->handle(), b_handle);
    // A null connection is refused and leaves the free count at 1.
    EXPECT_FALSE(pool->release_connection(nullptr));
    EXPECT_EQ(pool->get_free_conn(), 1);

    // Destroying closes only the free connections; the lent one comes back later.
    pool->destroy_pool();
    EXPECT_EQ(pool->get_free_conn(), 0);
    // A destroyed pool still accepts a returned connection, so a borrower that ends late can hand
    // its connection back as usual.
    EXPECT_TRUE(pool->release_connection(std::move(next)));
    EXPECT_EQ(pool->get_free_conn(), 1);
}

// A wrapper or a page sequence can only be made from shared handles, so
// nothing can outlive what it uses.
static_assert(!std::is_constructible_v<ConnPoolRAII, const QString&, ConnPool&>);
static_assert(!std::is_constructible_v<PageSequence, ConnPoolRAII&, QString, QVariantList, int>);

TEST_F(LegacyStoreTest, PagesAndWrappersKeepTheirPoolAlive)
{
    std::optional<PageSequence> pages;
    std::shared_ptr<ConnPoolRAII> wrapper;
    // A weak pointer watches the pool without keeping it alive, so expired() tells when the last
    // real user has gone.
    std::weak_ptr<ConnPool> watch;
    {
        // Two connections are needed at the same time: one for the query object, later held by its
        // pages, and one for the wrapper.
        auto pool = std::make_shared<ConnPool>(store(), 2);
        watch = pool;
        { ConnPoolRAII upgrade(QStringLiteral("feature_table"), pool); }  // main_body comes with the second opening
        SQLiteSQLAL sql(pool);
        Json batch = Json::array();
        for (int i = 0; i < 5; ++i)
            batch.push_back(record(i, "p" + std::to_string(i) + ".jpg", "lib"));
        ASSERT_EQ(sql.add_data_batch(batch).code, 1);
        pages.emplace(sql.get_path_in_batches(2));
        wrapper = std::make_shared<ConnPoolRAII>(QStringLiteral("feature_table"), pool);
    }
    // The pool's own handle and the query object are gone; the pages and the
    // wrapper still work on it.
    ASSERT_FALSE(watch.expired());
    std::vector<qsizetype> sizes;
    while (auto page = pages->next())
        sizes.push_back(page->size());
    EXPECT_EQ(sizes, (std::vector<qsizetype>{2, 2, 1}));
    EXPECT_EQ(wrapper->query(QStringLiteral("SELECT COUNT(*) FROM feature_table")).rows.value(0).value(0).toInt(), 5);
    pages.reset();
    // The pages gave back one connection and the wrapper still holds the other, so one of two is
    // free. The pointer from lock() lasts for this statement only and does not extend the life of
    // the pool.
    EXPECT_EQ(watch.lock()->get_free_conn(), 1);  // the query object's connection came back
    wrapper.reset();
    EXPECT_TRUE(watch.expired());  // the last user closed the pool
}

TEST_F(LegacyStoreTest, ReleasingAboveTheBoundIsReported)
{
    // The pool keeps its one connection, so the extra one handed in below goes past the bound. It
    // is reported, yet accepted: the call returns true and two are free.
    auto pool = std::make_shared<ConnPool>(store(), 1);
    testing::internal::CaptureStdout();
    SqliteConnection::Options options;
    options.simple_fts = false;
    EXPECT_TRUE(pool->release_connection(std::make_unique<SqliteConnection>(SqliteConnection::open(store(), options))));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("超出计数器上限."), std::string::npos);
    EXPECT_EQ(pool->get_free_conn(), 2);
}

TEST_F(LegacyStoreTest, UnopenablePoolLendsNothingAndWrapperFails)
{
    testing::internal::CaptureStdout();
    // SQLite creates a missing database file but not missing directories, so both openings fail;
    // each is reported with its index, 0 and 1.
    auto pool = std::make_shared<ConnPool>(work.file(QStringLiteral("missing/dir/feature.db")), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Get Sqlite Connection Failed: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Get Sqlite Connection Failed: 1"), std::string::npos) << out;
    // The value follows the connections that really opened, not the 2 that were asked for.
    EXPECT_EQ(pool->max_conn(), 0);
    EXPECT_EQ(pool->get_connection(), nullptr);
    EXPECT_THROW(SQLiteSQLAL store(pool), DbError);
}

TEST_F(LegacyStoreTest, SchemaStepCreatesThenUpgrades)
{
    auto pool = std::make_shared<ConnPool>(store(), 3);
    // Each call opens a wrapper of its own, so it runs the schema step again and needs a free
    // connection in the pool.
    const auto columns = [&] {
        ConnPoolRAII w(QStringLiteral("feature_table"), pool);
        QStringList names;
        for (const DbRow& r : w.query(QStringLiteral("PRAGMA table_info(feature_table)")).rows)
            names.append(r.value(1).toString());
        // Column 1 of a table_info row is the column name.
        return names.join(u',').toStdString();
    };
    testing::internal::CaptureStdout();
    { ConnPoolRAII first(QStringLiteral("feature_table"), pool); }
    std::string out = testing::internal::GetCapturedStdout();
    {
        ConnPoolRAII w(QStringLiteral("feature_table"), pool);
        // This is the second opening. The inner block ends before columns() is called, which gives
        // the connection back.
        const ReadResult idx = w.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type='index' ORDER BY name"));
        QStringList names;
        for (const DbRow& r : idx.rows)
            names.append(r.value(0).toString());
        EXPECT_EQ(names.join(u',').toStdString(),
                  "category_image_info_index,category_index,category_path_index,image_info_index,path_md5_index");
    }
    EXPECT_EQ(columns(), "id,file_name,path,category,image_info,updates,img_feature,main_body");
    testing::internal::CaptureStdout();
    { ConnPoolRAII third(QStringLiteral("feature_table"), pool); }
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Column main_body has been successfully added."), std::string::npos) << out;
    EXPECT_NE(out.find("Index 'image_info_index' already exists."), std::string::npos) << out;
    // The counter script creates nothing.
    ConnPoolRAII w(QStringLiteral("feature_table"), pool);
    EXPECT_FALSE(w.is_exist(QStringLiteral("category_counter")));
    // The text is compared as a whole name, quotes included, and no table is called that.
    EXPECT_FALSE(w.is_exist(QStringLiteral("x' OR '1'='1")));
    // The table name has to be a plain identifier, since SQL cannot take a table name as a bound
    // parameter. The refusal comes from the constructor, after it has borrowed a connection.
    EXPECT_THROW(ConnPoolRAII(QStringLiteral("t; DROP TABLE feature_table"), pool), DbError);
    EXPECT_EQ(pool->get_free_conn(), 2);  // the refused wrapper gave its connection back
}

TEST_F(LegacyStoreTest, ExecuteAndQueryReportResults)
{
    auto pool = std::make_shared<ConnPool>(store(), 1);
    ConnPoolRAII w(QStringLiteral("feature_table"), pool);
    const QString insert = QStringLiteral("INSERT INTO feature_table (id, file_name) VALUES (?, ?)");
    // With true as the last argument the list holds one parameter row per run of the statement;
    // without it the list is the parameters of a single run.
    WriteResult r = w.execute(insert, {QVariantList{1, QStringLiteral("a")}, QVariantList{2, QStringLiteral("b")},
                                       QVariantList{3, QStringLiteral("c")}},
                              true);
    EXPECT_EQ(r.code, 1);
    r = w.execute(insert, {2, QStringLiteral("dup")});
    // Result codes: 1 is success, 0 a clash with existing data, and -1 another SQL error such as a
    // missing table. These failures are returned, not thrown.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.detail.startsWith(QStringLiteral("Operation failed due to data duplication: "))) << r.detail.toStdString();
    r = w.execute(QStringLiteral("INSERT INTO nowhere VALUES (1)"));
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(r.detail.contains(QStringLiteral("no such table"))) << r.detail.toStdString();
    // A failed many-write leaves nothing pending.
    r = w.execute(insert, {QVariantList{4, QStringLiteral("d")}, QVariantList{1, QStringLiteral("x")}}, true);
    EXPECT_EQ(r.code, 0);
    ReadResult q = w.query(QStringLiteral("SELECT id FROM feature_table ORDER BY id"));
    ASSERT_TRUE(q.ok);
    EXPECT_EQ(q.rows.size(), 3);
    q = w.query(QStringLiteral("SELECT * FROM feature_table WHERE id = ?"), {42});
    // No match is a successful read with an empty list; ok turns false only when the statement
    // itself fails, as the next query does.
    EXPECT_TRUE(q.ok);
    EXPECT_TRUE(q.rows.isEmpty());
    q = w.query(QStringLiteral("SELEC nonsense"));
    EXPECT_FALSE(q.ok);
    EXPECT_FALSE(q.error.isEmpty());
    EXPECT_TRUE(w.query(QStringLiteral("SELECT 1")).ok);  // the lock is free again
}

TEST_F(LegacyStoreTest, QueriesOverPicturesOfTwoFolders)
{
    // The folders have to exist, because canonicalFilePath below gives an empty string for a
    // missing one.
    ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("lib/a")));
    ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("lib/b")));
    auto pool = std::make_shared<ConnPool>(store(), 2);
    { ConnPoolRAII upgrade(QStringLiteral("feature_table"), pool); }  // a store opened before: main_body exists
    testing::internal::CaptureStdout();
    SQLiteSQLAL sql(pool);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("sqlite 启动"), std::string::npos);

    Json batch = Json::array();
    // i % 50 == 0 holds for 0, 50, 100, 150 and 200, which gives the five failures counted below.
    for (int i = 0; i < 250; ++i)
        batch.push_back(record(i, "IMG_" + std::to_string(i) + ".jpg", "lib/a", i % 50 == 0 ? Json("bad") : Json(nullptr)));
    batch.push_back(record(1000, "it's_100%_mine.jpg", "lib/b"));
    EXPECT_EQ(sql.add_data_batch(batch).code, 1);
    // A repeated id is reported by code 0, while the record without main_body below raises
    // DbError: clashes are results, incomplete input is an error.
    EXPECT_EQ(sql.add_data(record(1000, "again.jpg", "lib/b")).code, 0);
    Json incomplete = record(2000, "x.jpg", "lib/b");
    incomplete.erase("main_body");
    EXPECT_THROW(sql.add_data(incomplete), DbError);

    const QString a = QFileInfo(work.file(QStringLiteral("lib/a"))).canonicalFilePath();
    // A relative folder addresses the resolved one.
    EXPECT_EQ(sql.count_category_data(QStringLiteral("lib/a")), std::optional<qint64>(250));
    EXPECT_EQ(sql.count_category_data(a + QStringLiteral("/")), std::optional<qint64>(250));
    EXPECT_EQ(sql.count_category_data(), std::optional<qint64>(251));
    EXPECT_EQ(sql.count_category_failure(QStringLiteral("lib/a")), std::optional<qint64>(5));
    // Every record has a null img_feature, so the count covers both folders: 250 + 1.
    EXPECT_EQ(sql.count_category_data_feature_is_none(), std::optional<qint64>(251));
    EXPECT_EQ(sql.select_image_info(QStringLiteral("lib/a"))->size(), 5);

    const ReadResult cats = sql.search_category();
    ASSERT_EQ(cats.rows.size(), 2);
    EXPECT_TRUE(cats.rows[0].value(0).toString().endsWith(QStringLiteral("lib/b")));

    // Pages of 100, 100 and 50; page size 0 gives none.
    PageSequence pages = sql.get_data_in_batches(100, QStringLiteral("lib/a"));
    std::vector<qsizetype> sizes;
    while (auto page = pages.next())
        sizes.push_back(page->size());
    EXPECT_EQ(sizes, (std::vector<qsizetype>{100, 100, 50}));
    // Size 0 is allowed and ends at once without a page; a negative size is refused with an error
    // in a later test.
    EXPECT_FALSE(sql.get_path_in_batches(0).next().has_value());

    // LIKE: an apostrophe is plain, % and _ are wildcards.
    EXPECT_EQ(sql.like_search(QStringLiteral("it's")).rows.size(), 1);
    EXPECT_EQ(sql.like_search(QStringLiteral("100%_m")).rows.size(), 1);
    // Each _ stands for one character and the term may match inside a name: IMG_1.jpg (the dot
    // fills the last place), IMG_10 to IMG_19 and IMG_100 to IMG_199, so 1 + 10 + 100 = 111.
    EXPECT_EQ(sql.like_search(QStringLiteral("IMG_1_")).rows.size(), 111);

    std::vector<qint64> ids;
    for (qint64 i = 0; i < 2500; ++i)
        ids.push_back(i);
    // Of the ids 0 to 2499, the 250 pictures and number 1000 exist; ids without a row are passed
    // over without an error.
    EXPECT_EQ(sql.select_paths(ids).size(), 251);
    EXPECT_EQ(sql.select_path(7).rows.value(0).value(1).toString(), QStringLiteral("人物"));

    // An empty list counts as success and deletes nothing: the total drops from 251 to 249 only
    // through ids 0 and 1 on the next line.
    EXPECT_EQ(sql.del_data_ids({}).code, 1);
    EXPECT_EQ(sql.del_data_ids({0, 1}).code, 1);
    EXPECT_EQ(sql.count_category_data(), std::optional<qint64>(249));

    QStringList paths;
    // These are 1000 paths, but just IMG_2 to IMG_249 exist, 248 of them. From 249 rows that
    // leaves one, the picture in lib/b.
    for (int i = 2; i < 1002; ++i)
        paths.append(QStringLiteral("lib/a/IMG_%1.jpg").arg(i));
    testing::internal::CaptureStdout();
    sql.del_data_paths_batch(paths);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Successfully deleted batch starting at index 0\n"), std::string::npos) << out;
    // The second batch starts at 999, so a batch takes 999 paths and this one holds the single
    // path left over.
    EXPECT_NE(out.find("Successfully deleted batch starting at index 999\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Database vacuumed successfully."), std::string::npos) << out;
    EXPECT_EQ(sql.count_category_data(), std::optional<qint64>(1));

    EXPECT_EQ(sql.del_data_category(QStringLiteral("lib/b")).code, 1);
    EXPECT_EQ(sql.count_category_data(), std::optional<qint64>(0));
    // A null folder is refused here, although count_category_data without a folder counts the
    // whole store; deleting has no such meaning.
    EXPECT_THROW(sql.del_data_category(QString()), DbError);
    EXPECT_EQ(SQLiteSQLAL::update().size(), 19);
}

// Inputs that cannot be stored or paged are refused before any statement.
TEST_F(LegacyStoreTest, UnusableInputIsRefused)
{
    auto pool = std::make_shared<ConnPool>(store(), 1);
    SQLiteSQLAL sql(pool);
    for (const Json& folder : {Json(nullptr), Json(7), Json::array()}) {
        Json r = record(1, "a.jpg", "lib");
        r["folder_path"] = folder;
        EXPECT_THROW(sql.add_data(r), DbError) << folder.dump();
        // The valid record stands first in the list, so the zero count below shows that it is not
        // stored on its own when a later one is refused.
        EXPECT_THROW(sql.add_data_batch(Json::array({record(2, "b.jpg", "lib"), r})), DbError) << folder.dump();
    }
    EXPECT_THROW(sql.add_data_batch(record(3, "c.jpg", "lib")), DbError);  // a record, not a list
    EXPECT_EQ(sql.count_category_data(), std::optional<qint64>(0));
    // The error comes from making the sequence, not from its first next().
    EXPECT_THROW(sql.get_data_in_batches(-1), DbError);
    EXPECT_THROW(sql.get_path_in_batches(-100, QStringLiteral("lib")), DbError);
}

// Identifier lists longer than SQLite's bound-parameter limit still work.
TEST_F(LegacyStoreTest, LongIdentifierListsAreNotLimitedByParameters)
{
    auto pool = std::make_shared<ConnPool>(store(), 1);
    { ConnPoolRAII upgrade(QStringLiteral("feature_table"), pool); }  // main_body comes with the second opening
    SQLiteSQLAL sql(pool);
    Json batch = Json::array();
    for (int i = 0; i < 5; ++i)
        batch.push_back(record(i * 10000, "p" + std::to_string(i) + ".jpg", "lib"));
    ASSERT_EQ(sql.add_data_batch(batch).code, 1);
    std::vector<qint64> ids;
    for (qint64 i = 0; i < 40001; ++i)
        ids.push_back(i);
    // The second argument equals the length of the list, 40001, which is above the 32766
    // parameters that current SQLite builds allow in one statement by default.
    EXPECT_EQ(sql.select_paths(ids, 40001).size(), 5);
    const WriteResult r = sql.del_data_ids(ids);
    EXPECT_EQ(r.code, 1) << r.detail.toStdString();
    // Zero rows means that id 40000, at the end of the list, was reached as well.
    EXPECT_EQ(sql.count_category_data(), std::optional<qint64>(0));
}

}  // namespace
