#pragma once
// Combo boxes of the Fluent layer, drawn as buttons that open a RoundMenu.
//
// A click emits clicked() first and opens the list afterwards (queued), so
// owners can refresh the entries in a slot of clicked() and the list shows
// the refreshed entries.

#include "fluent/buttons.h"
#include "fluent/round_menu.h"

#include <QList>
#include <QPointer>
#include <QVariant>

#include <QListWidget>
class RoundMenu;

class ComboBox : public QPushButton
{
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);

    virtual void addItem(const QString& text, const QVariant& userData = {});
    void addItems(const QStringList& texts);
    // Removes entry `index`; later entries move up by one. Out of range: nothing.
    virtual void removeItem(int index);
    virtual void clear();

    int count() const { return int(m_items.size()); }
    QString itemText(int index) const;
    QVariant itemData(int index) const;
    int findText(const QString& text) const;

    int currentIndex() const { return m_current; }
    QString currentText() const { return itemText(m_current); }
    void setCurrentIndex(int index);
    void setCurrentText(const QString& text);

    void setPlaceholderText(const QString& text);
    QString placeholderText() const { return m_placeholder; }

    // The open list's menu, or null while it is closed.
    QMenu* popupMenu() const { return m_menu; }

    // Wide enough for the whole display text, not the elided one shown now.
    QSize sizeHint() const override;

signals:
    void currentIndexChanged(int index);
    void currentTextChanged(const QString& text);

public slots:
    virtual void showPopup();

protected:
    struct Item
    {
        QString text;
        QVariant data;
    };

    // The text the button shows; placeholder while nothing is chosen.
    virtual QString displayText() const;
    void refreshText();
    RoundMenu* createPopupMenu();

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    QList<Item> m_items;
    QPointer<RoundMenu> m_menu;

private:
    int m_current = -1;
    QString m_placeholder;
};

enum class MultiSelectionDisplayMode {
    DELIMITER,  // the chosen texts joined by the delimiter
    COUNT       // the number of chosen entries
};

// Combo box whose list has a tick per entry. Ticking or unticking in the
// list keeps the list open and emits selectedIndexesChanged() with all
// ticked indexes (ascending). setSelectedIndexes() and removing entries do
// not emit. Removing an entry drops its tick and moves later ticks up, so
// ticks stay on the same texts.
//
// The button shows "<caption>: <selection>" where the caption is the text
// last given to updateButtonText() (none: only the selection), and the
// placeholder while nothing is ticked.
class MultiSelectionComboBox : public ComboBox
{
    Q_OBJECT
public:
    explicit MultiSelectionComboBox(QWidget* parent = nullptr);

    void addItem(const QString& text, const QVariant& userData = {}) override;
    void removeItem(int index) override;
    void clear() override;

    QList<int> selectedIndexes() const;
    // Indexes out of range are ignored; duplicates count once.
    void setSelectedIndexes(const QList<int>& indexes);
    bool isSelected(int index) const;
    QStringList selectedTexts() const;

    void updateButtonText(const QString& caption);
    void setDisplayMode(MultiSelectionDisplayMode mode);
    MultiSelectionDisplayMode displayMode() const { return m_mode; }
    void setDelimiter(const QString& delimiter);

    // The list inside the open menu, or null while it is closed.
    QListWidget* listWidget() const { return m_list; }

signals:
    void selectedIndexesChanged(const QList<int>& indexes);

public slots:
    void showPopup() override;

protected:
    QString displayText() const override;

private:
    void toggleFromList(int row);

    QList<bool> m_selected;
    QString m_caption;
    QString m_delimiter = QStringLiteral(", ");
    MultiSelectionDisplayMode m_mode = MultiSelectionDisplayMode::DELIMITER;
    QPointer<QListWidget> m_list;
};
