#include "app/worker_role_list.h"
#include "modules/workers/worker_main.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    register_program_worker_roles();
    if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
        return rc;

    // Placeholder until the desktop start-up lands.
    QCoreApplication app(argc, argv);
    std::puts("Oriventa");
    return 0;
}
