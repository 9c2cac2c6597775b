/*
 * Keeps one process-wide set of callbacks, replaced whole on install and read by reference.
 */
#include "relocation_host.h"

namespace relocation {

namespace {
DataUsers& users()
{
    static DataUsers u;
    return u;
}
} // namespace

void install_data_users(DataUsers u)
{
    users() = std::move(u);
}

const DataUsers& data_users()
{
    return users();
}

} // namespace relocation
