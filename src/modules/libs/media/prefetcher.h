#pragma once
// Runs a producer of records on a background thread ahead of its consumer,
// through a queue of at most `depth` records.
//
// The producer gets a sink; `sink(record)` waits while the queue is full and
// returns false once the consumer has gone (the producer should then return).
// A producer that throws hands its failure over in order: the consumer gets
// the records made before it, then Failed with the message, then End.
// Destroying the prefetcher releases a producer blocked on a full queue; the
// thread is detached and never keeps its process from ending (everything the
// producer uses must be owned by its closure).

#include <QString>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <typeinfo>

template <class T>
class Prefetcher {
public:
    using Sink = std::function<bool(T)>;
    using Producer = std::function<void(const Sink&)>;

    struct Next {
        enum class Kind { Value, Failed, End };
        Kind kind = Kind::End;
        T value{};
        QString error;
    };

    Prefetcher(Producer producer, int depth) : state_(std::make_shared<State>())
    {
        state_->depth = depth < 1 ? 1 : depth;
        std::thread([state = state_, producer = std::move(producer)] {
            const Sink sink = [&state](T record) {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [&] { return state->abandoned || int(state->queue.size()) < state->depth; });
                if (state->abandoned)
                    return false;
                state->queue.push_back(std::move(record));
                state->changed.notify_all();
                return true;
            };
            QString failure;
            bool failed = false;
            try {
                producer(sink);
            } catch (const std::bad_alloc&) {
                failed = true;
                failure = QStringLiteral("MemoryError");
            } catch (const std::exception& e) {
                failed = true;
                failure = QString::fromUtf8(e.what());
            } catch (...) {
                failed = true;
                failure = QStringLiteral("unknown failure");
            }
            std::lock_guard lock(state->mutex);
            state->finished = true;
            state->failed = failed;
            state->failure = failure;
            state->changed.notify_all();
        }).detach();
    }

    ~Prefetcher()
    {
        std::lock_guard lock(state_->mutex);
        state_->abandoned = true;
        state_->queue.clear();
        state_->changed.notify_all();
    }

    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // The next record; waits while the producer works.
    Next next()
    {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->queue.empty() || state_->finished; });
        Next out;
        if (!state_->queue.empty()) {
            out.kind = Next::Kind::Value;
            out.value = std::move(state_->queue.front());
            state_->queue.pop_front();
            state_->changed.notify_all();
        } else if (state_->failed && !state_->failure_delivered) {
            state_->failure_delivered = true;
            out.kind = Next::Kind::Failed;
            out.error = state_->failure;
        }
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<T> queue;
        int depth = 1;
        bool finished = false;
        bool failed = false;
        bool failure_delivered = false;
        bool abandoned = false;
        QString failure;
    };
    std::shared_ptr<State> state_;
};
