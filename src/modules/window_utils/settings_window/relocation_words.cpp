/*
 * Turns the English reasons the file steps write into Chinese words for the person. A reason is
 * tried against whole-text entries, then a kind of entry in brackets, then the system's errno
 * texts, then patterns that carry a path; the first that fits gives the words, and what none fits
 * becomes one fixed sentence that points to the log. Items pair a path with such a reason, and an
 * item that comes as a single string is split by trying the translation on its parts. The tables
 * are built at their first use and only read afterwards, so no set-up call is needed.
 */
#include "relocation_words.h"

#include "data_relocation.h"

#include "platform/file_primitives.h"

#include <QRegularExpression>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace relocation {

namespace {

// The system's texts for the errno values a file step meets, back to the
// values: a step says errno_text(err) and nothing else then.
const std::map<std::string, int>& errno_texts()
{
    static const std::map<std::string, int> texts = [] {
        std::map<std::string, int> out;
        for (int err = 1; err < 200; ++err)
            out.emplace(::files::errno_text(err), err);
        // When two numbers share a text, emplace keeps the lower one.
        return out;
    }();
    return texts;
}

// Empty for a kind not in the table, which makes the caller try its later steps instead of showing
// half a sentence.
QString kind_words(const std::string& kind)
{
    static const std::map<std::string, const char*> kinds = {
        {"another file", "另一个文件"},      {"a folder", "一个文件夹"}, {"a symbolic link", "一个符号链接"},
        {"a FIFO", "一个命名管道（FIFO）"}, {"a pipe", "一个命名管道（FIFO）"}, {"a socket", "一个套接字"},
        {"a device", "一个设备文件"},
    };
    const auto it = kinds.find(kind);
    return it == kinds.end() ? QString() : QString::fromUtf8(it->second);
}

// Reasons that name no path.
const std::map<std::string, const char*>& plain_reasons()
{
    // Looked up by the whole text: a reason reworded where it is written, even by a character,
    // misses its entry here and ends as the fixed sentence.
    static const std::map<std::string, const char*> reasons = {
        {"a symbolic link or a file stands where the path needs a folder", "路径中的某个文件夹已被符号链接或文件取代"},
        {"not the entry listed when the move began", "已不是开始迁移时列出的那个文件"},
        {"not the entry listed when the move began (it changed while it moved)", "迁移时被改动，已放回原处"},
        {"not the entry listed when the move began, and it could not be put back", "迁移时被改动，且无法放回原处"},
        {"not a regular file or link", "不是普通文件，也不是链接"},
        {"size differs after the copy", "复制后大小不一致"},
        {"copied, but the copy is not the same; both are kept", "复制后内容不一致，两份都已保留"},
        {"cannot be synced", "无法写入磁盘"},
        {"missing", "不存在"},
        {"vanished", "已不存在"},
        {"not of the recorded kind", "类型与迁移记录不符"},
        {"not of the recorded size", "大小与迁移记录不符"},
        {"a link to another target", "链接的目标与迁移记录不符"},
        {"not a folder", "不是文件夹"},
        {"not listed by the move", "不在迁移清单中"},
        {"not part of the move", "不在迁移清单中"},
        {"not the copy the move made (another checksum)", "内容与迁移时所做的副本不同"},
        {"not a regular file as listed", "不是清单中的普通文件"},
        {"listed without its inode", "清单中没有记下它是哪个文件"},
        {"the old folder is missing, so no renamed file can be told", "原数据目录已不存在，无法确认它是移过去的文件"},
        {"on another device than the old folder", "与原数据目录不在同一磁盘上，不是移过去的原文件"},
        {"another inode than the listed file", "不是清单中的那个文件（文件编号不同）"},
        {"another size than the listed file", "大小与清单中的不同"},
        {"its modification time is not the listed one, and no birth time shows it is older than the move",
         "修改时间与清单中的不同（迁移后被改动过，例如备份工具改过它的时间），而文件系统没有记录创建时间，无法确认它就是移过去的文件"},
        {"changed while it was compared; left where it is", "比较时被改动，留在原处"},
        {"changed while it was looked at; left where it is", "查看时被改动，留在原处"},
    };
    return reasons;
}

// Reasons that name a path, as patterns: the person's words with %1 for it.
const std::vector<std::pair<QRegularExpression, const char*>>& path_reasons()
{
    static const std::vector<std::pair<QRegularExpression, const char*>> reasons = [] {
        std::vector<std::pair<QRegularExpression, const char*>> out;
        // Anchored at both ends, so a pattern must cover the whole reason; the dot also matches
        // line breaks, which a file name may hold.
        const auto add = [&out](const char* pattern, const char* words) {
            out.emplace_back(QRegularExpression(QStringLiteral("^%1$").arg(QString::fromUtf8(pattern)),
                                                QRegularExpression::DotMatchesEverythingOption),
                             words);
        };
        // The second group is itself a reason and is translated in turn; the other patterns
        // capture only a path.
        add("its old place (.+) cannot be reached: (.+)", "无法查看它的原位置 %1（%2）");
        add("the very file at its old place (.+)", "与原位置 %1 是同一个文件");
        add("its old place (.+) holds a file last changed before the move began", "原位置 %1 有一个迁移开始前就有的文件");
        add("neither the file the move put there nor a copy of (.+)", "既不是迁移移过去的文件，也不是 %1 的副本");
        add("no free name to set (.+) aside", "%1 旁没有可用的名字来保留它");
        add("no free name beside (.+)", "%1 旁没有可用的名字来保留它");
        add("not a copy of (.+)", "不是 %1 的副本");
        add("not the same as (.+)", "与 %1 的内容不同");
        return out;
    }();
    return reasons;
}

} // namespace

