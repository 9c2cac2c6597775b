/*
 * Shortens text without splitting characters, and replaces a view's own item tooltips with
 * plain-text ones. The tooltip part is an event filter on the view's viewport, installed once per
 * view and owned by it.
 */
#include "modules/libs/table_base/table_cells.h"

#include "modules/libs/ui/plain_tooltip.h"

#include <QAbstractItemView>
#include <QHelpEvent>

namespace {

constexpr const char* kFilterName = "plain_text_tooltips";

class PlainToolTips : public QObject {
public:
    explicit PlainToolTips(QAbstractItemView* view) : QObject(view), view_(view)
    {
        setObjectName(QString::fromLatin1(kFilterName));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Tooltip events for items arrive at the viewport, and their position is in the viewport
        // coordinates that indexAt expects. Other events pass through untouched.
        if (event->type() != QEvent::ToolTip || watched != view_->viewport())
            return false;
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = view_->indexAt(help->pos());
        const QString text = index.isValid() ? index.data(Qt::ToolTipRole).toString() : QString();
        return show_plain_tooltip(help, text, view_->viewport(), view_->visualRect(index));
    }

private:
    QAbstractItemView* view_;
};

}  // namespace

QString first_characters(const QString& text, qsizetype count)
{
    if (count <= 0)
        return {};
    qsizetype units = 0;
    qsizetype taken = 0;
    // For the letter a, a surrogate pair and the letter b with count 2, units goes 0, 1, 3 and
    // three code units are returned. A lone surrogate counts as one character.
    while (units < text.size() && taken < count) {
        const bool pair = text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                          text.at(units + 1).isLowSurrogate();
        units += pair ? 2 : 1;
        ++taken;
    }
    return text.left(units);
}

void show_tooltips_as_plain_text(QAbstractItemView* view)
{
    // The filter is a direct child of the view under a fixed name, so finding it means the view is
    // already set up.
    if (!view || view->findChild<QObject*>(QString::fromLatin1(kFilterName), Qt::FindDirectChildrenOnly))
        return;
    view->viewport()->installEventFilter(new PlainToolTips(view));
}
