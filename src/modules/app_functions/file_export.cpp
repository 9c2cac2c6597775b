#include "modules/app_functions/file_export.h"

#include "modules/libs/core/file_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace file_export {

Result copy_to_folder(const QString& source, const QString& folder)
{
    Result result;
    const QFileInfo info(source);
    QFile in(source);
    if (!info.isFile() || !in.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("无法读取 %1: %2").arg(source, in.errorString());
        return result;
    }
    const QDir dir(folder);
    const int name_max = longest_file_name(folder);
    QFile out;
    // NewOnly makes the free-name choice and the creation one step: a file
    // that appears meanwhile is never overwritten.
    for (int n = 1; n < 10000; ++n) {
        out.setFileName(dir.filePath(numbered_name(info.fileName(), n, name_max)));
        if (out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        if (!out.exists()) {
            result.error = QStringLiteral("无法写入 %1: %2").arg(out.fileName(), out.errorString());
            return result;
        }
    }
    if (!out.isOpen()) {
        result.error = QStringLiteral("%1 中没有可用的文件名").arg(folder);
        return result;
    }
    auto fail = [&](const QString& why) {
        result.error = why;
        out.close();
        out.remove();
        return result;
    };
    QByteArray buffer;
    for (;;) {
        buffer = in.read(1 << 20);
        if (buffer.isEmpty()) {
            if (in.error() != QFileDevice::NoError)
                return fail(QStringLiteral("读取 %1 失败: %2").arg(source, in.errorString()));
            break;
        }
        if (out.write(buffer) != buffer.size())
            return fail(QStringLiteral("写入 %1 失败: %2").arg(out.fileName(), out.errorString()));
    }
    if (!out.flush())
        return fail(QStringLiteral("写入 %1 失败: %2").arg(out.fileName(), out.errorString()));
    out.setPermissions(info.permissions());
    out.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
    out.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
    out.close();
    result.ok = true;
    result.target = out.fileName();
    return result;
}

} // namespace file_export
