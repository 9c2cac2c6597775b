// Renders every widget of the Fluent layer into one picture per theme, for
// a person to look at: <build>/test_artifacts/fluent_gallery_<theme>.png.

#include "fluent/fluent.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QHeaderView>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Stacks the widgets top to bottom in a new box, in list order. The layout makes each one a child
// of the box, so callers can create widgets without a parent and never delete them: they go when
// the parent goes.
QWidget* column(QWidget* parent, const QList<QWidget*>& widgets)
{
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(10);
    for (QWidget* w : widgets)
        layout->addWidget(w);
    // The stretch takes the spare height, so the widgets stay together at the top instead of being
    // spread over a tall grid cell.
    layout->addStretch(1);
    return box;
}

// Fills g, which must not have a layout yet. Row 0 holds four columns, row 1 the flow layout and
// the video below the first two, and the feedback widgets come last with g as their parent. Both
// the pictures and the switch test build from here, so a switch added to the grid is covered by
// that test as well.
void buildGallery(QWidget* g)
{
    auto* grid = new QGridLayout(g);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setHorizontalSpacing(24);

    // Buttons and inputs.
    auto* menuButton = new TransparentDropDownPushButton(QStringLiteral("图片日期  "));
    // The button is the menu's parent, so the menu is freed with it.
    auto* dateMenu = new RoundMenu(menuButton);
    dateMenu->addAction(QStringLiteral("今日"));
    menuButton->setMenu(dateMenu);
    auto* toggle = new ToggleToolButton(FluentIcon::PAUSE_BOLD);
    toggle->setChecked(true);
    auto* tools = new QWidget;
    auto* toolRow = new QHBoxLayout(tools);
    // Without margins the row lines up with the left edge of the other widgets in its column.
    toolRow->setContentsMargins(0, 0, 0, 0);
    toolRow->addWidget(toggle);
    toolRow->addWidget(new TransparentToolButton(FluentIcon::HOME));
    toolRow->addWidget(new ToolButton(FluentIcon::SEARCH));
    auto* param = new TransparentDropDownToolButton;
    param->setText(QStringLiteral("前120, 评分>=30  "));
    toolRow->addWidget(param);
    toolRow->addStretch(1);
    auto* search = new LineEdit;
    search->setPlaceholderText(QStringLiteral("请输入一段描述该图片的文字"));
    // A placeholder shows only while the field is empty, so with this text the picture shows the
    // typed look and the clear button has something to clear.
    search->setText(QStringLiteral("戴着眼镜的猫"));
    search->setClearButtonEnabled(true);
    auto* camera = new LineEditButton(FluentIcon::CAMERA, search);
    // The two buttons sit inside the line edit, in the order they are added: the camera first, the
    // search button to its right.
    search->hBoxLayout->addWidget(camera, 0, Qt::AlignRight);
    auto* go = new PrimaryPushButton(QStringLiteral("搜索"), search);
    go->setFixedHeight(26);
    search->hBoxLayout->addWidget(go, 0, Qt::AlignRight);
    // Keeps 120 pixels free on the right, so that long text does not run underneath the buttons
    // inside the field.
    search->setTextMargins(0, 0, 120, 0);
    auto* disabled = new PushButton(QStringLiteral("不可用"));
    disabled->setEnabled(false);
    grid->addWidget(column(g, {new PushButton(QStringLiteral("上一步")),
                               new PrimaryPushButton(FluentIcon::ADD, QStringLiteral("添加图片文件夹")),
                               new TransparentPushButton(FluentIcon::HOME, QStringLiteral("概况")),
                               new DropDownPushButton(QStringLiteral("描述搜图")), menuButton, disabled, tools, search}),
                    0, 0);

    auto* switchOff = new SwitchButton(QStringLiteral("关"));
    // The text given to the constructor is the off text, although this switch is turned on next;
    // it then has to show its on text.
    auto* switchOn = new SwitchButton(QStringLiteral("关"), nullptr, IndicatorPosition::RIGHT);
    switchOn->setChecked(true);
    auto* checked = new CheckBox(QStringLiteral("珠宝"));
    checked->setChecked(true);
    auto* spin = new CompactSpinBox;
    spin->setRange(1, 100);
    spin->setValue(30);
    auto* combo = new ComboBox;
    combo->addItems({QStringLiteral("PP-OCR"), QStringLiteral("其他")});
    auto* multi = new MultiSelectionComboBox;
    multi->setPlaceholderText(QStringLiteral("请选择搜索范围"));
    multi->addItems({QStringLiteral("相册"), QStringLiteral("下载"), QStringLiteral("桌面")});
    // The indexes refer to the items just added, so this comes after addItems: 0 and 2 select the
    // first and third item and leave the middle one unselected.
    multi->setSelectedIndexes({0, 2});
    multi->updateButtonText(QStringLiteral("搜索范围"));
    auto* subtitle = new SubtitleLabel(QStringLiteral("文件总数   : 1234"));
    auto* caption = new CaptionLabel(QStringLiteral("项链、戒指、手镯"));
    // The first colour is for the light theme, the second for the dark one.
    caption->setTextColor(QColor(0x60, 0x60, 0x60), QColor(0xd2, 0xd2, 0xd2));
    grid->addWidget(column(g, {switchOff, switchOn, checked, new CheckBox(QStringLiteral("服装")), spin, combo, multi,
                               subtitle, new BodyLabel(QStringLiteral("搜索最相似的前")), caption}),
                    0, 1);

    // Progress and gauge.
    auto* bar = new ProgressBar;
    bar->setValue(60);
    auto* busy = new ProgressBar;
    // A range whose minimum and maximum are both 0 is Qt's way of asking for a busy indicator
    // without a known end.
    busy->setRange(0, 0);
    auto* filled = new FilledProgressBar;
    filled->setFixedHeight(10);
    filled->setValue(45);
    auto* orange = new FilledProgressBar;
    orange->setFixedHeight(5);
    orange->setValue(70);
    orange->setCustomBarColor(QColor(225, 110, 3), QColor(225, 110, 3));
    // The last number is the alpha: 80 of 255 is about 31 percent, 100 about 39, so the track is a
    // pale tint of the bar's own orange.
    orange->setCustomBackgroundColor(QColor(225, 110, 3, 80), QColor(225, 110, 3, 100));
    auto* normal = new ProgressPushButton(QStringLiteral("下载并安装"));
    auto* running = new ProgressPushButton(QStringLiteral("下载并安装"));
    // Same text as the button before it, so the picture shows the idle and the half-way look of
    // one button side by side.
    running->load();
    running->run();
    running->setProgressValue(65);
    auto* gauge = new RadialGauge;
    gauge->setFixedSize(150, 150);
    gauge->setStrokeWidth(18);
    gauge->setTextVisible(true);
    setFluentFont(gauge, 48);
    // The range is set first so that 1000 lies inside it when it arrives; 1000 of 1234 is about 81
    // percent of the scale.
    gauge->setRange(0, 1234);
    gauge->setValue(1000);
    auto* steps = new StepProgressBar;
    steps->addStep(QStringLiteral("阅读"), FluentIcon::CALENDAR);
    steps->addStep(QStringLiteral("主体识别"), FluentIcon::PHOTO);
    steps->addStep(QStringLiteral("搜索引擎"), FluentIcon::SEARCH);
    steps->addStep(QStringLiteral("开始"), FluentIcon::ACCEPT);
    steps->setCurrentStep(1);
    grid->addWidget(column(g, {bar, busy, filled, orange, normal, running, gauge, steps}), 0, 2);

    // Cards, lists and tables.
    auto* card = new CardWidget;
    card->setFixedHeight(63);
    auto* cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(20, 11, 11, 11);
    auto* icon = new IconWidget(FluentIcon::PHOTO);
    icon->setFixedSize(32, 32);
    cardRow->addWidget(icon);
    cardRow->addWidget(new BodyLabel(QStringLiteral("珠宝")));
    cardRow->addStretch(1);
    cardRow->addWidget(new CheckBox);
    auto* setting = new SettingCard(FluentIcon::PEOPLE, QStringLiteral("以人脸搜图"),
                                    QStringLiteral("功能：上传包含人脸的图片，搜索出相似人脸图片"));
    // The switch goes to the end of the card's own row, and the spacing added after it keeps it 16
    // pixels off the right edge.
    setting->hBoxLayout->addWidget(new SwitchButton(QStringLiteral("关"), nullptr, IndicatorPosition::RIGHT), 0,
                                   Qt::AlignRight);
    setting->hBoxLayout->addSpacing(16);
    auto* expand = new ExpandGroupSettingCard(FluentIcon::PHOTO, QStringLiteral("以图搜图"),
                                              QStringLiteral("功能：1.以图搜图 2.以文字描述图片搜图"));
    // A new switch is off: its text is the off text, as every form gives it.
    expand->addWidget(new SwitchButton(QStringLiteral("关")));
    auto* inner = new QWidget;
    auto* innerRow = new QHBoxLayout(inner);
    innerRow->setContentsMargins(48, 8, 15, 8);
    innerRow->addWidget(new CheckBox(QStringLiteral("鞋子")));
    innerRow->addWidget(new CheckBox(QStringLiteral("箱包")));
    expand->addGroupWidget(inner);
    // Opened, because a collapsed card would keep the check boxes of its group out of the picture.
    expand->setExpand(true);
    auto* list = new ListWidget;
    list->addItems({QStringLiteral("D:/图片/相册"), QStringLiteral("D:/图片/下载")});
    list->setFixedHeight(90);
    list->setCurrentRow(1);
    auto* table = new GridTableWidget;
    // Columns come before their labels and rows before the items: QTableWidget drops labels and
    // items that fall outside its current size.
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels({QStringLiteral("文件夹名"), QStringLiteral("文件总数"), QStringLiteral("可搜索文件数")});
    table->setRowCount(3);
    // Column 0 gets a name, the others a number made from row and column: r = 1, c = 2 gives 100 *
    // 2 + 2 = 202. The table owns the items.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            table->setItem(r, c, new QTableWidgetItem(c == 0 ? QStringLiteral("相册%1").arg(r) : QString::number(100 * (r + 1) + c)));
    table->selectRow(1);
    table->verticalHeader()->hide();
    table->setFixedHeight(170);
    grid->addWidget(column(g, {card, setting, expand, list, table}), 0, 3);

    auto* video = new VideoWidget;
    video->setFixedSize(420, 236);
    auto* flowHost = new QWidget;
    auto* flow = new FlowLayout(flowHost);
    flow->setSpacing(6);
    for (const char* name : {"珠宝", "服装", "鞋子", "箱包", "家具", "玩具", "上衣"})
        flow->addWidget(new PushButton(QString::fromUtf8(name)));
    // With a fixed width the flow layout breaks its rows at the same place however wide the grid
    // columns turn out.
    flowHost->setFixedWidth(300);
    grid->addWidget(column(g, {flowHost, video}), 1, 0, 1, 2);
    // Row 0 has no stretch factor, so spare height goes to this row and the upper columns are not
    // pulled apart.
    grid->setRowStretch(1, 1);

    // Feedback widgets lie over the gallery itself.
    InfoBar::success(QStringLiteral("复制成功"), QStringLiteral("D:/图片/相册/a.jpg"),
                     {.duration = -1, .position = InfoBarPosition::BOTTOM_RIGHT, .parent = g});
    // Shares its corner with the bar above, so the picture shows how two bars are arranged there.
    // The tags should appear as typed; no assertion checks that, only the person looking.
    InfoBar::error(QStringLiteral("错误"), QStringLiteral("<b>not bold</b> 文件无法读取"),
                   {.duration = -1, .position = InfoBarPosition::BOTTOM_RIGHT, .parent = g});
    InfoBar::warning(QStringLiteral("提示"), QStringLiteral("选择的文件夹已经存在，请重新选择"),
                     {.orient = Qt::Vertical, .duration = -1, .position = InfoBarPosition::BOTTOM, .parent = g});
    ProgressInfoBar::create(QStringLiteral("请勿离开"), QStringLiteral("正在搜索中，请耐心等待..."),
                            {.position = InfoBarPosition::BOTTOM_LEFT, .parent = g});
    Toast::error(QStringLiteral("提示"), QStringLiteral("文件夹为空，请点击添加文件夹按钮"),
                 {.duration = -1, .position = InfoBarPosition::TOP, .parent = g});
    // The tip points at the search button, which is nested inside the line edit, while g is the
    // parent it is drawn over.
    TeachingTip::create(go, QStringLiteral("点击此处 搜同款"), QStringLiteral("建议分开成多个文件夹入库"),
                        InfoBarIcon::SUCCESS,
                        {.isClosable = true, .duration = -1, .tailPosition = TeachingTipTailPosition::TOP, .parent = g});
}