QString shown_reason(const std::string& raw)
{
    std::string why = raw;
    // What a start adds to the reason a file cannot go back: its old place
    // is free, which the person need not be told.
    static const std::string free_place = ", and its old place is free";
    // Strictly longer, so cutting the suffix never leaves an empty reason.
    if (why.size() > free_place.size() && why.ends_with(free_place))
        why.resize(why.size() - free_place.size());
    // Must come before the bracket step: "(it changed while it moved)" has the same opening as the
    // kinds but its own words here.
    if (const auto it = plain_reasons().find(why); it != plain_reasons().end())
        return QString::fromUtf8(it->second);
    static const std::string listed = "not the entry listed when the move began (";
    if (why.starts_with(listed) && why.ends_with(")")) {
        // The prefix ends with the opening bracket and the 1 drops the closing one: "... began (a
        // folder)" leaves "a folder".
        const QString kind = kind_words(why.substr(listed.size(), why.size() - listed.size() - 1));
        if (!kind.isEmpty())
            return QStringLiteral("已不是开始迁移时列出的那个文件：现在是") + kind;
    }
    if (const auto it = errno_texts().find(why); it != errno_texts().end())
        return reason_text(it->second);
    const QString text = QString::fromStdString(why);
    for (const auto& [pattern, words] : path_reasons()) {
        const QRegularExpressionMatch m = pattern.match(text);
        if (!m.hasMatch())
            continue;
        QString out = QString::fromUtf8(words).arg(m.captured(1));
        if (m.lastCapturedIndex() >= 2)
            out = out.arg(shown_reason(m.captured(2).toStdString()));
        return out;
    }
    // shown_item compares with this very text to tell that a reason is unknown; change both
    // together.
    return QStringLiteral("原因已记入日志");
}

QString shown_item(const QString& path, const std::string& why)
{
    // Both values go in with one arg call, so a "%2" inside the path is not taken for a marker.
    return QStringLiteral("%1（%2）").arg(path, shown_reason(why));
}

QString shown_item(const QString& item)
{
    // The path may hold ": " itself: the first split whose rest is a reason
    // known here is the one, else the first.
    qsizetype first = -1;
    // Left to right, so a reason that holds ": " itself stays whole. For "a: b: missing" the rest
    // "b: missing" is unknown, then "missing" is known, and the path is "a: b".
    for (qsizetype at = item.indexOf(QLatin1String(": ")); at >= 0; at = item.indexOf(QLatin1String(": "), at + 1)) {
        if (first < 0)
            first = at;
        const std::string why = item.mid(at + 2).toStdString();
        if (shown_reason(why) != QStringLiteral("原因已记入日志"))
            return shown_item(item.left(at), why);
    }
    // Without any ": " there is no reason to translate, and the item is shown as it came.
    if (first < 0)
        return item;
    return shown_item(item.left(first), item.mid(first + 2).toStdString());
}

} // namespace relocation
