#pragma once
// Shared pieces of the search filter widget tests: a fresh working folder
// with its settings, a theme that is put back, and small helpers.

#include "temp_workdir.h"

#include "fluent/theme.h"
#include "modules/settings/setting_change_value.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QString>

#include <gtest/gtest.h>

inline SettingChangeValue& settings()
{
    return SettingChangeValueFactory::create_setting_change_value();
}

// The setting as settings.json holds it on disk now.
inline Json stored_setting(const char* key)
{
    return settings().get_search_value(key);
}

inline QStringList json_texts(const Json& value)
{
    QStringList texts;
    if (value.is_array())
        for (const Json& entry : value)
            texts.append(QString::fromStdString(entry.get<std::string>()));
    return texts;
}

inline Json json_list(const QStringList& texts)
{
    Json list = Json::array();
    for (const QString& text : texts)
        list.push_back(text.toStdString());
    return list;
}

// Triggers the menu entry labelled `text`; false when there is none.
inline bool trigger_menu_entry(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text) {
            action->trigger();
            return true;
        }
    return false;
}

class ThemeGuard
{
public:
    explicit ThemeGuard(Theme theme = Theme::LIGHT) { setTheme(theme); }
    ~ThemeGuard() { setTheme(Theme::LIGHT); }
};

class WidgetsTest : public WorkDirTest
{
protected:
    ThemeGuard theme;
};
