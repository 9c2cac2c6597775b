#pragma once
// The paging engine behind both paged-table families (CreateTable of the view
// modules and the older TableBase): the list being paged, the page on show,
// the page bar in the owner's frame and the table set-up. Each family is a
// subclass that fixes its own look and supplies the page filler.
//
// The list is a QVariantList: one implicitly shared list, so handing it in,
// keeping it in both image_info_list and total_images and paging through it
// never copies it. Fillers read it through const access only (at(),
// constData(), std::as_const), since a non-const access would detach and
// copy the whole list.
//
// GUI thread only.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QVariantList>

#include <functional>

// Positions [left, right) of one page of a list of `count` items. Page 0,
// negative pages, pages past the end and a page size below 1 give an empty
// range; the arithmetic cannot overflow.
struct PageRange {
    qsizetype left = 0;
    qsizetype right = 0;
    qsizetype size() const { return right > left ? right - left : 0; }
};
PageRange page_range(qint64 current_page, qint64 page_size, qsizetype count);

class PagedTableCore : public QObject {
    Q_OBJECT
public:
    // What tells the two families apart.
    struct Look {
        bool is_table = false;
        bool hide = false;
        // Whether the table set-up switches editing and the horizontal
        // scroll bar off.
        bool lock_table = true;
        QString count_gap = QStringLiteral("   ");
        QString note_start = QStringLiteral(" ");
        // Whether set_total_page writes the partial-listing note.
        bool listing_note = true;
    };

    ~PagedTableCore() override;

    // Page-bar slots. turn_page_ui fills totalPage, total_len, curPageLabel,
    // skipPageEdit and processed_image_label; total_page, prePage, nextPage
    // and confirmSkipBtn stay null (the bar's layout holds the buttons).
    QPointer<QLabel> processed_image_label;
    QPointer<QLabel> total_len;
    QPointer<QLabel> total_page;
    QPointer<QPushButton> prePage;
    QPointer<QLabel> totalPage;
    QPointer<QPushButton> nextPage;
    QPointer<QLabel> curPageLabel;
    QPointer<QLineEdit> skipPageEdit;
    QPointer<QPushButton> confirmSkipBtn;

    // The list being paged, and the whole list as last handed in (the same
    // list unless a subclass pages a filtered one).
    QVariantList image_info_list;
    QVariantList total_images;
    QStringList select_image_paths;
    int page_size;
    bool is_init = false;
    // Whether the list on show is a partial folder listing (the library tree's
    // first pass stopped at its limit): the page bar then says that a click
    // on the folder shows all of it.
    bool partial_listing = false;
    int current_page = 1;
    bool is_table;
    bool hide;
    // The owner (the `ui` argument); subclasses reach its callbacks here.
    QPointer<QObject> widget;
    QPointer<QTableWidget> table_widget;
    QStringList title_list;
    QPointer<QFrame> turn_page_frame;

    // Number of items of image_info_list.
    qsizetype count_data_len() const { return image_info_list.size(); }
    // Whole pages plus one for a remainder; 0 for an empty list.
    qsizetype count_pages() const;

    // First showing of a list: stores it, sets up the table when is_table,
    // fills the current page, builds the page bar, sets is_init.
    virtual void init_table(const QVariantList& image_info_list);
    // Every later list: page 1, filled, bar texts refreshed; shows the table
    // and the bar again once table_hide has run.
    virtual void update_table(const QVariantList& image_info_list);
    // A list after an edit of the one on show (a row deleted, say): keeps the
    // page on show, or moves to the new last page when the list got shorter,
    // then fills it and refreshes the bar texts.
    void reload_table(const QVariantList& image_info_list);

    void table_hide();
    void table_show();
    // Scrolls the table so that row `row`, counted from 1, is the first shown.
    void set_current_index(int row);
    void init_table_widget();

    // The page filler: shows page current_page of image_info_list, replacing
    // the page shown before. Page 0 and pages past the end are empty pages.
    virtual void add_table_contents() = 0;

    // Page bar.
    void turn_page_ui();
    void button_clicked_page(const QString& btnName);
    void set_total_page();
    void update_precessed_image_label(qint64 num);

    // A cell with a show and a delete button: a click on the delete button
    // calls `delete_button`, one on the show button `show_button`. Placed
    // nowhere yet.
    QWidget* show_delete_button(std::function<void()> delete_button, std::function<void()> show_button);

signals:
    // Declared for the fillers, which emit it with current_page.
    void send_msg(int page);

protected:
    PagedTableCore(QObject* ui, QTableWidget* table_widget, const QStringList& title_list,
                   QFrame* turn_page_frame, const Look& look);

    // Runs the page filler; a failure is logged and ends the fill there, so
    // nothing is thrown into the event loop.
    void fill_page();

private:
    void jump_to_typed_page();
    void set_page_label(qint64 page);

    Look look_;
};
