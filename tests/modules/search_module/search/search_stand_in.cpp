// Stands in for the search process where a test needs it to die at a chosen
// point of its reply sequence, which the real process never does on demand.
// It takes the same channels as the "search" role and answers each request
// by its text:
//   "final"       the request's last reply, then the process dies at once;
//   "partial"     a reply that is not the last one ("error"), then it dies;
//   "nothing"     it dies without a reply;
//   anything else the last reply, and it goes on.
#include "modules/search_module/search/search_progress.h"
#include "modules/search_module/search/search_protocol.h"
#include "modules/workers/worker_main.h"
#include "modules/workers/worker_roles.h"

#include <QCborArray>

#include <cstdio>
#include <unistd.h>

namespace {

int stand_in(WorkerContext& context)
{
    QString error;
    std::shared_ptr<QueueReceiver> input = context.args.queue_receiver(0, &error);
    std::shared_ptr<QueueSender> output = context.args.queue_sender(1, &error);
    if (!input || !output)
        return 2;
    for (;;) {
        const QueueGet got = input->get(60000);
        if (got.status != QueueStatus::Item)
            return 0;
        const QCborArray request = got.message.body.toArray();
        const QString kind = request.at(0).toString();
        const QString text = request.at(1).toString();
        if (text == QLatin1String("nothing"))
            ::_exit(3);
        if (text == QLatin1String("partial")) {
            output->put(QCborArray{search_kind::kError, QStringLiteral("some folders cannot be searched")});
            ::_exit(3);
        }
        output->put(QCborArray{kind, QCborArray{}, true});
        if (text == QLatin1String("final"))
            ::_exit(3);
    }
}

} // namespace

int main(int argc, char** argv)
{
    register_worker_role(QString::fromLatin1(kSearchRole), stand_in);
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    std::fputs("search stand-in: start me in worker mode\n", stderr);
    return 1;
}
