#pragma once
// Counting the picture files of library folders in the background: a Qt
// thread starts one counting process per folder, one at a time, and reports
// each folder with the file count and the folder's stored and failed rows.
// The counting walk follows links to folders but lists no folder twice, and
// skips folders it cannot read. A counting process that dies without a count
// is reported through `count_failed`, never waited for.

#include "modules/db_manager/database_client.h"

#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <atomic>

class CountImageWorkerThread : public QThread {
    Q_OBJECT
public:
    explicit CountImageWorkerThread(QStringList folder_need_count_list, QStringList image_formats = {},
                                    QObject* parent = nullptr);
    ~CountImageWorkerThread() override;

    // Ends the run at the next folder and ends a counting process under way.
    void stop();

    QStringList folder_need_count_list;
    QStringList image_formats;

signals:
    void finished_signal(const QString& folder_path, const QVariantMap& counts);
    void count_failed(const QString& folder_path, const QString& error);

protected:
    void run() override;

private:
    std::atomic<bool> stopping_{false};
};

// The count of the counting process: picture files (by name) in the tree;
// 0 and an error line when the folder itself cannot be read.
qint64 count_image_files(const QString& directory, const QStringList& image_formats);

// Picture files lying directly in `directory` (paths).
QStringList find_image_files_in_directory(const QString& directory, const QStringList& image_formats = {});

// The worker role "count_images": arguments folder path, queue (sending
// end), extension list.
void register_count_worker_roles();
inline constexpr char kCountRole[] = "count_images";
