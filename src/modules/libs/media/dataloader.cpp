#include "modules/libs/media/dataloader.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/media/file_kind_check.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/media_worker_roles.h"

#include <QCborArray>
#include <QDeadlineTimer>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

int& CustomDataLoader::picture_read_limit_ms()
{
    static int limit = kPictureReadLimitMs;
    return limit;
}

CustomDataset::Item CustomDataset::item(qsizetype i) const
{
    Item out;
    out.path = img_files.at(i);
    if (const FileKindCheck kind = check_regular_file(out.path); !kind.ok()) {
        logger().warning(QStringLiteral("not read: ") + out.path + QStringLiteral(": ") + kind.detail);
        out.error = kind.reason;
        return out;
    }
    ImageReadContext context(out.path);
    context.read_side = read_side;
    const ImageOpenResult opened = context.open();
    if (opened.ok()) {
        out.picture = opened.image;
        return out;
    }
    // What the open itself found (a pipe put at the name since the look
    // above, say) is the reason, whatever stands there by now.
    if (opened.refused) {
        logger().warning(QStringLiteral("not read: ") + out.path + QStringLiteral(": ") + opened.detail);
        out.error = opened.error;
        return out;
    }
    // Gone while it was being read, or refused to this process: that is the
    // reason, not its format (the system's own words go to the log).
    if (const FileKindCheck kind = check_readable_file(out.path); !kind.ok()) {
        logger().warning(QStringLiteral("not read: ") + out.path + QStringLiteral(": ") + kind.detail);
        out.error = kind.reason;
        return out;
    }
    if (opened.failure == ImageOpenResult::Failure::Unidentified) {
        oriventa::console_line(kCannotReadFile);
        out.error = kCannotReadFile;
        return out;
    }
    oriventa::console_line(QStringLiteral("Error loading image: ") + opened.error);
    // The row a person reads says what happened in the program's language;
    // a converter's or a library's own words go to the log.
    if (opened.error == QStringLiteral("MemoryError")) {
        out.error = QStringLiteral("内存不足，图片未能读取");
    } else if (opened.error != kPictureLoadFailed) {
        logger().warning(QStringLiteral("Error loading image: ") + out.path + QStringLiteral(": ") + opened.error);
        out.error = kPictureLoadFailed;
    } else {
        out.error = opened.error;
    }
    return out;
}

namespace {

// Opens the dataset's pictures one at a time on a thread of its own and
// waits for each at most the limit. A picture that is not back in time is
// failed; its thread is left to finish (or hang) alone, holding nothing but
// its own state, and the next picture gets a new thread.
class TimedReader {
public:
    explicit TimedReader(int limit_ms) : limit_ms_(limit_ms) {}
    ~TimedReader() { retire(); }
    TimedReader(const TimedReader&) = delete;
    TimedReader& operator=(const TimedReader&) = delete;

    CustomDataset::Item read(const CustomDataset& dataset, qsizetype i)
    {
        if (limit_ms_ <= 0)
            return dataset.item(i);
        if (!state_) {
            state_ = std::make_shared<State>();
            thread_ = std::thread(&TimedReader::serve, state_, dataset);
        }
        std::unique_lock lock(state_->mutex);
        state_->index = i;
        state_->has_job = true;
        state_->has_result = false;
        state_->changed.notify_all();
        if (state_->changed.wait_for(lock, std::chrono::milliseconds(limit_ms_), [&] { return state_->has_result; }))
            return std::move(state_->result);
        lock.unlock();
        CustomDataset::Item failed;
        failed.path = dataset.img_files.at(i);
        failed.error = QStringLiteral("读取超时（超过 %1 秒），未读取").arg(limit_ms_ / 1000.0);
        logger().error(QStringLiteral("the picture took longer than %1 ms to read; given up: ").arg(limit_ms_)
                       + failed.path);
        abandon();
        return failed;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        qsizetype index = 0;
        bool has_job = false;
        bool has_result = false;
        bool closing = false;
        CustomDataset::Item result;
    };

    static void serve(std::shared_ptr<State> state, CustomDataset dataset)
    {
        for (;;) {
            qsizetype i = 0;
            {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [&] { return state->has_job || state->closing; });
                if (!state->has_job)
                    return;
                i = state->index;
            }
            CustomDataset::Item item = dataset.item(i);
            std::lock_guard lock(state->mutex);
            state->has_job = false;
            state->result = std::move(item);
            state->has_result = true;
            state->changed.notify_all();
            if (state->closing)
                return;
        }
    }

