#include "resources/resources_rc.h"

#include <QtGlobal>

#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void register_bundle()
{
    Q_INIT_RESOURCE(resources_rc);
}

void init_resources()
{
    static std::once_flag once;
    std::call_once(once, register_bundle);
}
