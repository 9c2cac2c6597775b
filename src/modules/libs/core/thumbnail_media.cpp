/*
 * Sends each media request either to a function plugged in at run time or to the media library's
 * own. The plugged-in functions live in one shared Hooks object behind a lock: the setters replace
 * them, and each request copies the one it needs, then calls the copy or, when it is empty, the
 * matching default.
 */
#include "modules/libs/core/thumbnail_media.h"

#include "modules/libs/media/get_frame_at_time.h"
#include "modules/libs/media/image_read_context.h"
#include "modules/libs/core/libs_resources.h"
#include "modules/libs/log/logger.h"

#include <QFileInfo>

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace {

struct Hooks {
    std::shared_mutex mutex;
    ImageSizeProbe size_probe;
    PictureOpener opener;
    VideoFrameReader frame_reader;
};

Hooks& hooks()
{
    // Made on first use, which the language guarantees to happen once even with several threads.
    static Hooks h;
    return h;
}

// Returns a copy, so the lock is free again before the hook runs. A slow hook does not hold up the
// setters, and one replaced in the middle of a call still finishes on its own copy.
template <class F>
F current(F Hooks::*member)
{
    Hooks& h = hooks();
    std::shared_lock lock(h.mutex);
    return h.*member;
}

template <class F>
void install(F Hooks::*member, F value)
{
    Hooks& h = hooks();
    // Waits until no thread is copying a hook, since assigning to a std::function during a copy
    // would be a data race.
    std::unique_lock lock(h.mutex);
    h.*member = std::move(value);
}

} // namespace

void set_image_size_probe(ImageSizeProbe probe) { install(&Hooks::size_probe, std::move(probe)); }
void set_picture_opener(PictureOpener opener) { install(&Hooks::opener, std::move(opener)); }
void set_video_frame_reader(VideoFrameReader reader) { install(&Hooks::frame_reader, std::move(reader)); }

QSize probe_image_size(const QString& image_path)
{
    const ImageSizeProbe probe = current(&Hooks::size_probe);
    return probe ? probe(image_path) : default_image_size(image_path);
}

QImage open_picture(const QString& filepath, bool read_image)
{
    const PictureOpener opener = current(&Hooks::opener);
    return opener ? opener(filepath, read_image) : default_open_picture(filepath, read_image);
}

QImage read_video_frame(const QString& video_path, double time_in_seconds)
{
    const VideoFrameReader reader = current(&Hooks::frame_reader);
    return reader ? reader(video_path, time_in_seconds) : default_video_frame(video_path, time_in_seconds);
}

QSize default_image_size(const QString& image_path)
{
    const auto [w, h] = get_image_size(image_path);
    return {w, h};
}

QImage default_open_picture(const QString& filepath, bool read_image)
{
    init_libs();
    // The same opener as the analysis: PSD, TGA and the other formats Qt
    // cannot read go through the outside converter, so every picture that
    // was indexed also shows on its tile and preview.
    ImageReadContext context(filepath, read_image);
    const ImageOpenResult opened = context.open();
    // A failure becomes an exception carrying the reason and not a null image, so the tile code
    // can print why.
    if (!opened.ok())
        throw std::runtime_error("cannot open picture " + filepath.toStdString() + ": " + opened.error.toStdString());
    return opened.image;
}

QImage default_video_frame(const QString& video_path, double time_in_seconds)
{
    return get_frame_at_time(video_path, time_in_seconds);
}