    void abandon()
    {
        {
            std::lock_guard lock(state_->mutex);
            state_->closing = true;
        }
        thread_.detach();
        state_.reset();
    }

    void retire()
    {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->closing = true;
            state_->changed.notify_all();
        }
        thread_.join();
        state_.reset();
    }

    int limit_ms_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace

void run_image_loader(const CustomDataset& dataset, QueueSender& output_queue,
                      const std::optional<StopEvent>& stop_signal, int batch_size, int prefetch_size,
                      int read_limit_ms, PictureArena* arena)
{
    auto stopped = [stop_signal] { return stop_signal && stop_signal->is_set(); };
    // Nobody may be reading any more: a put waiting for room gives up at the
    // stop instead of hanging.
    if (stop_signal)
        output_queue.watch_stop(*stop_signal);
    const int step = std::max(1, batch_size);
    try {
        Prefetcher<BatchData> prefetch(
            [dataset, step, stopped, read_limit_ms](const Prefetcher<BatchData>::Sink& sink) {
                TimedReader reader(read_limit_ms);
                const qsizetype n = dataset.size();
                // The decoding time, for the scan benchmark's stage shares.
                double decoding = 0;
                qsizetype decoded = 0;
                for (qsizetype s = 0; s < n; s += step) {
                    if (stopped())
                        return;
                    BatchData record;
                    const auto started = std::chrono::steady_clock::now();
                    for (qsizetype i = s; i < std::min(s + step, n); ++i) {
                        CustomDataset::Item item = reader.read(dataset, i);
                        if (item.picture.isNull()) {
                            record.set_error(item.path, item.error);
                        } else {
                            record.batch.append(item.picture);
                            record.img_paths.append(item.path);
                        }
                    }
                    decoding += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                    decoded += record.batch.size() + record.errors.size();
                    if (!sink(std::move(record)))
                        return;
                }
                oriventa::console_line(QStringLiteral("image loader: %1 pictures decoded in %2 seconds")
                                           .arg(decoded)
                                           .arg(decoding, 0, 'f', 4));
            },
            prefetch_size);
        for (;;) {
            auto next = prefetch.next();
            if (next.kind == Prefetcher<BatchData>::Next::Kind::End)
                break;
            if (next.kind == Prefetcher<BatchData>::Next::Kind::Failed) {
                logger().error(QStringLiteral("Error in run_image_loader: ") + next.error);
                break;
            }
            if (stopped())
                break;
            QString error;
            if (!output_queue.put(encode_batch_data(next.value, arena), &error)) {
                logger().error(QStringLiteral("Error in run_image_loader: ") + error);
                break;
            }
        }
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("Error in run_image_loader: ") + QString::fromUtf8(e.what()));
    }
    // The end marker; nobody may be left to read it.
    output_queue.put(QCborValue(QCborValue::Null));
}

CustomDataLoader::CustomDataLoader(const CustomDataset& dataset, QString file_type, int batch_size,
                                   std::optional<StopEvent> stop_signal)
    : stop_signal(std::move(stop_signal)), file_type(std::move(file_type))
{
    QString error;
    ProcessQueue queue = make_process_queue(3, &error);
    if (!queue.is_valid()) {
        logger().error(QStringLiteral("CustomDataLoader.__init__: ") + error);
        start_error_ = error;
        return;
    }
    output_queue = queue.receiver;
    if (this->file_type != QStringLiteral("image")) {
        start_error_ = QStringLiteral("no loader process for the file type '%1'").arg(this->file_type);
        logger().error(QStringLiteral("CustomDataLoader.__init__: ") + start_error_);
        return;
    }
    QCborArray paths;
    for (const QString& p : dataset.img_files)
        paths.append(p);
    // Room in each slot for a record's pictures at the size they are decoded
    // (a 4:3 picture at the read cap, or twice the read side by four times
    // it); a larger picture, rare, comes through the queue. Only the pages
    // written are taken from memory, and they are reused for every record.
    const qsizetype picture_bytes = dataset.read_side > 0
                                        ? qsizetype(2 * dataset.read_side) * (4 * dataset.read_side) * 3
                                        : qsizetype(2048) * 1536 * 3;
    QString arena_error;
    arena = PictureArena::create(kArenaSlots, picture_bytes * std::max(1, batch_size), &arena_error);
    if (!arena)
        logger().info(QStringLiteral("CustomDataLoader: pictures come through the queue: ") + arena_error);
    WorkerLaunch launch(QString::fromLatin1(kImageLoaderRole));
    launch.add(paths);
    launch.add(queue.sender);
    launch.add(this->stop_signal);
    launch.add(qint64(std::max(1, batch_size)));
    // One batch decoded ahead while the last one is sent: every batch more in
    // the loader's memory would be fresh memory for each picture.
    launch.add(qint64(1));
    launch.add(qint64(picture_read_limit_ms()));
    launch.add(qint64(std::max(0, dataset.read_side)));
    launch.add_shared_memory(arena ? arena->fd() : -1, arena);
    worker_process = WorkerProcess::start(std::move(launch), &error);
    // Only the loader process holds the sending end now, so its end shows.
    queue.sender.reset();
    if (!worker_process) {
        start_error_ = error;
        logger().error(QStringLiteral("CustomDataLoader.__init__: ") + error);
    }
}

