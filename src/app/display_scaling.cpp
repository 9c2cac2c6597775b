/*
 * Picks a font DPI from the size of the user's main monitor and hands it to Qt through the
 * environment. set_custom_dpi asks primary_screen_size, which opens its own short-lived X
 * connection, and passes the result through dpi_for_screen. RandR is asked first; when it names no
 * active primary output, the size of the whole X screen is used. Without a connection the
 * environment stays as it was.
 */
#include "app/display_scaling.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

QString dpi_for_screen(int width, int height)
{
    // Ordering the sides makes a portrait 1080 x 1920 count like a landscape one. 1920 x 1200
    // fails the first test on its smaller side and gets 120.
    const int max_dimension = std::max(width, height);
    const int min_dimension = std::min(width, height);
    if (max_dimension <= 1920 && min_dimension <= 1080)
        return QStringLiteral("96");
    if (max_dimension <= 2560 && min_dimension <= 1440)
        return QStringLiteral("120");
    if (max_dimension <= 3840 && min_dimension <= 2160)
        return QStringLiteral("150");
    return QStringLiteral("200");
}

namespace {

// xcb allocates replies with malloc, so they must be released with free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

std::optional<QSize> primary_output_size(xcb_connection_t* c, xcb_window_t root)
{
    // This reply belongs to the connection's cache and must not be freed, hence no Reply around
    // it.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present)
        return std::nullopt;
    Reply<xcb_randr_get_output_primary_reply_t> primary(
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr));
    if (!primary || primary->output == XCB_NONE)
        return std::nullopt;
    Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, primary->output, XCB_CURRENT_TIME), nullptr));
    // An output without a CRTC is switched off and has no size to report.
    if (!output || output->crtc == XCB_NONE)
        return std::nullopt;
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, output->crtc, XCB_CURRENT_TIME), nullptr));
    if (!crtc || crtc->width == 0 || crtc->height == 0)
        return std::nullopt;
    return QSize(crtc->width, crtc->height);
}

} // namespace

std::optional<QSize> primary_screen_size()
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return std::nullopt;
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display, &screen_number);
    // Set up before the error test, because a connection that failed must still be released with
    // xcb_disconnect.
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> guard(c, xcb_disconnect);
    if (!c || xcb_connection_has_error(c))
        return std::nullopt;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // A DISPLAY of ":0.1" gives screen number 1, so one step is taken.
    for (int i = 0; i < screen_number && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return std::nullopt;
    if (auto size = primary_output_size(c, it.data->root))
        return size;
    return QSize(it.data->width_in_pixels, it.data->height_in_pixels);
}

void set_custom_dpi()
{
    if (qEnvironmentVariableIsSet("QT_FONT_DPI"))
        return;  // the user's own choice
    const std::optional<QSize> size = primary_screen_size();
    if (!size)
        return;
    std::printf("Actual Screen resolution: %dx%d\n", size->width(), size->height());
    const QString dpi = dpi_for_screen(size->width(), size->height());
    qputenv("QT_FONT_DPI", dpi.toLatin1());
    std::printf("Set QT_FONT_DPI to %s\n", dpi.toLatin1().constData());
    std::fflush(stdout);
}
