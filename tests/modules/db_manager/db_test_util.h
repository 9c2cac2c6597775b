#pragma once
// Shared helpers of the library database tests: a fresh img.db inside the
// test's working folder, record builders, and direct looks into the file.

#include "modules/db_manager/database_client.h"
#include "temp_workdir.h"

#include <gtest/gtest.h>

#include <QString>

#include <memory>
#include <string>

class DbTest : public WorkDirTest {
protected:
    void SetUp() override { db = std::make_unique<KnowledgeBaseManager>(work.file(QStringLiteral("img.db")), 300); }

    // Rows of a statement run through the client's own connection protocol.
    DbRows rows(const QString& sql, const QVariantList& params = {}) const
    {
        return *db->execute_query_(sql, params, false, true);
    }
    qint64 scalar(const QString& sql, const QVariantList& params = {}) const
    {
        const DbRows r = rows(sql, params);
        return r.isEmpty() ? -1 : r.first().value(0).toLongLong();
    }
    qint64 count(const char* table) const
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QString::fromUtf8(table)));
    }
    // FTS5 'integrity-check' of one full-text table; empty text when it passes.
    std::string fts_integrity(const char* table) const
    {
        try {
            db->execute_query_(QStringLiteral("INSERT INTO %1(%1) VALUES('integrity-check')").arg(QString::fromUtf8(table)),
                               {}, true);
            return {};
        } catch (const DbError& e) {
            return e.what();
        }
    }
    void expect_fts_intact() const
    {
        for (const char* t : {"FileNameIndex", "TagIndex", "TextIndex"})
            EXPECT_EQ(fts_integrity(t), "") << t;
    }
    // Rows of every full-text table (via their docsize shadow tables).
    qint64 fts_rows() const
    {
        return count("FileNameIndex_docsize") + count("TagIndex_docsize") + count("TextIndex_docsize");
    }

    std::unique_ptr<KnowledgeBaseManager> db;
};

// A file record as the analysis pipeline makes it for a decoded picture.
inline Json picture_record(qint64 file_id, qint64 folder_id, const std::string& name, const std::string& rel_path)
{
    return Json{{"file_id", file_id},   {"folder_id", folder_id}, {"file_name", name},
                {"file_path_split", rel_path}, {"file_info", nullptr}, {"status", 0},
                {"frame_second", nullptr}, {"del_key", 0}, {"width", 640}, {"height", 480},
                {"color_lab_matrix", nullptr}, {"ocr_results", nullptr}};
}

// One recogniser entry: box, text, confidence.
inline Json ocr_entry(const std::string& text)
{
    return Json::array({Json::array({Json::array({0, 0}), Json::array({10, 0}), Json::array({10, 10})}), text, 0.98});
}