CustomDataLoader::~CustomDataLoader()
{
    close();
}

void CustomDataLoader::close()
{
    if (worker_process)
        worker_process->close();
}

std::optional<LoaderItem> CustomDataLoader::next()
{
    auto stopped = [this] { return stop_signal && stop_signal->is_set(); };
    if (stopped()) {
        close();
        return std::nullopt;
    }
    if (abandoned_.load())
        return std::nullopt;
    LoaderItem final_item;
    final_item.record = final_batch_record(file_type);
    if (!worker_process || !output_queue) {
        final_item.record.bug = QStringLiteral("loader process could not start: ") + start_error_;
        return final_item;
    }
    auto finish = [&]() -> std::optional<LoaderItem> {
        close();
        if (!worker_process->exited_normally())
            final_item.record.bug =
                QStringLiteral("loader process exited abnormally (%1)").arg(worker_process->exit_description());
        return final_item;
    };
    const LoaderItem end_marker{true, {}};
    constexpr int kSliceMs = 200;
    QDeadlineTimer wait(kReceiveWaitMs);
    for (;;) {
        if (stopped())
            return end_marker;
        if (abandoned_.load())
            return std::nullopt;
        const qint64 left = wait.remainingTime();
        QueueGet got = output_queue->get(int(std::min<qint64>(kSliceMs, std::max<qint64>(left, 0))));
        switch (got.status) {
        case QueueStatus::Item: {
            if (got.message.body.isNull())
                return end_marker;
            QString error;
            try {
                auto record = decode_batch_data(got.message, &error, arena.get());
                if (record)
                    return LoaderItem{false, std::move(*record)};
            } catch (const std::bad_alloc&) {
                got.out_of_memory = true;
            }
            if (got.out_of_memory) {
                logger().error(QStringLiteral("CustomDataLoader.__next__: MemoryError"));
                final_item.record.bug = QStringLiteral("MemoryError");
            } else {
                logger().error(QStringLiteral("CustomDataLoader.__next__: ") + error);
                final_item.record.bug = error;
            }
            return final_item;
        }
        case QueueStatus::Error:
            // A loader ended by the stop may leave a message half sent.
            if (stopped())
                return end_marker;
            if (got.out_of_memory) {
                logger().error(QStringLiteral("CustomDataLoader.__next__: MemoryError"));
                final_item.record.bug = QStringLiteral("MemoryError");
            } else {
                logger().error(QStringLiteral("CustomDataLoader.__next__: ") + got.error);
                final_item.record.bug = got.error;
            }
            return final_item;
        case QueueStatus::Stopped:
            return end_marker;
        case QueueStatus::Closed:
            // Everything the loader sent has been taken; wait for its end.
            if (worker_process->wait(kSliceMs)) {
                if (stopped())
                    return end_marker;
                return finish();
            }
            break;
        case QueueStatus::Timeout:
            if (wait.hasExpired()) {
                if (stopped())
                    return end_marker;
                if (!worker_process->is_running())
                    return finish();
                wait.setRemainingTime(kReceiveWaitMs);
            }
            break;
        }
    }
}
