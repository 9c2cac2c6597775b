/*
 * Turns the version check's JSON into a Package, or into a text saying why it cannot be used.
 * read_package() checks the address, digest and file name in that order and stops at the first
 * that fails; the size is optional. md5_matches() then serves to compare a computed digest with
 * the one the offer gave.
 */
#include "modules/window_utils/update_windows/update_offer.h"

#include <QRegularExpression>

namespace update_offer {

// A number loses trailing zeros: 3.10 sent as a JSON number comes out as "3.1", while the text
// "3.10" stays whole.
QString version_text(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float())
        return QString::fromStdString(value.dump());
    return {};
}

QString description_text(const Json& value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// For ".../a%2Fb" the raw segment is "a%2Fb", which decodes to "a/b" and is refused; splitting
// after decoding would have let "b" through. A path ending in a slash gives an empty name and is
// refused too.
QString package_file_name(const QUrl& url, QString* problem)
{
    // The segment as sent, before decoding: "a%2Fb" must not become a path.
    const QString raw = url.path(QUrl::FullyEncoded).section(QLatin1Char('/'), -1);
    const QString name = QUrl::fromPercentEncoding(raw.toUtf8());
    const bool bad = name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0));
    if (bad) {
        if (problem)
            *problem = QStringLiteral("更新包的下载地址没有可用的文件名：%1").arg(url.toDisplayString());
        return {};
    }
    return name;
}

std::optional<Package> read_package(const Json& update_data, QString* problem)
{
    const auto fail = [problem](const QString& text) -> std::optional<Package> {
        if (problem)
            *problem = text;
        return std::nullopt;
    };
    // Comes first because value() throws when called on JSON that is not an object.
    if (!update_data.is_object())
        return fail(QStringLiteral("更新信息缺失"));
    const Json path = update_data.value("update_zip_path", Json());
    if (!path.is_string())
        return fail(QStringLiteral("更新信息没有下载地址"));
    const QUrl url(QString::fromStdString(path.get<std::string>()), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return fail(QStringLiteral("更新包的下载地址无效：%1").arg(QString::fromStdString(path.get<std::string>())));
    const Json md5 = update_data.value("md5", Json());
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{32}$"));
    if (!md5.is_string() || !hex.match(QString::fromStdString(md5.get<std::string>())).hasMatch())
        return fail(QStringLiteral("更新包的校验值无效"));
    Package package;
    package.url = url;
    package.md5 = QString::fromStdString(md5.get<std::string>());
    package.file_name = package_file_name(url, problem);
    // package_file_name() has already set `problem`, so fail() is not used here.
    if (package.file_name.isEmpty())
        return std::nullopt;
    const Json size = update_data.value("size", Json());
    // A size sent as a fraction or a text is skipped, leaving -1 for unknown.
    if (size.is_number_integer() && size.get<qint64>() > 0)
        package.size = size.get<qint64>();
    return package;
}

bool md5_matches(const QString& actual, const QString& expected)
{
    // An empty digest means the read did not finish, so it matches nothing, not even an empty
    // expected value.
    return !actual.isEmpty() && actual.compare(expected, Qt::CaseInsensitive) == 0;
}

} // namespace update_offer
