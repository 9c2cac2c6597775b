#pragma once
// The program's own folder, known before Qt's application object exists.
// The start-up makes it the working folder, so that every file the program
// keeps beside itself (settings.json, logs/, model/, myvocab.txt, the picture
// converter, update_zip_folder, the updater and its folders) is found there
// whatever folder the program was started from.

#include <QString>

// The folder of the running executable ("" when it cannot be told).
QString program_folder();
// Makes program_folder() the working folder; false when that fails.
bool enter_program_folder();
