// The "simple" full-text tokenizer and simple_query on a real in-memory
// database shaped like the library's: arbitrary bytes become file names and
// recognised text, then arbitrary bytes become queries. No query may end in
// an SQL error, and the index must stay consistent with its content table.
#include "fuzz_support.h"
#include "modules/db_manager/simple_tokenizer.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <sqlite3.h>

#include <string>

namespace {

const char* const kSchema =
    "CREATE TABLE FileBase (file_id INTEGER PRIMARY KEY, file_name TEXT NOT NULL);"
    "CREATE VIRTUAL TABLE FileNameIndex USING fts5(file_name, content=FileBase, content_rowid=file_id, "
    "tokenize=simple, prefix='1 2 3 4');"
    "CREATE TRIGGER fb_ins AFTER INSERT ON FileBase BEGIN "
    "  INSERT INTO FileNameIndex(rowid, file_name) VALUES (new.file_id, new.file_name); END;"
    "CREATE TRIGGER fb_del AFTER DELETE ON FileBase BEGIN "
    "  INSERT INTO FileNameIndex(FileNameIndex, rowid, file_name) VALUES('delete', old.file_id, old.file_name); END;"
    "CREATE TABLE TextContent (file_id INTEGER PRIMARY KEY, folder_id INTEGER NOT NULL, text_content BLOB);"
    "CREATE VIRTUAL TABLE TextIndex USING fts5(folder_id, text_content, content=TextContent, "
    "content_rowid=file_id, tokenize=simple);"
    "CREATE TRIGGER tc_ins AFTER INSERT ON TextContent BEGIN "
    "  INSERT INTO TextIndex(rowid, folder_id, text_content) VALUES (new.file_id, new.folder_id, new.text_content); END;"
    "CREATE TRIGGER tc_del AFTER DELETE ON TextContent BEGIN "
    "  INSERT INTO TextIndex(TextIndex, rowid, folder_id, text_content) "
    "  VALUES('delete', old.file_id, old.folder_id, old.text_content); END;";

void must(sqlite3* db, int rc, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        fuzz_support::invariant_broken(what, sqlite3_errmsg(db));
}

void run(sqlite3* db, const char* sql, const std::string& text, const char* what)
{
    sqlite3_stmt* stmt = nullptr;
    must(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), what);
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    must(db, rc, what);
    sqlite3_finalize(stmt);
}

// One database for the whole run: every input leaves it empty again, and
// creating the full-text tables per input would cost most of the time.
sqlite3* g_db = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (sqlite3_open(":memory:", &g_db) != SQLITE_OK)
        fuzz_support::invariant_broken("open");
    must(g_db, simple_fts::register_simple(g_db), "register_simple");
    must(g_db, sqlite3_exec(g_db, kSchema, nullptr, nullptr, nullptr), "schema");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sqlite3* db = g_db;

    FuzzedDataProvider input(data, size);
    const int rows = input.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < rows; ++i) {
        run(db, "INSERT INTO FileBase(file_name) VALUES (?)", input.ConsumeRandomLengthString(256), "insert name");
        run(db, "INSERT INTO TextContent(folder_id, text_content) VALUES (1, ?)", input.ConsumeRandomLengthString(512),
            "insert text");
    }
    while (input.remaining_bytes() > 0) {
        const std::string query = input.ConsumeRandomLengthString(128);
        run(db, "SELECT rowid FROM FileNameIndex WHERE file_name MATCH simple_query(?)", query, "file-name query");
        run(db, "SELECT rowid FROM TextIndex WHERE text_content MATCH simple_query(?)", query, "text query");
        (void)simple_fts::tokenize(query);
    }
    // Deleting every row must find exactly the tokens that inserting made.
    must(db, sqlite3_exec(db, "DELETE FROM FileBase; DELETE FROM TextContent;", nullptr, nullptr, nullptr), "delete");
    must(db,
         sqlite3_exec(db,
                      "INSERT INTO FileNameIndex(FileNameIndex) VALUES('integrity-check');"
                      "INSERT INTO TextIndex(TextIndex) VALUES('integrity-check');",
                      nullptr, nullptr, nullptr),
         "integrity-check");
    return 0;
}
