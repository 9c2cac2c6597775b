// The updater's package checks: arbitrary deletion lists, and arbitrary bytes
// as the package archive inspected against a scratch installation. Whatever
// the checks accept must stay inside the installation.
#include "fuzz_support.h"
#include "updater/package_check.h"

#include <QDir>
#include <QFile>

namespace {

// Set once in LLVMFuzzerInitialize and reused by every input. The installation is built there, and
// the package file is rewritten for each archive input.
QString g_install;
QString g_package;

// Repeats the path rules with plain string tests beside the updater's own check, so a path must
// pass both. Whole segments are compared with "..": "a/../b" is refused, while "a..b" passes that
// test.
void confined_or_die(const QString& path)
{
    updater::Failure error;
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))
        || path.split(QLatin1Char('/')).contains(QStringLiteral("..")) || !updater::check_relative_path(path, &error))
        fuzz_support::invariant_broken("accepted path leaves the installation", path.toStdString());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const QString root = fuzz_support::scratch_folder();
    g_install = root + QStringLiteral("/install");
    // Creates the installation folder and its lib folder in one call, which has to come before the
    // program file is opened inside it.
    QDir().mkpath(g_install + QStringLiteral("/lib"));
    QFile program(g_install + QStringLiteral("/Oriventa"));
    if (program.open(QIODevice::WriteOnly))
        program.write("program");
    g_package = root + QStringLiteral("/package.zip");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the check and the others are its payload, so an empty input has nothing
    // to pick with. An even byte tests a deletion list, an odd one an archive. A single byte gives
    // an empty payload.
    if (size == 0)
        return 0;
    const QByteArray rest = fuzz_support::bytes(data + 1, size - 1);
    updater::Failure error;
    if (data[0] % 2 == 0) {
        QStringList lines;
        if (updater::parse_deleted_list(rest, &lines, &error)) {
            for (const QString& line : lines)
                confined_or_die(line);
        } else if (error.shown.isEmpty() || error.logged.isEmpty()) {
            // A person reads the one, the log keeps the other.
            fuzz_support::invariant_broken("refused deletion list without a reason in both words");
        }
        return 0;
    }
    // Truncating drops the bytes of the previous input, and the file is closed before the
    // inspection opens it by name.
    QFile package(g_package);
    if (!package.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fuzz_support::invariant_broken("cannot write the package");
    package.write(rest);
    package.close();
    updater::PackagePlan plan;
    if (updater::inspect_package(g_package, g_install, QStringLiteral("updater"), updater::PackageLimits{}, &plan,
                                 &error)) {
        // An accepted plan names paths to write and paths to delete, and both kinds must stay
        // inside the installation.
        for (const updater::PackageMember& member : plan.files)
            confined_or_die(member.path);
        for (const QString& line : plan.deletions)
            confined_or_die(line);
    } else if (error.shown.isEmpty() || error.logged.isEmpty()) {
        fuzz_support::invariant_broken("refused package without a reason in both words");
    }
    return 0;
}
