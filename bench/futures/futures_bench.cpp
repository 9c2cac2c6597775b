// Runs the same small computations as tasks through a UniqueTaskExecutor
// (future per task, gathered, settled on this thread) and as plain runnables
// on a QThreadPool of the same size with a semaphore. Prints tasks per second
// both ways and the executor's overhead as a ratio.
//
//     futures_bench [tasks=20000] [work iterations=2000]

#include "../bench_args.h"
#include "modules/futures/task_executor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThreadPool>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<quint64> sink{0};

quint64 work(int seed, int iterations)
{
    quint64 x = quint64(seed) * 2654435761u + 1;
    for (int i = 0; i < iterations; ++i)
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x;
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv, "usage: futures_bench [TASKS=20000] [ITERATIONS=2000]\n"
                                       "Runs TASKS small tasks through the futures executor and through bare QThreadPool runnables.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int iterations = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int threads = futures::CPU_COUNTS();

    QThreadPool pool;
    pool.setMaxThreadCount(threads);
    QSemaphore done;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < tasks; ++i) {
        pool.start([i, iterations, &done] {
            sink += work(i, iterations);
            done.release();
        });
    }
    done.acquire(tasks);
    const double raw_s = clock.nsecsElapsed() / 1e9;

    auto* executor = new futures::UniqueTaskExecutor(threads);
    QVariantList items;
    items.reserve(tasks);
    for (int i = 0; i < tasks; ++i)
        items.append(i);
    clock.restart();
    futures::QFuturePtr all;
    {
        futures::UniqueTaskExecutor::Scope scope(executor);
        all = scope->map([iterations](const QVariantList& args, const QVariantMap&) {
            return QVariant(qulonglong(work(args.value(0).toInt(), iterations)));
        }, items);
        all->wait();
    }
    const double ours_s = clock.nsecsElapsed() / 1e9;
    if (!all->isDone()) {
        std::fprintf(stderr, "the gathered future did not settle\n");
        return 1;
    }

    std::printf("%d tasks of %d iterations on %d threads\n", tasks, iterations, threads);
    std::printf("bare QThreadPool: %.0f tasks/s\n", tasks / raw_s);
    std::printf("executor with futures: %.0f tasks/s\n", tasks / ours_s);
    std::printf("ratio executor/bare time: %.2f\n", ours_s / raw_s);
    return 0;
}
