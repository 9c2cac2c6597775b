// Another program on the user's desktop, for the steps where a picture comes
// from outside Oriventa: it copies a picture to the clipboard (the X
// clipboard, served for as long as it runs), or it shows a small window from
// which a file can be dragged with the mouse onto another window (the X
// drag-and-drop protocol, driven by the pointer like any drag).
//
//   acceptance_peer copy <picture>   prints "ready" once the clipboard is its
//   acceptance_peer drag <file>      prints "ready <x> <y> <width> <height>"
//                                    once its window stands (at the screen's
//                                    bottom right); after a drop it prints
//                                    "dropped <n>" (n: Qt's drop action)
//   acceptance_peer close <window>   asks the X window (its id) to close, as
//                                    a window manager's close button does
//   acceptance_peer type <name>      shows a one-line text box (at the
//                                    screen's top left) and prints
//                                    "ready <x> <y> <width> <height>"; prints
//                                    "typed <text>" at each Return
//   acceptance_peer keymap <text>    gives every character of the text that
//                                    has no key a spare key of its own and
//                                    keeps it there (a keyboard with those
//                                    characters on it, as an input method
//                                    gives a person), so that xdotool types
//                                    them without remapping a key per
//                                    character; prints "mapped <n>"
//   acceptance_peer stacking         prints the mapped windows of the
//                                    screen's root, one id (decimal) a
//                                    line, bottom first: with no window
//                                    manager, which window covers which
//
// It ends with its parent, and after two minutes at the latest.

#include <QApplication>
#include <QString>
#include <QClipboard>
#include <QDrag>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/prctl.h>
#include <csignal>

#include <xcb/xcb.h>

namespace {

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Tells the test where our window stands, once it has had time to map.
void say_ready_at(const QRect& place)
{
    say(QStringLiteral("ready %1 %2 %3 %4")
            .arg(place.x())
            .arg(place.y())
            .arg(place.width())
            .arg(place.height())
            .toUtf8()
            .constData());
}

class DragSource : public QLabel {
public:
    explicit DragSource(const QString& file) : file_(file)
    {
        setText(QStringLiteral("drag me"));
        setAlignment(Qt::AlignCenter);
        setStyleSheet(QStringLiteral("background: #2a6; color: white;"));
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(file_)});
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("dropped %d\n", int(action));
        std::fflush(stdout);
        QTimer::singleShot(200, qApp, &QCoreApplication::quit);
    }

private:
    QString file_;
};

// WM_DELETE_WINDOW to the window: the window decides, as with a title bar's
// close button (no window manager runs on the test's X server).
int close_window(const char* id)
{
    const auto window = xcb_window_t(std::strtoul(id, nullptr, 0));
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c) || window == 0)
        return 1;
    const auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return a;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Checked, so that the server has taken the request before we hang up:
    // a server that sees the connection close can drop requests it has not
    // read yet, and the window never hears of the close (lost one time in
    // five on an idle machine, more often under load).
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event)));
    const int status = error ? 1 : 0;
    std::free(error);
    xcb_disconnect(c);
    return status;
}

// xdotool types a character that has no key by mapping it onto a spare key,
// pressing it and mapping the key back at once. The program re-reads the
// keyboard map when told of a change, and under load it reads the map after
// the key was already mapped back: it sees no character, and one is lost.
// Keys mapped here stay mapped, so there is nothing to race with.
int map_keys(const char* utf8)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c))
        return 1;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_keycode_t first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* map =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, uint8_t(count)), nullptr);
    if (!map) {
        xcb_disconnect(c);
        return 1;
    }
    const int per = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const auto keysym_of = [](char32_t u) { return u < 0x100 ? xcb_keysym_t(u) : xcb_keysym_t(0x01000000 | u); };
    const auto key_holding = [&](xcb_keysym_t k) {
        for (int i = 0; i < count * per; ++i)
            if (syms[i] == k)
                return true;
        return false;
    };
    // Spare keys: those without any symbol, from the top of the range.
    std::vector<xcb_keycode_t> spare;
    for (int code = count - 1; code >= 0; --code) {
        bool empty = true;
        for (int j = 0; j < per; ++j)
            empty = empty && syms[code * per + j] == 0;
        if (empty)
            spare.push_back(xcb_keycode_t(first + code));
    }
    std::vector<xcb_keysym_t> wanted;
    for (const uint u : QString::fromUtf8(utf8).toUcs4()) {
        const xcb_keysym_t k = keysym_of(char32_t(u));
        if (u >= 128 && !key_holding(k) && std::find(wanted.begin(), wanted.end(), k) == wanted.end())
            wanted.push_back(k);
    }
    // Characters mapped by an earlier call keep their keys; more new ones
    // than spare keys are refused rather than half typed.
    if (wanted.size() > spare.size()) {
        std::free(map);
        xcb_disconnect(c);
        std::fprintf(stderr, "only %zu spare keys for %zu characters\n", spare.size(), wanted.size());
        return 1;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        std::vector<xcb_keysym_t> row(size_t(per), 0);
        row[0] = wanted[i];
        if (per > 1)
            row[1] = wanted[i];
        xcb_change_keyboard_mapping(c, 1, spare[i], uint8_t(per), row.data());
    }
    // A round trip: the server has taken every change before we say so.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::free(map);
    xcb_disconnect(c);
    std::printf("mapped %zu\n", wanted.size());
    std::fflush(stdout);
    return 0;
}

int print_stacking()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c))
        return 1;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree) {
        xcb_disconnect(c);
        return 1;
    }
    // XQueryTree lists the children bottom first.
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
            std::printf("%u\n", unsigned(children[i]));
        std::free(attributes);
    }
    std::free(tree);
    xcb_disconnect(c);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (argc == 3 && std::strcmp(argv[1], "close") == 0)
        return close_window(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "keymap") == 0)
        return map_keys(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "stacking") == 0)
        return print_stacking();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: acceptance_peer copy|drag <file> | type <name> | close <window> | keymap <text> | stacking\n");
        return 2;
    }
    const QString mode = args.at(1);
    const QString file = QFileInfo(args.at(2)).absoluteFilePath();
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);
    std::unique_ptr<DragSource> source;
    std::unique_ptr<QLineEdit> box;
    if (mode == QLatin1String("type")) {
        box = std::make_unique<QLineEdit>();
        box->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        const QRect place(40, 40, 400, 40);
        box->setGeometry(place);
        QObject::connect(box.get(), &QLineEdit::returnPressed, box.get(), [&box] {
            say((QStringLiteral("typed ") + box->text()).toUtf8().constData());
            box->clear();
        });
        box->show();
        QTimer::singleShot(500, &app, [place] { say_ready_at(place); });
    } else if (mode == QLatin1String("copy")) {
        const QImage picture(file);
        if (picture.isNull()) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file));
            return 1;
        }
        QApplication::clipboard()->setImage(picture);
        // The X clipboard is ours once the server says so.
        QTimer::singleShot(300, &app, [] { say("ready"); });
    } else if (mode == QLatin1String("drag")) {
        source = std::make_unique<DragSource>(file);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QRect place(screen.right() - 140, screen.bottom() - 140, 120, 120);
        source->setGeometry(place);
        source->show();
        QTimer::singleShot(500, &app, [place] { say_ready_at(place); });
    } else {
        std::fprintf(stderr, "unknown mode %s\n", qPrintable(mode));
        return 2;
    }
    return app.exec();
}
