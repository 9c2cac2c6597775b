// A worker-capable program for the media tests: the media roles (the picture
// loader) plus the test roles, through the real worker dispatch.
#include "modules/libs/media/media_worker_roles.h"
#include "modules/workers/worker_main.h"
#include "test_worker_roles.h"

#include <cstdio>

int main(int argc, char** argv)
{
    register_media_worker_roles();
    register_test_worker_roles();
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    std::fputs("media test helper: start me in worker mode\n", stderr);
    return 1;
}
