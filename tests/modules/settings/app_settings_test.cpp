/*
 * Pins the constants of the settings object: the size, order and exact text of its tables, and the
 * folder paths built from a flag. Most checks read static members directly; the shared-keys test
 * goes through accessors of the one instance. The folder test changes static state that the whole
 * process shares, so it puts the flag back and rebuilds the paths before it ends.
 */
#include "modules/app_settings/app_settings.h"

#include <gtest/gtest.h>

TEST(SettingsConstants, SingleInstance)
{
    EXPECT_EQ(&Settings::instance(), &Settings::instance());
}

TEST(SettingsConstants, ImageFilterText)
{
    const QString& f = Settings::ALLOWED_IMAGE_FORMATS;
    EXPECT_EQ(f.size(), 753);
    EXPECT_TRUE(f.startsWith(QStringLiteral("*.blp *.psd *.bufr")));
    EXPECT_TRUE(f.endsWith(QStringLiteral("*.BW *.DDS *.PCX")));
    // A double space would make split() below yield an empty pattern and change the count.
    EXPECT_FALSE(f.contains(QStringLiteral("  ")));
    const QStringList patterns = f.split(QLatin1Char(' '));
    ASSERT_EQ(patterns.size(), 122);
    // The first 61 of the 122 patterns, one half, must be free of capitals; the capital forms
    // checked below come after them.
    for (int i = 0; i < 61; ++i)
        EXPECT_EQ(patterns[i].toLower(), patterns[i]) << i;
    EXPECT_TRUE(patterns.contains(QStringLiteral("*.JP2")));
    EXPECT_TRUE(patterns.contains(QStringLiteral("*.IM24")));
    EXPECT_EQ(Settings::ALLOWED_VIDEO_FORMATS_END_WITH.size(), 6);
}

TEST(SettingsConstants, CategoryTableOrderAndNull)
{
    const auto& t = Settings::MAIN_BODY_DICT;
    ASSERT_EQ(t.size(), 20u);
    EXPECT_EQ(t.front().first, QStringLiteral("服装"));
    EXPECT_EQ(t[13].first, QStringLiteral("无主体(整体识别)"));
    // The row is there but holds no value, which differs from a missing row; t[18] below must hold
    // one, as it is dereferenced.
    EXPECT_FALSE(t[13].second.has_value());
    EXPECT_EQ(t.back().first, QStringLiteral("所有主体(行业)"));
    EXPECT_EQ(*t[18].second, QStringLiteral("298"));
}

TEST(SettingsConstants, FolderColumnsFollowJewelleryFlag)
{
    // The second half builds from this saved value, and its paths without "-zhubao" expect the
    // flag to start out false.
    const bool saved = Settings::ZHUBAO_DETECT;
    Settings::ZHUBAO_DETECT = true;
    Settings::build_folder_defaults();
    EXPECT_EQ(Settings::data_index_folder, QStringLiteral("D:\\QuenraVist-zhubao3\\data_index_folder"));
    EXPECT_EQ(Settings::temp_folder, QStringLiteral("D:\\QuenraVist-zhubao3\\temp_folder"));
    Settings::ZHUBAO_DETECT = saved;
    Settings::build_folder_defaults();
    EXPECT_EQ(Settings::thumbnail_folder, QStringLiteral("D:\\QuenraVist3\\thumbnail"));
    EXPECT_EQ(Settings::all_data_folder, QStringLiteral("D:\\QuenraVist3"));
}

TEST(SettingsConstants, StyleFragmentRemovesExactly)
{
    EXPECT_EQ(Settings::MENU_SELECTED_STYLESHEET.size(), 202);
    const QString base = QStringLiteral("QPushButton { color: red; }");
    QString sheet = base + Settings::MENU_SELECTED_STYLESHEET;
    // replace() takes out each exact occurrence, so the sheet equals `base` again only if the
    // fragment went in unchanged.
    sheet.replace(Settings::MENU_SELECTED_STYLESHEET, QString());
    EXPECT_EQ(sheet, base);
}

TEST(SettingsConstants, SharedKeys)
{
    const Settings& s = Settings::instance();
    EXPECT_EQ(s.ZHUBAO_KEY(), s.MODEL_KEY());
    EXPECT_EQ(s.FACE_REC_KEY(), s.FACE_DET_KEY());
    EXPECT_NE(s.MODEL_KEY(), s.MODEL_DET());
    EXPECT_EQ(s.MODEL_KEY().size(), 44);
    EXPECT_EQ(s.EMB_SIZE(), 512);
    EXPECT_EQ(s.SOFT_VERSION(), QStringLiteral("3.0.0"));
}
