#include "app/worker_role_list.h"

#include "modules/libs/media/media_worker_roles.h"

void register_program_worker_roles()
{
    register_media_worker_roles(); // "image_loader"
}
