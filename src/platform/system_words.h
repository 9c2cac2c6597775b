#pragma once
// What the system's answers mean, in the words a person reads: one table
// for every window and program that says why a file step failed, so the
// same errno reads the same everywhere. The system's own (English) text
// belongs in the log beside it.

#include "platform/file_primitives.h"

#include <QString>

namespace system_words {

// "没有访问权限", "磁盘空间不足", …; "系统错误（代码 N）" for an errno without
// words of its own.
QString errno_reason(int err);

// What stands at a name that is no regular file, as a noun: "命名管道",
// "文件夹", "符号链接", "套接字", "设备"; "特殊文件" for any other kind.
QString kind_noun(files::Kind kind);

} // namespace system_words
