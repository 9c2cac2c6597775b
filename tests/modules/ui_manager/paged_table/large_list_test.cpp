// Paging a list of a million records costs the page, not the list: the
// records count their own copies and conversions, so a copy of the list
// anywhere (a detached QList, a slice taken by value) shows as a million.

#include "table_fixture.h"

#include <QMetaType>

#include <atomic>

namespace {

std::atomic<qint64> g_copies{0};
std::atomic<qint64> g_conversions{0};

struct Probe {
    int id = 0;
    Probe() = default;
    explicit Probe(int i) : id(i) {}
    Probe(const Probe& other) : id(other.id) { ++g_copies; }
    Probe& operator=(const Probe& other)
    {
        id = other.id;
        ++g_copies;
        return *this;
    }
    bool operator==(const Probe& other) const { return id == other.id; }
};

}  // namespace

// Kept inside the QVariant, so copying a QVariant copies the probe.
Q_DECLARE_TYPEINFO(Probe, Q_RELOCATABLE_TYPE);

namespace {

constexpr qsizetype kRecords = 1'000'000;

QVariantList million_probes()
{
    static const bool registered = QMetaType::registerConverter<Probe, QStringList>([](const Probe& p) {
        ++g_conversions;
        return QStringList{QString::number(p.id), QStringLiteral("b"), QStringLiteral("c")};
    });
    (void)registered;
    QVariantList list;
    list.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i)
        list.append(QVariant::fromValue(Probe(i)));
    return list;
}

// The page filler of a grid: reads its page's records by position.
class Reader : public ui_table::CreateTable {
public:
    using CreateTable::CreateTable;
    QVariantList shown;
    void add_table_contents() override
    {
        const PageRange page = page_range(current_page, page_size, image_info_list.size());
        shown.clear();
        for (qsizetype i = page.left; i < page.right; ++i)
            shown.append(std::as_const(image_info_list).at(i));
    }
};

struct Owner : QObject, ui_table::DelRowActions {
    void delete_button_del(const ui_table::TableRow&) override {}
    void show_button_del(const ui_table::TableRow&) override {}
};

// Turns pages every way the bar offers; returns the number of page fills.
int turn_pages(TableHost& host, PagedTableCore& table)
{
    const QString pages[] = {QStringLiteral("2000"), QStringLiteral("1"), QStringLiteral("99999999"),
                             QStringLiteral("-1"), QStringLiteral("1234")};
    int fills = 0;
    for (const QString& page : pages) {
        table.skipPageEdit->setText(page);
        host.button(QStringLiteral("确定"))->click();
        host.button(QStringLiteral("下一页>"))->click();
        host.button(QStringLiteral("<上一页"))->click();
        fills += 3;
    }
    return fills;
}

TEST(LargeListTest, TheCountersSeeACopyOfTheList)
{
    const QVariantList list = million_probes();
    g_copies = 0;
    QVariantList copy = list;
    copy[0] = QVariant();  // detaches: every record is copied
    EXPECT_GE(g_copies.load(), kRecords - 1);
}

TEST(LargeListTest, PagingAMillionRecordsCopiesOnlyPages)
{
    const QVariantList list = million_probes();
    TableHost host;
    Reader table(&host.window, nullptr, {}, host.frame);
    table.page_size = 40;
    g_copies = 0;
    table.init_table(list);
    const int fills = 1 + turn_pages(host, table);
    table.update_table(list);
    EXPECT_EQ(table.shown.size(), 40);
    EXPECT_EQ(table.shown.at(0).value<Probe>().id, 0);
    // A generous bound: each fill may copy its page a few times over.
    EXPECT_LE(g_copies.load(), (fills + 1) * 4 * table.page_size);
    EXPECT_EQ(table.image_info_list.constData(), list.constData());
    EXPECT_EQ(table.total_images.constData(), list.constData());
}

TEST(LargeListTest, RowTableOfAMillionRecordsConvertsOnlyPages)
{
    const QVariantList list = million_probes();
    TableHost host;
    Owner owner;
    ui_table::CreateTableDel table(&owner, host.table, {QStringLiteral("a"), QStringLiteral("b"),
                                                        QStringLiteral("c"), QStringLiteral("d")}, host.frame);
    table.is_table = true;
    table.page_size = 50;
    g_copies = 0;
    g_conversions = 0;
    table.init_table(list);
    const int fills = 1 + turn_pages(host, table);
    EXPECT_EQ(cell_text(host.table, 0, 0), QString::number(1233 * 50));
    EXPECT_LE(g_conversions.load(), fills * 2 * table.page_size);
    EXPECT_LE(g_copies.load(), fills * 8 * table.page_size);
    EXPECT_EQ(table.image_info_list.constData(), list.constData());
}

}  // namespace
