#pragma once
// What the result page uses of the window that holds it: the window itself
// (the grid is its child; messages and the folder chooser belong to it) and
// the way back from the results to the library.

#include "app/main_window_types.h"

class QWidget;

class ResultPageHost
{
public:
    virtual QWidget* result_page_window() = 0;
    // Forgets the last picture search's hits and shows the library page.
    virtual void leave_picture_results() = 0;

protected:
    ~ResultPageHost() = default;
};
