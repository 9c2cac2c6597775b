// The scan's side of the loaders: how many loader processes decode a
// folder's pictures, their batches merged in the order they are decoded, and
// the video frames read one video after the other.
#include "modules/folder_scan_time_consuming/image_scan.h"

#include "modules/libs/log/console_line.h"
#include "modules/libs/log/logger.h"
#include "modules/libs/media/dataloader.h"
#include "modules/save_data_processs/analysed_batch.h"

#include <QCborMap>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

using oriventa::console_line;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int picture_loader_count(int cores, qsizetype pictures, int batch_size)
{
    // Decoding a large picture costs about as much as analysing it, and the
    // analysis runs on several cores of its own: about three loaders for
    // every four cores keep it fed; a loader without a whole batch to do
    // would only add a process.
    const qsizetype batches = (pictures + std::max(1, batch_size) - 1) / std::max(1, batch_size);
    const int wanted = std::clamp(cores * 3 / 4, 2, 8);
    return int(std::max<qsizetype>(1, std::min<qsizetype>(wanted, batches)));
}

namespace {

// The batches of several loaders, in the order they are decoded: one thread
// per loader takes its batches and hands them over here, at most `depth`
// received and not yet taken, so the analysis never waits on one loader
// while another has a batch ready.
class LoaderMerge {
public:
    LoaderMerge(std::vector<std::unique_ptr<CustomDataLoader>> loaders, size_t depth)
        : loaders_(std::move(loaders)), depth_(std::max<size_t>(1, depth)), running_(loaders_.size())
    {
        for (auto& loader : loaders_)
            threads_.emplace_back([this, l = loader.get()] { take_from(*l); });
    }
    ~LoaderMerge()
    {
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
            waiting_.clear();
        }
        changed_.notify_all();
        for (auto& loader : loaders_)
            loader->abandon();
        for (auto& t : threads_)
            t.join();
    }
    LoaderMerge(const LoaderMerge&) = delete;
    LoaderMerge& operator=(const LoaderMerge&) = delete;

    // The next record (a loader's final record included); nullopt once every
    // loader has ended or stopped.
    std::optional<BatchData> next()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !waiting_.empty() || running_ == 0; });
        if (waiting_.empty())
            return std::nullopt;
        BatchData out = std::move(waiting_.front());
        waiting_.pop_front();
        --slots_used_;
        changed_.notify_all();
        return out;
    }

private:
    void take_from(CustomDataLoader& loader)
    {
        // A batch is received only when there is room for it: the batches in
        // this process stay at `depth` (each one is megabytes of pixels).
        bool holds_slot = false;
        try {
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return abandoned_ || slots_used_ < depth_; });
                    if (abandoned_)
                        break;
                    ++slots_used_;
                    holds_slot = true;
                }
                auto item = loader.next();
                if (!item)
                    break;
                if (item->is_end_marker()) {
                    release_slot(holds_slot);
                    continue;
                }
                const bool last = item->record.done;
                std::lock_guard lock(mutex_);
                if (abandoned_)
                    break;
                waiting_.push_back(std::move(item->record));
                holds_slot = false; // the slot is freed when the batch is taken
                changed_.notify_all();
                if (last)
                    break;
            }
        } catch (const std::exception& e) {
            logger().error(QStringLiteral("image_data_loader: ") + QString::fromUtf8(e.what()));
        }
        release_slot(holds_slot);
        loader.close();
        std::lock_guard lock(mutex_);
        --running_;
        changed_.notify_all();
    }

    void release_slot(bool& holds_slot)
    {
        if (!holds_slot)
            return;
        holds_slot = false;
        std::lock_guard lock(mutex_);
        --slots_used_;
        changed_.notify_all();
    }

    std::vector<std::unique_ptr<CustomDataLoader>> loaders_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<BatchData> waiting_;
    size_t depth_;
    size_t slots_used_ = 0; // batches being received or waiting
    size_t running_;
    bool abandoned_ = false;
};

} // namespace

