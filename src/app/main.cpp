#include "app/startup.h"
#include "app/worker_role_list.h"
#include "modules/workers/library_threads.h"
#include "modules/workers/worker_console.h"
#include "modules/workers/worker_main.h"

#include <QtGlobal>

int main(int argc, char** argv)
{
    // Its libraries were initialised on one CPU, so that OpenBLAS starts no
    // pool of spinning threads (library_threads.h); now it runs on all.
    settle_library_threads();
    // Video plays through Qt's FFmpeg media backend: Qt 6.4's default
    // (GStreamer) needs codec plugins that are not installed here. The
    // variable counts only before the process makes its first multimedia
    // object, so it is set before anything else.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    // A worker process (the same program started in worker mode) runs only
    // its role and never reaches the desktop start-up.
    register_program_worker_roles();
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    // A launcher that never reads the program's output must not stop the
    // window: its console lines pass on only as far as the output takes them.
    guard_program_output();
    const int status = run_application(argc, argv);
    end_console_output(500);
    return status;
}
