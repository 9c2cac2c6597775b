#pragma once
// Batches of decoded pictures from a loader process, and batches of sampled
// video frames from a background thread.
//
// Picture side (scan process):
//     CustomDataLoader loader(CustomDataset(paths), "image", batch_size, stop);
//     while (auto item = loader.next()) {
//         if (item->is_end_marker()) continue;
//         analyse(item->record);
//         if (item->record.done) break;   // the final record
//     }
// The loader process ("image_loader" role) decodes ahead of the consumer; at
// most 3 records wait on the queue. The final record is made on this side
// when the loader process has ended; a non-empty `bug` says why the pictures
// ended early (out of memory, a broken record, a loader that crashed or was
// killed: "loader process exited abnormally (signal 9)").

#include "modules/libs/media/batch_data.h"
#include "modules/libs/media/picture_arena.h"
#include "modules/libs/media/prefetcher.h"
#include "modules/workers/process_queue.h"
#include "modules/workers/stop_event.h"
#include "modules/workers/worker_process.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

inline const QString kCannotReadFile = QStringLiteral("无法读取文件");
inline const QString kPictureLoadFailed = QStringLiteral("图片加载失败或格式不正确");

class CustomDataset {
public:
    CustomDataset() = default;
    // `read_side`: 0 for the pictures within the read cap; otherwise the
    // shorter side the analysis needs, and JPEGs are decoded no larger than
    // that allows (ImageReadContext::read_side).
    explicit CustomDataset(QStringList img_files, int read_side = 0)
        : img_files(std::move(img_files)), read_side(read_side)
    {
    }

    struct Item {
        QString path;
        QImage picture; // null on failure
        QString error;  // set on failure
    };

    qsizetype size() const { return img_files.size(); }
    // Opens picture i (0 <= i < size()); never fails. A file that is not a
    // regular file (a named pipe, a socket, a device, also through a link) is
    // never opened: it fails with the reason.
    Item item(qsizetype i) const;

    QStringList img_files;
    int read_side = 0;
};

struct LoaderItem {
    bool end_marker = false; // the empty item that closes the loader's queue
    BatchData record;
    bool is_end_marker() const { return end_marker; }
};

class CustomDataLoader {
public:
    CustomDataLoader(const CustomDataset& dataset, QString file_type = QStringLiteral("image"), int batch_size = 1,
                     std::optional<StopEvent> stop_signal = std::nullopt);
    ~CustomDataLoader(); // close()
    CustomDataLoader(const CustomDataLoader&) = delete;
    CustomDataLoader& operator=(const CustomDataLoader&) = delete;

    // One step: a record, the end marker or the final record; nullopt ends the
    // iteration (the stop event was set when the step began).
    std::optional<LoaderItem> next();

    // Kills a loader process that still runs and reaps it; any number of calls.
    void close();
    // From another thread: a next() that waits returns nullopt within one
    // wait slice, as at a stop (the consumer has gone).
    void abandon() { abandoned_.store(true); }

    qint64 loader_pid() const { return worker_process ? worker_process->pid() : 0; }

    std::optional<StopEvent> stop_signal;
    QString file_type;
    std::shared_ptr<QueueReceiver> output_queue;
    std::shared_ptr<WorkerProcess> worker_process;
    // The shared memory the loader process writes its pictures into (null:
    // every picture comes through the queue).
    std::shared_ptr<PictureArena> arena;

    // Slots of the arena: a record in each, enough for those on the queue,
    // the one being sent and those the scan process holds while it gathers,
    // analyses and hands on a batch.
    static constexpr int kArenaSlots = 24;

    // Longest wait for one item before the loader process is looked at.
    static constexpr int kReceiveWaitMs = 10000;
    // Longest time the loader process gives one picture to open and decode
    // (longer than the image converter's own limit); process-wide, tests
    // shorten it. Loaders started afterwards take the new value.
    static int& picture_read_limit_ms();
    static constexpr int kPictureReadLimitMs = 180000;

private:
    QString start_error_;
    std::atomic<bool> abandoned_{false};
};

// The loader process's work: batches of `batch_size` pictures, produced up to
// `prefetch_size` ahead, each sent on `output_queue` (its pictures through
// `arena` where it has room), then the end marker. A picture that takes
// longer than `read_limit_ms` (0: no limit) is given up with a failure
// record: its reading goes on unheeded on a thread of its own (a picture on
// a file system that stopped answering may never come back), and the next
// pictures are read on a new one.
void run_image_loader(const CustomDataset& dataset, QueueSender& output_queue,
                      const std::optional<StopEvent>& stop_signal, int batch_size = 10, int prefetch_size = 2,
                      int read_limit_ms = 0, PictureArena* arena = nullptr);

// Batches of sampled frames of one video (about one per second), decoded on a
// background thread up to `prefetch_size` records ahead. Null when the
// background work cannot be set up (logged).
std::unique_ptr<Prefetcher<BatchData>> run_video_loader(const QString& video_path,
                                                        std::optional<StopEvent> stop_signal, int batch_size = 10,
                                                        int prefetch_size = 2);

// Floor division of floats as the frame seconds use it (x // y).
double py_floordiv(double x, double y);
