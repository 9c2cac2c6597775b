/*
 * Calls the registration functions of the media, scan, save, count and search modules in turn, so
 * a caller needs none of their headers; use_picture_loader_program runs last, after the roles are
 * registered.
 */
#include "app/worker_role_list.h"

#include "modules/folder_scan_time_consuming/count_images.h"
#include "modules/folder_scan_time_consuming/image_scan.h"
#include "modules/libs/media/media_worker_roles.h"
#include "modules/save_data_processs/save_data.h"
#include "modules/search_module/search/search_progress.h"

void register_program_worker_roles()
{
    register_media_worker_roles();  // "image_loader"
    register_scan_worker_roles();   // "scan"
    register_save_worker_roles();   // "save"
    register_count_worker_roles();  // "count_images"
    register_search_worker_roles(); // "search"
    use_picture_loader_program();
}
