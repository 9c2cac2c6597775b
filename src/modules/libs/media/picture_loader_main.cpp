// The picture loader as a program of its own: only the picture-loader role,
// linked against what decoding needs. Every loader process of a scan starts
// anew, and the whole program's video, database and model libraries would
// take longer to load than its first pictures take to decode.
#include "modules/libs/media/media_worker_roles.h"
#include "modules/workers/library_threads.h"
#include "modules/workers/worker_main.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Started without a BLAS setting, its libraries were initialised on one
    // CPU so that OpenBLAS starts no pool (library_threads.h).
    settle_library_threads();
    register_media_worker_roles();
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    std::fputs("oriventa_picture_loader: started by Oriventa only\n", stderr);
    return 2;
}
