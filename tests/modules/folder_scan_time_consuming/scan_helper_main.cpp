// A worker-capable program for the scanning tests: the program's roles (scan,
// save, picture loader, counting, search) plus the test roles, through the real
// worker dispatch.
#include "modules/folder_scan_time_consuming/count_images.h"
#include "modules/folder_scan_time_consuming/image_scan.h"
#include "modules/libs/media/media_worker_roles.h"
#include "modules/save_data_processs/save_data.h"
#include "modules/search_module/search/search_progress.h"
#include "modules/workers/worker_main.h"
#include "test_worker_roles.h"

#include <cstdio>

int main(int argc, char** argv)
{
    register_media_worker_roles();
    register_scan_worker_roles();
    register_save_worker_roles();
    register_count_worker_roles();
    register_search_worker_roles();
    register_test_worker_roles();
    use_picture_loader_program(); // as the program does
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    std::fputs("scan test helper: start me in worker mode\n", stderr);
    return 1;
}
