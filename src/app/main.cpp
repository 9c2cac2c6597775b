#include "app/startup.h"
#include "app/worker_role_list.h"
#include "modules/workers/worker_main.h"

int main(int argc, char** argv)
{
    // A worker process (the same program started in worker mode) runs only
    // its role and never reaches the desktop start-up.
    register_program_worker_roles();
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    return run_application(argc, argv);
}
