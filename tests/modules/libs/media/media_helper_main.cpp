// A worker-capable program for the media tests: the media roles (the picture
// loader) plus the test roles, through the real worker dispatch.
#include "modules/libs/media/get_frame_at_time.h"
#include "modules/libs/media/media_worker_roles.h"
#include "modules/workers/worker_main.h"
#include "test_worker_roles.h"

#include <QFile>

#include <cstdio>
#include <cstring>

namespace {

bool video_libraries_loaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libopencv_videoio");
}

} // namespace

int main(int argc, char** argv)
{
    register_media_worker_roles();
    register_test_worker_roles();
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    // --video-frame FILE: whether OpenCV's video libraries are loaded before
    // and after reading the first frame, and the frame's size.
    if (argc == 3 && std::strcmp(argv[1], "--video-frame") == 0) {
        const bool before = video_libraries_loaded();
        const QImage frame = get_frame_at_time(QFile::decodeName(argv[2]), 0.0);
        std::printf("before %d after %d frame %dx%d\n", int(before), int(video_libraries_loaded()), frame.width(),
                    frame.height());
        return 0;
    }
    std::fputs("media test helper: start me in worker mode\n", stderr);
    return 1;
}
