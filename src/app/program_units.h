#pragma once
// The units of the program that the start-up loads, and times, before the
// main window is built. Loading a unit runs its initialisation once
// (registering resources, reading the settings, ...); a unit already loaded
// costs nothing further, and a unit that fails to load is reported and tried
// again by its next use.

#include <QString>
#include <QStringList>

// The start-up's list, in order (two names occur twice and are timed twice).
const QStringList& modules_to_import();

// Loads the named unit and prints "导入 <name> 所需的时间: <s.ssssss> 秒", or,
// when it cannot be loaded, "导入 <name> 时发生错误: <error>" and no time.
void measure_import_time(const QString& module_name);

// measure_import_time for every name of modules_to_import().
void load_program_units();
