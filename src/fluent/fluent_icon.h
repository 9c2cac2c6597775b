#pragma once
// The layer's icon set, drawn from small SVG outlines of our own.
//
// FluentIcon::HOME.icon() follows the process-wide theme each time it is
// painted (light icons on the dark theme); icon(Theme::DARK) is always the
// variant for dark backgrounds (white). image() renders into a QImage and
// is safe on any thread (no QPixmap), for pictures built on pool threads.

#include "fluent/theme.h"

#include <QIcon>
#include <QImage>
#include <QSize>

// The windows use the names FluentIcon::DELETE and InfoBarIcon::ERROR, which
// the Windows headers define as macros (winnt.h, wingdi.h). They are set aside
// for this header and restored at its end, so a file that includes
// <windows.h> first still compiles and keeps its macros. Such a file that
// wants the two names itself sets the macros aside the same way.
#pragma push_macro("DELETE")
#pragma push_macro("ERROR")
#undef DELETE
#undef ERROR

class FluentIcon
{
public:
    enum class Id : unsigned char {
        Home, PauseBold, PlaySolid, Play, Pause, Camera, Download, Calendar, Photo, Search, Accept,
        People, Font, Palette, Close, ChevronDown, ChevronUp, ChevronRight, SkipBack, SkipForward,
        Folder, Delete, Setting, Info, Add, ChevronLeft
    };

    static const FluentIcon HOME;
    static const FluentIcon PAUSE_BOLD;
    static const FluentIcon PLAY_SOLID;
    static const FluentIcon PLAY;
    static const FluentIcon PAUSE;
    static const FluentIcon CAMERA;
    static const FluentIcon DOWNLOAD;
    static const FluentIcon CALENDAR;
    static const FluentIcon PHOTO;
    static const FluentIcon SEARCH;
    static const FluentIcon ACCEPT;
    static const FluentIcon PEOPLE;
    static const FluentIcon FONT;
    static const FluentIcon PALETTE;
    static const FluentIcon CLOSE;
    static const FluentIcon CHEVRON_DOWN;
    static const FluentIcon CHEVRON_UP;
    static const FluentIcon CHEVRON_RIGHT;
    static const FluentIcon CHEVRON_LEFT;
    static const FluentIcon SKIP_BACK;
    static const FluentIcon SKIP_FORWARD;
    static const FluentIcon FOLDER;
    static const FluentIcon DELETE;
    static const FluentIcon SETTING;
    static const FluentIcon INFO;
    static const FluentIcon ADD;

    constexpr explicit FluentIcon(Id id) : m_id(id) {}

    // AUTO: drawn for the theme that is current when the icon is painted.
    QIcon icon(Theme theme = Theme::AUTO) const;
    operator QIcon() const { return icon(); }  // NOLINT: used where Qt takes a QIcon
    // Thread-safe rendering; `size` in device pixels.
    QImage image(const QSize& size, Theme theme = Theme::AUTO) const;
    // The SVG document with the given stroke/fill colour.
    QByteArray svg(const QColor& color) const;
    // Colour of the icon for a theme: white-ish on dark, near-black on light.
    static QColor colorFor(Theme theme);

    constexpr Id id() const { return m_id; }
    constexpr bool operator==(const FluentIcon& o) const { return m_id == o.m_id; }

private:
    Id m_id;
};

inline constexpr FluentIcon FluentIcon::HOME{Id::Home};
inline constexpr FluentIcon FluentIcon::PAUSE_BOLD{Id::PauseBold};
inline constexpr FluentIcon FluentIcon::PLAY_SOLID{Id::PlaySolid};
inline constexpr FluentIcon FluentIcon::PLAY{Id::Play};
inline constexpr FluentIcon FluentIcon::PAUSE{Id::Pause};
inline constexpr FluentIcon FluentIcon::CAMERA{Id::Camera};
inline constexpr FluentIcon FluentIcon::DOWNLOAD{Id::Download};
inline constexpr FluentIcon FluentIcon::CALENDAR{Id::Calendar};
inline constexpr FluentIcon FluentIcon::PHOTO{Id::Photo};
inline constexpr FluentIcon FluentIcon::SEARCH{Id::Search};
inline constexpr FluentIcon FluentIcon::ACCEPT{Id::Accept};
inline constexpr FluentIcon FluentIcon::PEOPLE{Id::People};
inline constexpr FluentIcon FluentIcon::FONT{Id::Font};
inline constexpr FluentIcon FluentIcon::PALETTE{Id::Palette};
inline constexpr FluentIcon FluentIcon::CLOSE{Id::Close};
inline constexpr FluentIcon FluentIcon::CHEVRON_DOWN{Id::ChevronDown};
inline constexpr FluentIcon FluentIcon::CHEVRON_UP{Id::ChevronUp};
inline constexpr FluentIcon FluentIcon::CHEVRON_RIGHT{Id::ChevronRight};
inline constexpr FluentIcon FluentIcon::CHEVRON_LEFT{Id::ChevronLeft};
inline constexpr FluentIcon FluentIcon::SKIP_BACK{Id::SkipBack};
inline constexpr FluentIcon FluentIcon::SKIP_FORWARD{Id::SkipForward};
inline constexpr FluentIcon FluentIcon::FOLDER{Id::Folder};
inline constexpr FluentIcon FluentIcon::DELETE{Id::Delete};
inline constexpr FluentIcon FluentIcon::SETTING{Id::Setting};
inline constexpr FluentIcon FluentIcon::INFO{Id::Info};
inline constexpr FluentIcon FluentIcon::ADD{Id::Add};

// Shorter name used by some call sites.
using FIF = FluentIcon;

// The coloured state icons of information bars and teaching tips.
class InfoBarIcon
{
public:
    enum class Id : unsigned char { Information, Success, Warning, Error };

    static const InfoBarIcon INFORMATION;
    static const InfoBarIcon SUCCESS;
    static const InfoBarIcon WARNING;
    static const InfoBarIcon ERROR;

    constexpr explicit InfoBarIcon(Id id) : m_id(id) {}

    QIcon icon(Theme theme = Theme::AUTO) const;
    operator QIcon() const { return icon(); }  // NOLINT
    QImage image(const QSize& size, Theme theme = Theme::AUTO) const;
    QByteArray svg(Theme theme) const;
    // The state colour (green, amber, red, accent) for a theme.
    QColor color(Theme theme = Theme::AUTO) const;

    constexpr Id id() const { return m_id; }
    constexpr bool operator==(const InfoBarIcon& o) const { return m_id == o.m_id; }

private:
    Id m_id;
};

inline constexpr InfoBarIcon InfoBarIcon::INFORMATION{Id::Information};
inline constexpr InfoBarIcon InfoBarIcon::SUCCESS{Id::Success};
inline constexpr InfoBarIcon InfoBarIcon::WARNING{Id::Warning};
inline constexpr InfoBarIcon InfoBarIcon::ERROR{Id::Error};

#pragma pop_macro("ERROR")
#pragma pop_macro("DELETE")
