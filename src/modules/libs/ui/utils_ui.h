#pragma once

// The widget half of the shared helpers.

// A 150 px logo splash with "加载中..." at the bottom; deletes itself when
// closed. Must run on the GUI thread.
void splash_show();
