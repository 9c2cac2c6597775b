/*
 * Builds a small library for a test and reads it back, with the folder id as the common key. The
 * id is the folder_id of the rows, the name of the .index file and its .log journal, and the name
 * of the thumbnail folder. SetUp opens the database that add_folder and set_counts write to and
 * that scalar and rows_of query. Rows and disk files come from separate calls, so a test that
 * needs both calls add_folder and make_folder_files with the same id.
 */
#pragma once
// A real library for the maintenance window tests: img.db in the test's
// data-index folder with folders, pictures, failed files and counts, plus
// index files, journals and thumbnail folders made on disk.

#include "modules/db_manager/database_client.h"
#include "modules/settings/setting_change_value.h"
#include "temp_workdir.h"

#include <QDir>
#include <QFile>

#include <memory>
#include <string>

class LibraryTest : public WorkDirTest {
protected:
    // The helpers below dereference db, so a subclass with its own SetUp calls this one before it
    // uses them.
    void SetUp() override { db = std::make_unique<KnowledgeBaseManager>(); }

    static SettingChangeValue& settings() { return SettingChangeValueFactory::create_setting_change_value(); }
    static QString index_folder() { return settings().get_text("data_index_folder"); }
    static QString thumbnail_folder() { return settings().get_text("thumbnail_folder"); }

    // A folder with `pictures` stored pictures and `failed` failed files
    // (names fail_<i>.jpg, error text "broken <i>").
    void add_folder(qint64 id, const QString& path, const Json& info = Json::object(), int pictures = 3,
                    int failed = 0) const
    {
        db->insert_folder(id, path, info);
        Json batch = Json::array();
        // One counter runs through both kinds, so the failed names continue the numbering: 5
        // pictures and 2 failures give IMG_0 to IMG_4, then fail_5 and fail_6.
        for (int i = 0; i < pictures + failed; ++i) {
            const bool bad = i >= pictures;
            const std::string name = (bad ? "fail_" : "IMG_") + std::to_string(i) + ".jpg";
            // Ids of different folders stay apart while a folder has at most 100000 files: folder
            // 7 with 7 files takes 700000 to 700006.
            batch.push_back(Json{{"file_id", id * 100000 + i},
                                 {"folder_id", id},
                                 {"file_name", name},
                                 {"file_path_split", "sub/" + name},
                                 {"file_info", bad ? Json("broken " + std::to_string(i)) : Json(nullptr)},
                                 {"status", bad ? 1 : 0},
                                 {"frame_second", nullptr},
                                 {"del_key", 0},
                                 {"width", 640},
                                 {"height", 480},
                                 {"color_lab_matrix", bad ? Json(nullptr) : Json::array({Json::array({50.0, 1.0, 2.0})})},
                                 {"ocr_results", nullptr},
                                 {"tag", "风景"}});
        }
        // With no pictures and no failures only the folder row is written.
        if (!batch.empty())
            db->add_data_batch(batch);
    }
    // Overwrites the stored counts whatever the number of file rows, so a test can show 1234
    // pictures without adding them.
    void set_counts(qint64 id, const QVariant& total, const QVariant& indexed, const QVariant& failed) const
    {
        db->execute_query_(QStringLiteral("UPDATE FolderBase SET image_total=?, indexed_image=?, exception_image=? "
                                          "WHERE folder_id=?"),
                           {total, indexed, failed, id}, true);
    }
    // The files a folder owns outside the database.
    void make_folder_files(qint64 id) const
    {
        const QString thumbs = QDir(thumbnail_folder()).filePath(QString::number(id));
        write_file(thumbs + QStringLiteral("/sub/IMG_0.jpg.jpg"), "thumb");
        write_file(thumbs + QStringLiteral("/sub/deeper/IMG_1.jpg.jpg"), "thumb");
        write_file(index_path(id), "index");
        write_file(index_path(id) + QStringLiteral(".log"), "journal");
    }
    QString index_path(qint64 id) const { return QDir(index_folder()).filePath(QString::number(id) + QStringLiteral(".index")); }
    QString thumbs_path(qint64 id) const { return QDir(thumbnail_folder()).filePath(QString::number(id)); }
    // ASSERT_TRUE needs a function that returns void. A failure leaves only this helper; the
    // calling test runs on.
    static void write_file(const QString& path, const QByteArray& data)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(data);
    }
    // First column of the first row as a number. No row gives -1, which a COUNT(*) can never
    // return, and a NULL reads as 0.
    qint64 scalar(const QString& sql, const QVariantList& params = {}) const
    {
        const DbRows r = *db->execute_query_(sql, params, false, true);
        return r.isEmpty() ? -1 : r.first().value(0).toLongLong();
    }
    qint64 rows_of(qint64 id) const
    {
        qint64 n = 0;
        // A placeholder can stand only for a value, so the table name goes into the text and the
        // id is bound.
        for (const char* table : {"FolderBase", "FileBase", "ColorContent", "TagContent"})
            n += scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE folder_id=?").arg(QLatin1String(table)), {id});
        return n;
    }

    std::unique_ptr<KnowledgeBaseManager> db;
};
