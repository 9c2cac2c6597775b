/*
 * Keeps the items in the widget and builds a new popup menu from them at each opening. ComboBox
 * tracks one current index; index and text are updated before the change signals go out, so slots
 * see the new state. MultiSelectionComboBox instead keeps m_selected, a list of flags parallel to
 * m_items, and both must grow and shrink together. After changes of items, selection or width,
 * refreshText() fits the result of displayText() into the button.
 */
#include "fluent/combo_box.h"

#include "fluent/fluent_style_p.h"
#include "fluent/round_menu.h"
#include "fluent/style_sheet.h"
#include "fluent/views.h"

#include <QPainter>
#include <QTimer>

#include <algorithm>

using namespace fluent_detail;

ComboBox::ComboBox(QWidget* parent) : QPushButton(parent)
{
    setFluentFont(this, 14);
    setCursor(Qt::PointingHandCursor);
    applyKitStyle(this, KitSheet::ComboBox);
    // Queued: every slot of clicked() runs before the list opens.
    connect(this, &QPushButton::clicked, this, &ComboBox::showPopup, Qt::QueuedConnection);
    refreshText();
}

void ComboBox::addItem(const QString& text, const QVariant& userData)
{
    m_items.append({text, userData});
    // Without a placeholder a box that has items does not stay unselected: index 0 becomes current
    // and is signalled, even if the new item is not the first. With a placeholder the index stays
    // at -1 until something is chosen.
    if (m_current < 0 && m_placeholder.isEmpty())
        setCurrentIndex(0);
    refreshText();
}

void ComboBox::addItems(const QStringList& texts)
{
    for (const QString& text : texts)
        addItem(text);
}

void ComboBox::removeItem(int index)
{
    if (index < 0 || index >= m_items.size())
        return;
    m_items.removeAt(index);
    if (index == m_current) {
        // Reset first, or setCurrentIndex would take the neighbour that moved into the same index
        // for no change. Removing current item 2 of three leaves two items and selects qMin(2, 1)
        // = 1; removing item 0 selects the new item 0.
        m_current = -1;
        setCurrentIndex(m_items.isEmpty() || !m_placeholder.isEmpty() ? -1 : qMin(index, int(m_items.size()) - 1));
        // setCurrentIndex(-1) returned early because the index was already -1, so the loss of the
        // selection is signalled here.
        if (m_current == -1) {
            emit currentIndexChanged(-1);
            emit currentTextChanged(QString());
        }
    } else if (index < m_current) {
        // The same item stays current under a lower number: with 3 current, removing item 1 makes
        // it 2, and no signal is sent.
        --m_current;
    }
    refreshText();
}

void ComboBox::clear()
{
    m_items.clear();
    // Noted before the reset, so that clearing a box without a selection emits nothing.
    const bool changed = m_current != -1;
    m_current = -1;
    refreshText();
    if (changed) {
        emit currentIndexChanged(-1);
        emit currentTextChanged(QString());
    }
}

QString ComboBox::itemText(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index).text : QString();
}

QVariant ComboBox::itemData(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index).data : QVariant();
}

// Compares exactly, including case, and returns the first match among duplicates, or -1.
int ComboBox::findText(const QString& text) const
{
    for (int i = 0; i < m_items.size(); ++i) {
        if (m_items.at(i).text == text)
            return i;
    }
    return -1;
}

void ComboBox::setCurrentIndex(int index)
{
    // -1 is a valid argument and clears the selection; other values out of range, and the present
    // index, are ignored without a signal.
    if (index < -1 || index >= m_items.size() || index == m_current)
        return;
    m_current = index;
    refreshText();
    emit currentIndexChanged(index);
    emit currentTextChanged(currentText());
}

void ComboBox::setCurrentText(const QString& text)
{
    const int index = findText(text);
    if (index >= 0)
        setCurrentIndex(index);
}

// Does not deselect a current item, so the text shows only while none is chosen. Once it is set,
// addItem and removeItem no longer pick an item by themselves.
void ComboBox::setPlaceholderText(const QString& text)
{
    m_placeholder = text;
    refreshText();
}

QString ComboBox::displayText() const
{
    return m_current >= 0 ? currentText() : m_placeholder;
}

void ComboBox::refreshText()
{
    // Room for the left padding and the arrow.
    const int room = qMax(0, width() - 48);
    const QString text = displayText();
    // A button 148 px wide leaves 100 px for the text; at 48 px or less no room is left and the
    // text is set uncut.
    QPushButton::setText(room > 0 ? fontMetrics().elidedText(text, Qt::ElideRight, room) : text);
    // The tooltip still holds the full text of the previous call, so this comparison must come
    // before it is replaced. A mere resize leaves the text equal and asks for no new layout, which
    // keeps resizeEvent from setting off another round.
    if (text != toolTip())
        updateGeometry();
    setToolTip(text);
}

QSize ComboBox::sizeHint() const
{
    const QSize base = QPushButton::sizeHint();
    // Measured on the full text, because the base hint knows only the shortened one and would keep
    // a narrowed box narrow. A text of 100 px asks for at least 150 px.
    return {qMax(base.width(), fontMetrics().horizontalAdvance(displayText()) + 48 + 2), base.height()};
}

RoundMenu* ComboBox::createPopupMenu()
{
    if (m_menu)
        m_menu->deleteLater();
    auto* menu = new RoundMenu(this);
    // Deletion is deferred because the menu hides before the chosen action's triggered() arrives;
    // deleting it at once would lose the choice.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    m_menu = menu;
    return menu;
}