void ImageScan::picture_loop(const QStringList& image_paths, int batch_size)
{
    try {
        const auto loop_started = std::chrono::steady_clock::now();
        // Several loader processes decode side by side, each over every n-th
        // picture, in parts of a batch: the loaders fill the first batch
        // together instead of each decoding a whole one before the analysis
        // can start. The parts are put together into batches of `batch_size`
        // again.
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        const int n = picture_loader_count(cores, image_paths.size(), batch_size);
        const int part = std::max(1, (batch_size + n - 1) / n);
        std::vector<QStringList> shares(static_cast<size_t>(n));
        for (qsizetype i = 0; i < image_paths.size(); ++i)
            shares[size_t(i % n)] << image_paths[i];
        std::vector<std::unique_ptr<CustomDataLoader>> loaders;
        const int read_side = loader_read_side(recognition_param_);
        for (const QStringList& share : shares)
            loaders.push_back(std::make_unique<CustomDataLoader>(CustomDataset(share, read_side), QStringLiteral("image"),
                                                                 part, stop_signal_));
        // Two batches' worth received ahead of the analysis.
        LoaderMerge merge(std::move(loaders), size_t(2 * n));
        stage_.loader_start = seconds_since(loop_started);
        BatchData gathered;
        auto gathered_size = [&] { return gathered.img_paths.size() + gathered.errors.size(); };
        auto analyse_gathered = [&] {
            if (gathered_size() == 0)
                return;
            if (stage_.first_batch == 0)
                stage_.first_batch = seconds_since(loop_started);
            process_feature_data(std::exchange(gathered, BatchData{}));
            if (failed_)
                throw std::runtime_error("the results cannot be stored");
        };
        for (;;) {
            const auto waited = std::chrono::steady_clock::now();
            std::optional<BatchData> record = merge.next();
            stage_.decode_wait += seconds_since(waited);
            if (!record)
                break;
            if (!record->done) {
                gathered.img_paths += record->img_paths;
                gathered.batch += record->batch;
                for (const auto& [path, text] : record->errors)
                    gathered.set_error(path, text);
                if (gathered_size() >= batch_size)
                    analyse_gathered();
                continue;
            }
            console_line(QStringLiteral("done"));
            const QString bug = record->bug;
            // A loader cut off by a stop (its folder deleted, the user's stop)
            // has not failed: the job was ended on purpose.
            if (!bug.isEmpty() && stop_signal_ && stop_signal_->is_set()) {
                logger().info(QStringLiteral("image_data_loader after the stop: ") + bug);
            } else if (!bug.isEmpty()) {
                // The window says what happened in the program's language;
                // the loader's own words go to the log.
                const QString message = bug == QStringLiteral("MemoryError")
                                            ? QStringLiteral("内存不足，请关闭PS等占用大内存的软件，再更新文件夹继续入库")
                                            : QStringLiteral("图片读取进程意外中断（详情见日志），部分图片未入库，请重新扫描该文件夹");
                fail(QStringLiteral("image_data_loader: ") + bug, message);
            }
        }
        analyse_gathered();
        put_features(WorkerMessage(QCborValue(QString::fromLatin1(kImageDone))));
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("image_data_loader: ") + QString::fromUtf8(e.what()));
    }
}

bool ImageScan::video_loop(const QStringList& video_paths, int batch_size)
{
    try {
        for (const QString& video_path : video_paths) {
            console_line(QStringLiteral("video_path ") + video_path);
            auto loader = run_video_loader(video_path, stop_signal_, batch_size, 3);
            if (!loader)
                throw std::runtime_error("the frame loader cannot be set up");
            put_features(WorkerMessage(QCborMap{{QStringLiteral("type"), QString::fromLatin1(kVideoBegin)}}));
            for (;;) {
                auto next = loader->next();
                if (next.kind != Prefetcher<BatchData>::Next::Kind::Value)
                    break;
                const BatchData& batch = next.value;
                if (batch.img_paths.isEmpty() && batch.errors.isEmpty())
                    continue;
                if (stop_signal_ && stop_signal_->is_set())
                    break;
                put_result(image_feature_detector->get_feature_data(batch, recognition_param_));
                process_video_feature_data(batch, video_path);
            }
            if (stop_signal_ && stop_signal_->is_set())
                return false;
            if (put_features(WorkerMessage(QCborMap{{QStringLiteral("type"), QString::fromLatin1(kVideoEnd)}})))
                add_video_process();
        }
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("video_data_loader: ") + QString::fromUtf8(e.what()));
    }
    return true;
}
