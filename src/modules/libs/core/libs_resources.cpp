#include "modules/libs/core/libs_resources.h"

#include "modules/libs/media/image_read_context.h"

#include <QtGlobal>

#include <mutex>

// Q_INIT_RESOURCE must be used outside any namespace.
static void register_libs_pictures()
{
    Q_INIT_RESOURCE(oriventa_images);
}

void init_libs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        register_libs_pictures();
        // The reader's size limit belongs to the media library, which keeps a
        // high but finite limit against decompression bombs.
        init_image_library();
    });
}
