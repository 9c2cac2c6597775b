/*
 * Runs the picture loader inside a worker process and chooses which executable that worker starts
 * from. The role function checks each argument before using it, building the path list, queue,
 * stop event, limits and optional shared arena in turn, and then hands them all to
 * run_image_loader. A bad argument is logged and ends the role with 2; a finished run gives 0.
 */
#include "modules/libs/media/media_worker_roles.h"

#include "modules/libs/media/dataloader.h"
#include "modules/libs/log/logger.h"
#include "modules/workers/worker_roles.h"
#include "modules/workers/memory_reuse.h"
#include "modules/workers/worker_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

int image_loader_role(WorkerContext& context)
{
    WorkerArgs& args = context.args;
    QString error;
    auto fail = [&](const QString& why) {
        logger().error(QStringLiteral("image_loader: ") + why);
        return 2;
    };
    // The last ones may be left out: no time limit (5), then whole pictures,
    // all through the queue (6).
    if (args.size() != 5 && args.size() != 6 && args.size() != 8)
        return fail(QStringLiteral("expected 5, 6 or 8 arguments, got %1").arg(args.size()));
    const QCborValue paths_value = args.value(0);
    if (!paths_value.isArray())
        return fail(QStringLiteral("argument 0 is not a list of paths"));
    QStringList paths;
    for (const QCborValue& v : paths_value.toArray()) {
        if (!v.isString())
            return fail(QStringLiteral("argument 0 holds a path that is not text"));
        paths.append(v.toString());
    }
    std::shared_ptr<QueueSender> queue = args.queue_sender(1, &error);
    if (!queue)
        return fail(error);
    // The stop event is optional, but only an explicit null may leave it out; an argument that is
    // present and unusable is an error.
    const std::optional<StopEvent> stop = args.stop_event(2, &error);
    if (!stop && !args.value(2).isNull())
        return fail(error);
    const QCborValue batch = args.value(3), prefetch = args.value(4);
    if (!batch.isInteger() || batch.toInteger() < 1 || batch.toInteger() > 1000000)
        return fail(QStringLiteral("argument 3 is not a batch size"));
    if (!prefetch.isInteger() || prefetch.toInteger() < 1 || prefetch.toInteger() > 64)
        return fail(QStringLiteral("argument 4 is not a prefetch depth"));
    qint64 read_limit_ms = 0;
    if (args.size() >= 6) {
        const QCborValue limit = args.value(5);
        // The upper bound is a day, 86,400,000 ms, which still fits the int it is narrowed to
        // below.
        if (!limit.isInteger() || limit.toInteger() < 0 || limit.toInteger() > 24LL * 3600 * 1000)
            return fail(QStringLiteral("argument 5 is not a time limit"));
        read_limit_ms = limit.toInteger();
    }
    // The side and the arena come together as arguments 6 and 7, which is why a count of 7 is
    // refused. A side of 0 asks for whole pictures.
    const QCborValue read_side = args.size() == 8 ? args.value(6) : QCborValue(0);
    if (!read_side.isInteger() || read_side.toInteger() < 0 || read_side.toInteger() > 65535)
        return fail(QStringLiteral("argument 6 is not a picture side"));
    std::shared_ptr<PictureArena> arena;
    // From here the arena owns the descriptor. Without one, `arena` stays empty and the loader
    // gets a null pointer.
    if (const int fd = args.size() == 8 ? args.shared_memory(7, &error) : -1; fd >= 0) {
        arena = PictureArena::adopt(fd, &error);
        if (!arena)
            return fail(error);
    } else if (!error.isEmpty()) {
        return fail(error);
    }
    keep_freed_memory_for_reuse();
    // The queue and arena are passed without ownership, so the shared pointers in this function
    // must outlive the call.
    run_image_loader(CustomDataset(paths, int(read_side.toInteger())), *queue, stop, int(batch.toInteger()),
                     int(prefetch.toInteger()), int(read_limit_ms), arena.get());
    return 0;
}

} // namespace

void register_media_worker_roles()
{
    register_worker_role(QString::fromLatin1(kImageLoaderRole), image_loader_role);
}

void use_picture_loader_program()
{
    // The link names the running executable itself, so the lookup depends on neither the working
    // directory nor the name the program was started by.
    const QFileInfo self(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    const QFileInfo program(self.dir().filePath(QString::fromLatin1(kPictureLoaderProgram)));
    // When the program is absent or not executable, the role's setting is left untouched.
    if (program.isFile() && program.isExecutable())
        set_role_program(QString::fromLatin1(kImageLoaderRole), program.absoluteFilePath());
}