void ComboBox::showPopup()
{
    RoundMenu* menu = createPopupMenu();
    for (int i = 0; i < m_items.size(); ++i) {
        QAction* action = menu->addAction(m_items.at(i).text);
        // The index is captured by value at opening; if it lies past the end by the time of the
        // click, setCurrentIndex ignores it.
        connect(action, &QAction::triggered, this, [this, i] { setCurrentIndex(i); });
    }
    // An empty box still opens, showing one blank row that cannot be chosen.
    if (m_items.isEmpty())
        menu->addAction(QString())->setEnabled(false);
    popupMenuBelow(menu, this);
}

void ComboBox::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    QPainter painter(this);
    paintChevron(painter, QRectF(width() - 26, (height() - 12) / 2.0, 12, 12),
                 isEnabled() ? tokens().textSecondary : tokens().textDisabled);
}

void ComboBox::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    // The shortened text depends on the width, so it is fitted again.
    refreshText();
}

MultiSelectionComboBox::MultiSelectionComboBox(QWidget* parent) : ComboBox(parent) {}

void MultiSelectionComboBox::addItem(const QString& text, const QVariant& userData)
{
    m_items.append({text, userData});
    m_selected.append(false);
    // An existing popup list gets the same row, because toggleFromList maps rows to items by
    // index.
    if (m_list) {
        auto* item = new QListWidgetItem(text, m_list);
        item->setFlags(Qt::ItemIsEnabled);
        item->setCheckState(Qt::Unchecked);
    }
    refreshText();
}

void MultiSelectionComboBox::removeItem(int index)
{
    if (index < 0 || index >= m_items.size())
        return;
    m_items.removeAt(index);
    m_selected.removeAt(index);
    // takeItem removes the row and passes its ownership to the caller, hence the delete.
    if (m_list)
        delete m_list->takeItem(index);
    refreshText();
}

void MultiSelectionComboBox::clear()
{
    m_items.clear();
    m_selected.clear();
    if (m_list)
        m_list->clear();
    refreshText();
}

QList<int> MultiSelectionComboBox::selectedIndexes() const
{
    QList<int> indexes;
    for (int i = 0; i < m_selected.size(); ++i) {
        if (m_selected.at(i))
            indexes.append(i);
    }
    return indexes;
}

// Replaces the whole selection; indexes out of range are skipped and duplicates have no further
// effect. selectedIndexesChanged is not emitted here, only when the user toggles a row.
void MultiSelectionComboBox::setSelectedIndexes(const QList<int>& indexes)
{
    std::fill(m_selected.begin(), m_selected.end(), false);
    for (int i : indexes) {
        if (i >= 0 && i < m_selected.size())
            m_selected[i] = true;
    }
    if (m_list) {
        for (int i = 0; i < m_list->count(); ++i)
            m_list->item(i)->setCheckState(m_selected.value(i) ? Qt::Checked : Qt::Unchecked);
    }
    refreshText();
}

bool MultiSelectionComboBox::isSelected(int index) const
{
    return m_selected.value(index, false);
}

QStringList MultiSelectionComboBox::selectedTexts() const
{
    QStringList texts;
    for (int i : selectedIndexes())
        texts.append(m_items.at(i).text);
    return texts;
}

void MultiSelectionComboBox::updateButtonText(const QString& caption)
{
    m_caption = caption;
    refreshText();
}

void MultiSelectionComboBox::setDisplayMode(MultiSelectionDisplayMode mode)
{
    m_mode = mode;
    refreshText();
}

void MultiSelectionComboBox::setDelimiter(const QString& delimiter)
{
    m_delimiter = delimiter;
    refreshText();
}

QString MultiSelectionComboBox::displayText() const
{
    const QList<int> indexes = selectedIndexes();
    if (indexes.isEmpty())
        return placeholderText();
    const QString selection = m_mode == MultiSelectionDisplayMode::COUNT ? QString::number(indexes.size())
                                                                         : selectedTexts().join(m_delimiter);
    // With the caption "Tags", the delimiter ", " and items a and c selected, this gives "Tags: a,
    // c", or "Tags: 2" in COUNT mode. With nothing selected the placeholder was returned above,
    // without the caption.
    return m_caption.isEmpty() ? selection : m_caption + QStringLiteral(": ") + selection;
}

void MultiSelectionComboBox::showPopup()
{
    RoundMenu* menu = createPopupMenu();
    auto* list = new ListWidget;
    list->setFrameShape(QFrame::NoFrame);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (int i = 0; i < m_items.size(); ++i) {
        auto* item = new QListWidgetItem(m_items.at(i).text, list);
        // Not user-checkable: a click anywhere on the row toggles it once.
        item->setFlags(Qt::ItemIsEnabled);
        item->setCheckState(m_selected.at(i) ? Qt::Checked : Qt::Unchecked);
    }
    const int rows = qBound(1, int(m_items.size()), 8);
    // Up to eight rows are shown and the rest scroll: twelve items give 8 * 36 + 6 = 294 px, and
    // an empty list keeps one row's height, 42 px.
    list->setFixedSize(qMax(width() - 8, 180), rows * 36 + 6);
    connect(list, &QListWidget::itemClicked, this, [this, list](QListWidgetItem* item) {
        toggleFromList(list->row(item));
    });
    m_list = list;
    menu->addWidget(list, false);
    popupMenuBelow(menu, this);
}

void MultiSelectionComboBox::toggleFromList(int row)
{
    if (row < 0 || row >= m_selected.size())
        return;
    // The flag is the source of truth: it flips first, the row's check mark is then set from it,
    // and the signal goes out once both agree.
    m_selected[row] = !m_selected.at(row);
    if (m_list && m_list->item(row))
        m_list->item(row)->setCheckState(m_selected.at(row) ? Qt::Checked : Qt::Unchecked);
    refreshText();
    emit selectedIndexesChanged(selectedIndexes());
}
