/*
 * Drives the settings access object over a real settings.json in the test's working folder:
 * defaults, skipped and forced writes, refused keys, and values written by another process.
 * set_value() returns true for a skipped write as well, so the tests look at the file to tell
 * whether anything was stored. The last test checks the loose JSON comparison on its own, with a
 * table of pairs.
 */
#include "modules/settings/setting_change_value.h"

#include "temp_workdir.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

// A file that cannot be opened gives an empty array, the same as an empty file; Json::parse() then
// throws on it.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class AccessObjectTest : public WorkDirTest {
protected:
    SettingChangeValue& access() { return SettingChangeValueFactory::create_setting_change_value(); }
    QByteArray file() { return read_all(work.file(QStringLiteral("settings.json"))); }
};

TEST_F(AccessObjectTest, DefaultsAndFolderKeys)
{
    auto& a = access();
    EXPECT_EQ(&a, &SettingChangeValueFactory::create_setting_change_value());
    EXPECT_EQ(a.get_value("SCAN_TIME"), 24);
    EXPECT_EQ(a.get_value("search_param"), Json::parse(R"({"TOP_K":120,"PERCENT":30})"));
    EXPECT_EQ(a.get_value("main_body_select_value"), "其他");
    EXPECT_TRUE(a.get_value("NEXT_SCAN_TIME").is_null());
    EXPECT_TRUE(a.get_value("no_such_key").is_null());
    EXPECT_TRUE(QFileInfo(a.get_text("temp_folder")).isDir());
    // Reading a default does not store it: after all the reads above, the file still holds four
    // entries.
    EXPECT_EQ(Json::parse(file().toStdString()).size(), 4u);
}

TEST_F(AccessObjectTest, EqualValuesWriteNothing)
{
    auto& a = access();
    const QByteArray before = file();
    struct Case { const char* key; Json value; };
    const Case equal[] = {
        {"SCAN", true},                // true == 1
        {"SCAN_TIME", 24.0},           // float == int
        {"search_param", Json::parse(R"({"PERCENT":30.0,"TOP_K":120})")},
        {"tip_times", 0},              // default, file lacks the key
    };
    for (const auto& c : equal) {
        EXPECT_TRUE(a.set_value(c.key, c.value));
        EXPECT_EQ(file(), before) << c.key;
    }
    // A value that differs from the current one does reach the file.
    EXPECT_TRUE(a.set_value("SCAN", false));
    EXPECT_EQ(Json::parse(file().toStdString())["SCAN"], false);
    EXPECT_TRUE(a.set_value("CurrentStep", "1"));  // text differs from number
    EXPECT_EQ(Json::parse(file().toStdString())["CurrentStep"], "1");
}

TEST_F(AccessObjectTest, ForceRewritesAndUnknownKeyIsRefused)
{
    auto& a = access();
    Json stands = a.get_value("stands");
    stands.push_back("红色裙子");
    a.set_value("stands", stands);
    const QByteArray once = file();
    // An equal list without the force flag leaves the bytes as they are, yet the call reports
    // success.
    EXPECT_TRUE(a.set_value("stands", stands));
    EXPECT_EQ(file(), once);
    EXPECT_TRUE(a.set_value("stands", stands, true));
    EXPECT_EQ(Json::parse(file().toStdString())["stands"][0], "红色裙子");
    // Only an unknown key gives false here, and it must not reach the file either.
    EXPECT_FALSE(a.set_value("bogus", 1));
    EXPECT_FALSE(Json::parse(file().toStdString()).contains("bogus"));
}

TEST_F(AccessObjectTest, SearchValueSeesAnotherWriter)
{
    auto& a = access();
    a.set_value("tip_times", 3);
    // Another process rewrites the file (the last writer's whole map wins).
    Json other = Json::parse(file().toStdString());
    other["search_param"] = Json::parse(R"({"TOP_K": 50, "PERCENT": 60})");
    other["switch_state_no"] = nullptr;
    QProcess writer;
    // The shell uses relative names, so it relies on the working folder being the current
    // directory. The rename swaps the whole file at once.
    writer.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"), QStringLiteral("cat > settings.json.new && mv settings.json.new settings.json")});
    writer.write(QByteArray::fromStdString(other.dump(4)));
    // cat ends only at the end of its input; without this the mv would not run and the wait below
    // would time out.
    writer.closeWriteChannel();
    ASSERT_TRUE(writer.waitForFinished(5000));
    // get_search_value() sees the 50 now on disk, while get_value() still answers 120 from this
    // process's own state. A null in the file (switch_state_no) comes back as 1, and a key the
    // file lacks (stands) as an empty list.
    EXPECT_EQ(a.get_search_value("search_param")["TOP_K"], 50);
    EXPECT_EQ(a.get_value("search_param")["TOP_K"], 120);
    EXPECT_EQ(a.get_search_value("switch_state_no"), 1);
    EXPECT_EQ(a.get_search_value("stands"), Json::array());
}

TEST(JsonLooseEquality, Table)
{
    struct Case { Json a, b; bool equal; };
    // Booleans and numbers compare by value, also inside arrays, and key order in objects does not
    // count; text never equals a number. The last pair is 2^53 + 1 and 2^53: as doubles both
    // become 9007199254740992, so integers must be compared as integers.
    const Case cases[] = {
        {true, 1, true},     {false, 0, true},   {1, 1.0, true},      {"1", 1, false},
        {nullptr, 0, false}, {nullptr, nullptr, true},
        {Json::parse("[true, 2]"), Json::parse("[1, 2.0]"), true},
        {Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":2,"a":1})"), true},
        {Json::parse("[1]"), Json::parse("[1, 2]"), false},
        {Json(std::int64_t(9007199254740993)), Json(std::int64_t(9007199254740992)), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_loosely_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
}
