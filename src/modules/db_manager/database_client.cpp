#include "modules/db_manager/database_client.h"

#include "modules/settings/setting_change_value.h"

#include <QFile>

#include <cstring>

namespace {

// Schema of img.db in creation order. Every statement uses IF NOT EXISTS, so
// an existing object is left as it is.
const char* const kFolderBase =
    "CREATE TABLE IF NOT EXISTS FolderBase ("
    "folder_id INTEGER PRIMARY KEY, "
    "folder_path VARCHAR(1024) NOT NULL UNIQUE, "
    "image_total INT, "
    "inventory_image INT, "
    "exception_image INT, "
    "indexed_image INT, "
    "folder_info TEXT)";

const char* const kFileBase =
    "CREATE TABLE IF NOT EXISTS FileBase ("
    "file_id INTEGER PRIMARY KEY, "
    "folder_id INTEGER NOT NULL, "
    "file_name VARCHAR(255) NOT NULL, "
    "file_path VARCHAR(1024) NOT NULL, "
    "frame_second INT DEFAULT NULL, "
    "file_info VARCHAR(255), "
    "status INT DEFAULT 0, "
    "width INT DEFAULT 0, "
    "height INT DEFAULT 0, "
    "FOREIGN KEY (folder_id) REFERENCES FolderBase(folder_id) ON DELETE CASCADE)";

// Every name search ANDs prefix terms, and a short one ("img"*, "38"*) is
// shared by most names: without its own index FTS5 gathers the whole merged
// list of such a prefix before the AND can narrow it (about 100 ms a term at
// a million names). With prefixes of up to four characters indexed, those
// terms are read lazily like whole words; longer prefixes expand to few words.
const char* const kFileNameIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS FileNameIndex USING fts5("
    "file_name, content=FileBase, content_rowid=file_id, tokenize=simple, prefix='1 2 3 4')";

const char* const kFileBaseTriggers =
    "CREATE TRIGGER IF NOT EXISTS insert_into_file_base AFTER INSERT ON FileBase BEGIN\n"
    "  INSERT INTO FileNameIndex(rowid, file_name) VALUES (new.file_id, new.file_name);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS delete_from_file_base AFTER DELETE ON FileBase BEGIN\n"
    "  INSERT INTO FileNameIndex(FileNameIndex, rowid, file_name) VALUES('delete', old.file_id, old.file_name);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS update_file_base AFTER UPDATE ON FileBase BEGIN\n"
    "  INSERT INTO FileNameIndex(FileNameIndex, rowid, file_name) VALUES('delete', old.file_id, old.file_name);\n"
    "  INSERT INTO FileNameIndex(rowid, file_name) VALUES (new.file_id, new.file_name);\n"
    "END;";

const char* const kColorContent =
    "CREATE TABLE IF NOT EXISTS ColorContent ("
    "file_id INTEGER PRIMARY KEY, "
    "folder_id INTEGER NOT NULL, "
    "color_data BLOB, "
    "FOREIGN KEY (file_id) REFERENCES FileBase(file_id) ON DELETE CASCADE)";

// A counter that every change of ColorContent, and of the FileBase columns
// that say where a file lives, raises: the colour search keeps the palettes
// and those columns of their files in memory, and tells with one cheap read
// that they changed. A new file row matters only to a palette already stored
// under its id (its own palette comes after it and raises the counter then):
// raising it on every insert cost the save process about 30 % of its row
// writes. Made with IF NOT EXISTS on every opening, so a library of an
// earlier version gets the FileBase triggers then.
const char* const kColorContentVersion =
    "CREATE TABLE IF NOT EXISTS ColorContentVersion (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);\n"
    "INSERT OR IGNORE INTO ColorContentVersion (id, version) VALUES (1, 0);\n"
    "CREATE TRIGGER IF NOT EXISTS file_base_color_inserted AFTER INSERT ON FileBase\n"
    "  WHEN EXISTS (SELECT 1 FROM ColorContent WHERE file_id = new.file_id) BEGIN\n"
    "  UPDATE ColorContentVersion SET version = version + 1 WHERE id = 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS file_base_color_deleted AFTER DELETE ON FileBase BEGIN\n"
    "  UPDATE ColorContentVersion SET version = version + 1 WHERE id = 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS file_base_color_updated "
    "AFTER UPDATE OF file_id, folder_id, file_path, frame_second ON FileBase BEGIN\n"
    "  UPDATE ColorContentVersion SET version = version + 1 WHERE id = 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS color_content_inserted AFTER INSERT ON ColorContent BEGIN\n"
    "  UPDATE ColorContentVersion SET version = version + 1 WHERE id = 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS color_content_deleted AFTER DELETE ON ColorContent BEGIN\n"
    "  UPDATE ColorContentVersion SET version = version + 1 WHERE id = 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS color_content_updated AFTER UPDATE ON ColorContent BEGIN\n"
    "  UPDATE ColorContentVersion SET version = version + 1 WHERE id = 1;\n"
    "END;";

const char* const kTagContent =
    "CREATE TABLE IF NOT EXISTS TagContent ("
    "file_id INTEGER PRIMARY KEY, "
    "folder_id INTEGER NOT NULL, "
    "tag TEXT, "
    "FOREIGN KEY (file_id) REFERENCES FileBase(file_id) ON DELETE CASCADE)";

const char* const kTagIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS TagIndex USING fts5("
    "folder_id, tag, content=TagContent, content_rowid=file_id, tokenize=simple)";

const char* const kTagTriggers =
    "CREATE TRIGGER IF NOT EXISTS insert_into_tag_content AFTER INSERT ON TagContent BEGIN\n"
    "  INSERT INTO TagIndex(rowid, folder_id, tag) VALUES (new.file_id, new.folder_id, new.tag);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS delete_from_tag_content AFTER DELETE ON TagContent BEGIN\n"
    "  INSERT INTO TagIndex(TagIndex, rowid, folder_id, tag) VALUES('delete', old.file_id, old.folder_id, old.tag);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS update_tag_content AFTER UPDATE ON TagContent BEGIN\n"
    "  INSERT INTO TagIndex(TagIndex, rowid, folder_id, tag) VALUES('delete', old.file_id, old.folder_id, old.tag);\n"
    "  INSERT INTO TagIndex(rowid, folder_id, tag) VALUES (new.file_id, new.folder_id, new.tag);\n"
    "END;";

const char* const kTextContent =
    "CREATE TABLE IF NOT EXISTS TextContent ("
    "file_id INTEGER PRIMARY KEY, "
    "folder_id INTEGER NOT NULL, "
    "text_content BLOB, "
    "FOREIGN KEY (file_id) REFERENCES FileBase(file_id) ON DELETE CASCADE)";

const char* const kTextIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS TextIndex USING fts5("
    "folder_id, text_content, content=TextContent, content_rowid=file_id, tokenize=simple)";

const char* const kTextTriggers =
    "CREATE TRIGGER IF NOT EXISTS insert_into_text_content AFTER INSERT ON TextContent BEGIN\n"
    "  INSERT INTO TextIndex(rowid, folder_id, text_content) VALUES (new.file_id, new.folder_id, new.text_content);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS delete_from_text_content AFTER DELETE ON TextContent BEGIN\n"
    "  INSERT INTO TextIndex(TextIndex, rowid, folder_id, text_content) "
    "VALUES('delete', old.file_id, old.folder_id, old.text_content);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS update_text_content AFTER UPDATE ON TextContent BEGIN\n"
    "  INSERT INTO TextIndex(TextIndex, rowid, folder_id, text_content) "
    "VALUES('delete', old.file_id, old.folder_id, old.text_content);\n"
    "  INSERT INTO TextIndex(rowid, folder_id, text_content) VALUES (new.file_id, new.folder_id, new.text_content);\n"
    "END;";

const char* const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS file_path_index ON FileBase (file_path)",
    "CREATE INDEX IF NOT EXISTS file_name_index ON FileBase (file_name)",
    "CREATE INDEX IF NOT EXISTS folder_id_index ON FileBase (folder_id)",
    "CREATE INDEX IF NOT EXISTS folder_id_file_path_index ON FileBase (folder_id, file_path)",
};

// Version of what the file holds beyond its table definitions, kept in
// PRAGMA user_version. 1: the full-text indexes hold the tokens of the
// tokenizer that reads every script. 2: the file-name index holds prefix
// indexes. A file of an older version has what it lacks rebuilt once: its
// three full-text indexes from their content tables (below 1), the file-name
// index made anew with its prefixes (below 2).
constexpr int kSchemaVersion = 2;

const char* const kFullTextIndexes[] = {"FileNameIndex", "TagIndex", "TextIndex"};

}  // namespace

KnowledgeBaseManager::KnowledgeBaseManager(const QString& database, int busy_timeout_ms)
    : busy_timeout_ms_(busy_timeout_ms)
{
    if (database.isEmpty()) {
        SettingChangeValue& settings = SettingChangeValueFactory::create_setting_change_value();
        setting_change_value_ = &settings;
        const Json folder = settings.get_value("data_index_folder");
        const QString dir = folder.is_string() ? QString::fromStdString(folder.get<std::string>()) : QString();
        // Without a folder the path would become "/img.db" at the file
        // system's root: refuse rather than start a library there.
        if (dir.isEmpty())
            throw DbError(QStringLiteral("KnowledgeBaseManager: the setting data_index_folder holds no folder"),
                          SQLITE_CANTOPEN);
        database_ = dir + QStringLiteral("/img.db");
    } else {
        // A stale journal beside a deleted file would be replayed into the
        // new database, so it goes too.
        for (const QString& suffix : {QString(), QStringLiteral("-journal"), QStringLiteral("-wal"),
                                      QStringLiteral("-shm")}) {
            if (QFile::exists(database + suffix))
                QFile::remove(database + suffix);
        }
        database_ = database;
    }
    create_main_tables_();
}

SqliteConnection KnowledgeBaseManager::connect() const
{
    SqliteConnection::Options options;
    options.busy_timeout_ms = busy_timeout_ms_;
    return SqliteConnection::open(database_, options);
}

std::optional<DbRows> KnowledgeBaseManager::execute_query_(const QString& query, const QVariantList& params,
                                                           bool commit, bool fetch, bool many,
                                                           bool executescript) const
{
    SqliteConnection conn = connect();
    DbRows rows;
    if (many) {
        SqliteStatement stmt = conn.prepare(query);
        // All rows of one row-changing statement share one transaction.
        if (is_row_changing(query) && !conn.in_transaction())
            conn.exec(QStringLiteral("BEGIN"));
        for (const QVariant& param_row : params) {
            stmt.bind_all(param_row.toList());
            if (fetch)
                rows += stmt.fetch_all();
            else
                stmt.run();
            stmt.reset();
        }
    } else if (executescript) {
        conn.exec_script(query);
    } else {
        SqliteStatement stmt = conn.prepare(query);
        if (is_row_changing(query) && !conn.in_transaction())
            conn.exec(QStringLiteral("BEGIN"));
        stmt.bind_all(params);
        if (fetch)
            rows = stmt.fetch_all();
        else
            stmt.run();
    }
    if (commit && conn.in_transaction())
        conn.exec(QStringLiteral("COMMIT"));
    // Closing without a commit rolls an open transaction back.
    conn.close();
    if (!fetch)
        return std::nullopt;
    return rows;
}

void KnowledgeBaseManager::create_main_tables_() const
{
    const auto step = [this](const char* sql, bool script = false) {
        execute_query_(QString::fromUtf8(sql), {}, true, false, false, script);
    };
    step(kFolderBase);
    step(kFileBase);
    step(kFileNameIndex);
    step(kFileBaseTriggers, true);
    step(kColorContent);
    step(kColorContentVersion, true);
    step(kTagContent);
    step(kTagIndex);
    step(kTagTriggers, true);
    step(kTextContent);
    step(kTextIndex);
    step(kTextTriggers, true);
    for (const char* index : kIndexes)
        step(index);
    upgrade_schema_();
}

void KnowledgeBaseManager::upgrade_schema_() const
{
    const auto version = [](SqliteConnection& conn) {
        SqliteStatement q = conn.prepare(QStringLiteral("PRAGMA user_version"));
        return q.step() ? q.row().value(0).toInt() : 0;
    };
    SqliteConnection conn = connect();
    if (version(conn) >= kSchemaVersion)
        return;
    // Several processes may open an older file at once: the write lock makes
    // one of them rebuild, the others find the new version after waiting.
    // One transaction: a crash or an error anywhere in it leaves the file as
    // it was (the journal rolls it back), and the next opening starts over.
    conn.exec(QStringLiteral("BEGIN IMMEDIATE"));
    const int found = version(conn);
    if (found < kSchemaVersion) {
        if (found < 2) {
            // FTS5 options are fixed when the table is made: the index is
            // made anew. The triggers on FileBase name it, not hold it, so
            // they feed the new one.
            conn.exec(QStringLiteral("DROP TABLE IF EXISTS FileNameIndex"));
            conn.exec(QString::fromUtf8(kFileNameIndex));
        }
        // 'rebuild' re-reads the content tables; the tables themselves stay
        // as they are.
        for (const char* table : kFullTextIndexes) {
            if (found >= 1 && std::strcmp(table, "FileNameIndex") != 0)
                continue;
            conn.exec(QStringLiteral("INSERT INTO %1(%1) VALUES('rebuild')").arg(QString::fromUtf8(table)));
        }
        conn.exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
    }
    conn.exec(QStringLiteral("COMMIT"));
    conn.close();
}