// Builds and shows the gallery in one theme, opens a menu, paints both into one image and saves
// it. A failing ASSERT leaves only this function, so the caller still goes on to the next theme.
// The theme stays set afterwards.
void renderGallery(Theme theme, const QString& name)
{
    setTheme(theme);
    QWidget gallery;
    gallery.setObjectName(QStringLiteral("gallery"));
    // The selector names the gallery's object name, so the background applies to this widget
    // alone; a rule without a selector would reach its children too.
    gallery.setStyleSheet(theme == Theme::DARK ? QStringLiteral("#gallery { background-color: #202020; }")
                                               : QStringLiteral("#gallery { background-color: #f3f3f3; }"));
    gallery.setAttribute(Qt::WA_StyledBackground);
    buildGallery(&gallery);
    gallery.resize(1600, 1000);
    gallery.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gallery));
    // qWait runs the event loop, so pending layout and paint events are handled before the grab; a
    // plain sleep would hold them back.
    QTest::qWait(150);

    // Menus are windows of their own: render one open menu beside the gallery.
    RoundMenu menu;
    for (const char* text : {"文字描述搜图", "图片内文字搜图", "文件名搜图"})
        menu.addAction(QString::fromUtf8(text));
    menu.addSeparator();
    auto* panel = new QWidget;
    auto* row = new QHBoxLayout(panel);
    row->addWidget(new BodyLabel(QStringLiteral("搜索最相似的前")));
    auto* spin = new CompactSpinBox;
    // The range has to come before the value: a QSpinBox starts with 0 to 99 and would cut 120
    // down to 99.
    spin->setRange(1, 10000000);
    spin->setValue(120);
    row->addWidget(spin);
    row->addWidget(new PrimaryPushButton(QStringLiteral("确定")));
    menu.addWidget(panel);
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));

    // Uses the real sizes, since a layout may keep the window larger than asked. The 20 extra
    // pixels leave 10 on each side of the menu: a 1600 wide gallery and a 200 wide menu give 1820,
    // with the menu from 1610 to 1810. The height is the gallery's, so a taller menu would be cut
    // off.
    QImage picture(gallery.size() + QSize(menu.width() + 20, 0), QImage::Format_ARGB32);
    // A new QImage holds undefined pixels. The fill repeats the gallery's background colour, so
    // the strip around the menu blends in.
    picture.fill(theme == Theme::DARK ? QColor(0x20, 0x20, 0x20) : QColor(0xf3, 0xf3, 0xf3));
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, gallery.grab());
    painter.drawPixmap(gallery.width() + 10, 20, menu.grab());
    painter.end();
    menu.close();

    // Falls back to the temporary directory when the variable is not set, as when the test is
    // started by hand.
    const QString dir = qEnvironmentVariable("ORIVENTA_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/test_artifacts");
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/fluent_gallery_") + name + QStringLiteral(".png");
    ASSERT_TRUE(picture.save(path)) << path.toStdString();
    // Reads the file back, which shows that it decodes as an image and not just that writing
    // reported success.
    EXPECT_FALSE(QImage(path).isNull());
}

// A switch's text says the state its knob shows.
TEST(FluentGalleryTest, EverySwitchShowsTheTextOfItsState)
{
    QWidget gallery;
    buildGallery(&gallery);
    // The search is recursive and so finds the switches inside cards too. An empty list would let
    // the loop pass without checking anything, hence the assertion after it.
    const QList<SwitchButton*> switches = gallery.findChildren<SwitchButton*>();
    ASSERT_FALSE(switches.isEmpty());
    for (SwitchButton* s : switches) {
        EXPECT_EQ(s->text(), s->isChecked() ? s->onText() : s->offText()) << s->text().toStdString();
        // One toggle takes each switch to its other state, so both texts are checked whichever
        // state it starts in.
        s->toggleChecked();
        EXPECT_EQ(s->text(), s->isChecked() ? s->onText() : s->offText()) << s->text().toStdString();
    }
}

TEST(FluentGalleryTest, RendersEveryWidgetInBothThemes)
{
    renderGallery(Theme::LIGHT, QStringLiteral("light"));
    renderGallery(Theme::DARK, QStringLiteral("dark"));
}

}  // namespace
