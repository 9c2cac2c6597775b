// A worker-capable program for the tests: the real worker dispatch with the
// test roles registered.
#include "modules/workers/worker_main.h"
#include "test_worker_roles.h"

#include <cstdio>

int main(int argc, char** argv)
{
    register_test_worker_roles();
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;
    std::fputs("worker test helper: start me in worker mode\n", stderr);
    return 1;
}
