#include "app/worker_role_list.h"

#include "modules/libs/media/media_worker_roles.h"
#include "modules/search_module/search/search_progress.h"

void register_program_worker_roles()
{
    register_media_worker_roles(); // "image_loader"
    register_search_worker_roles(); // "search"
}
