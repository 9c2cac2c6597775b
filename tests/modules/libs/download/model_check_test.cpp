// The check that a downloaded model of unstated size is whole: what it
// holds in memory (measured in a process of its own, as the peak the kernel
// keeps), and how soon it obeys a stop.

#include "modules/model_inference/fernet.h"
#include "modules/model_inference/model_check.h"
#include "platform/read_pace.h"

#include "process_memory.h"
#include "time_scale.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

namespace {

using oriventa::model_inference::kModelCheckStopped;
using oriventa::model_inference::model_file_problem;

// A key of the tests, not a product secret.
constexpr char kKey[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr qint64 kMiB = qint64(1) << 20;

QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray varint(quint64 value)
{
    QByteArray out;
    while (value >= 0x80) {
        out.append(char((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
    return out;
}

// The generated picture model followed by a second graph field with one
// weight tensor of `padding` bytes, which protobuf merges into the first:
// a model as large as a real one, written a megabyte at a time.
bool write_large_model(const QString& path, qint64 padding, QByteArray* whole = nullptr)
{
    const QByteArray base = file_bytes(QStringLiteral(ORIVENTA_FIXTURE_MODELS_DIR "/img_model.onnx"));
    if (base.size() < 1000)
        return false;
    QByteArray tensor_head;
    tensor_head += '\x08' + varint(quint64(padding / 4));  // dims
    tensor_head += '\x10' + varint(1);                     // data_type FLOAT
    tensor_head += QByteArray("\x42\x07padding", 9);      // name
    tensor_head += '\x4a' + varint(quint64(padding));      // raw_data
    const qint64 tensor_size = tensor_head.size() + padding;
    const QByteArray initializer_head = '\x2a' + varint(quint64(tensor_size));
    const qint64 graph_size = initializer_head.size() + tensor_size;
    const QByteArray head = base + '\x3a' + varint(quint64(graph_size)) + initializer_head + tensor_head;
    const QByteArray piece(int(kMiB), '\x3f');
    if (whole) {
        *whole = head;
        for (qint64 left = padding; left > 0; left -= kMiB)
            whole->append(piece.left(int(std::min(left, kMiB))));
        return true;
    }
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(head) != head.size())
        return false;
    for (qint64 left = padding; left > 0; left -= kMiB)
        if (out.write(piece.left(int(std::min(left, kMiB)))) != std::min(left, kMiB))
            return false;
    return out.flush();
}

bool write_protected_model(const QString& path, qint64 padding)
{
    QByteArray plain;
    if (!write_large_model(QString(), padding, &plain))
        return false;
    const auto token = oriventa::fernet::encrypt(kKey, std::string_view(plain.constData(), std::size_t(plain.size())));
    plain.clear();
    if (!token.ok())
        return false;
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(token.bytes->data(), qint64(token.bytes->size())) ==
                                                 qint64(token.bytes->size());
}

// The child's side: checks one file and says what its peak grew by.
TEST(ModelCheckChild, DISABLED_CheckOneFile)
{
    const QString file = qEnvironmentVariable("ORIVENTA_TEST_MODEL_FILE");
    const std::string key = qEnvironmentVariable("ORIVENTA_TEST_MODEL_KEY").toStdString();
    ASSERT_FALSE(file.isEmpty());
    const qint64 before = process_memory("VmRSS:");
    ASSERT_TRUE(reset_peak_memory()) << "the peak of this process cannot be measured";
    const std::string problem = model_file_problem(file, key);
    const qint64 peak = process_memory("VmHWM:");
    ASSERT_GT(before, 0);
    ASSERT_GT(peak, 0);
    std::printf("CHECKED growth=%lld problem=%s\n", static_cast<long long>(peak - before), problem.c_str());
    std::fflush(stdout);
}

// A model checked before it is installed is read in pieces and walked, not
// held: the check's peak stays far below the file's size plus 64 MiB, also
// for a protected one (its signature first, then decrypted as a stream).
TEST(ModelCheck, HoldsNoCopyOfTheModel)
{
    QTemporaryDir tmp;
    struct Row {
        const char* name;
        qint64 padding;
        bool protect;
    };
    const Row rows[] = {
        {"plain model of 128 MiB", 128 * kMiB, false},
        {"protected model of 64 MiB", 64 * kMiB, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = tmp.filePath(QStringLiteral("model.onnx"));
        ASSERT_TRUE(row.protect ? write_protected_model(path, row.padding) : write_large_model(path, row.padding));
        const qint64 size = QFileInfo(path).size();
        ASSERT_GT(size, row.padding);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORIVENTA_TEST_MODEL_FILE"), path);
        env.insert(QStringLiteral("ORIVENTA_TEST_MODEL_KEY"), row.protect ? QString::fromLatin1(kKey) : QString());
        child.setProcessEnvironment(env);
        child.setWorkingDirectory(tmp.path());
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_also_run_disabled_tests"),
                     QStringLiteral("--gtest_filter=ModelCheckChild.DISABLED_CheckOneFile")});
        ASSERT_TRUE(child.waitForFinished(scaled_ms(120000)));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        ASSERT_EQ(child.exitCode(), 0) << out.toStdString();
        const auto m = QRegularExpression(QStringLiteral("CHECKED growth=(-?\\d+) problem=(.*)")).match(out);
        ASSERT_TRUE(m.hasMatch()) << out.toStdString();
        EXPECT_EQ(m.captured(2).trimmed().toStdString(), "") << "the model is whole";
        const qint64 growth = m.captured(1).toLongLong();
#if !defined(__SANITIZE_ADDRESS__)
        // (An address-sanitizer build keeps freed memory in quarantine.)
        EXPECT_LE(growth, size + 64 * kMiB) << "peak grew by " << (growth >> 20) << " MiB for a file of "
                                            << (size >> 20) << " MiB";
        EXPECT_LE(growth, 64 * kMiB) << "peak grew by " << (growth >> 20) << " MiB";
#else
        (void)growth;
#endif
    }
}

// The check looks at its stop before every piece and ends as soon as it
// says so: in the signature pass of a protected model, in its decrypting
// pass, in a plain one, and before anything is read. A stop that never
// comes changes nothing.
TEST(ModelCheck, AStopIsObeyedAtTheNextPiece)
{
    QTemporaryDir tmp;
    const QString plain_path = tmp.filePath(QStringLiteral("plain.onnx"));
    const QString protected_path = tmp.filePath(QStringLiteral("protected.onnx"));
    ASSERT_TRUE(write_large_model(plain_path, 8 * kMiB));
    ASSERT_TRUE(write_protected_model(protected_path, 16 * kMiB));
    // About 21 pieces of text, read twice.
    struct Row {
        const char* name;
        QString path;
        std::string key;
        int stop_at;  // the call of the stop that first says yes (0: never)
    };
    const Row rows[] = {
        {"protected, before anything is read", protected_path, kKey, 1},
        {"protected, in the signature pass", protected_path, kKey, 10},
        {"protected, in the decrypting pass", protected_path, kKey, 30},
        {"plain, in its walk", plain_path, {}, 2},
        {"protected, never stopped", protected_path, kKey, 0},
        {"plain, never stopped", plain_path, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int fd = ::open(QFile::encodeName(row.path).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int calls = 0;
        const std::function<bool()> stopped = [&] { return ++calls >= row.stop_at && row.stop_at > 0; };
        const std::string problem = model_file_problem(fd, row.key, stopped);
        ::close(fd);
        if (row.stop_at == 0) {
            EXPECT_EQ(problem, "");
            EXPECT_GT(calls, 1) << "the stop was looked at";
        } else {
            EXPECT_EQ(problem, kModelCheckStopped);
            EXPECT_EQ(calls, row.stop_at) << "the check went on after its stop";
        }
    }
}

// A protected model cut, or with one byte changed, or under another key,
// never passes.
TEST(ModelCheck, AProtectedModelPassesOnlyWhole)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("protected.onnx"));
    ASSERT_TRUE(write_protected_model(path, 2 * kMiB));
    const QByteArray whole = file_bytes(path);
    QByteArray flipped = whole;
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    struct Row {
        const char* name;
        QByteArray bytes;
        std::string key;
        const char* problem_start;
    };
    const Row rows[] = {
        {"whole", whole, kKey, ""},
        {"cut at its half", whole.left(whole.size() / 2), kKey, "does not decrypt under its key"},
        {"one character changed", flipped, kKey, "does not decrypt under its key"},
        {"another key", whole, "wUqi7Fo2Hb4zhC6Qy1a9bQ0xvW5SJyC1YgcmPRX7HRE=", "does not decrypt under its key"},
        {"no key: its text is no model", whole, {}, "is not a valid ONNX model"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(out.write(row.bytes), row.bytes.size());
        out.close();
        const std::string problem = model_file_problem(path, row.key);
        EXPECT_EQ(problem.substr(0, std::strlen(row.problem_start)), row.problem_start) << problem;
        if (!*row.problem_start)
            EXPECT_EQ(problem, "");
    }
}

// A protected file changed after its signature pass (between the two
// reads) is refused at the end of the decrypting pass: what was walked is
// not what was signed.
TEST(ModelCheck, AProtectedFileChangedBetweenItsTwoReadsIsRefused)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("protected.onnx"));
    ASSERT_TRUE(write_protected_model(path, 2 * kMiB));
    const qint64 size = QFileInfo(path).size();
    // Its first piece is the smallest; a file in memory is read a megabyte
    // at a time after it.
    const qint64 first = qint64(files::ReadPace::kSmallest);
    const int pieces = 1 + int((size - first + kMiB - 1) / kMiB);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int calls = 0;
    bool changed = false;
    // The signature pass asks once per piece and once at its end; the next
    // question opens the decrypting pass.
    const std::function<bool()> stopped = [&] {
        if (++calls == pieces + 2) {
            char c = 0;
            changed = ::pread(fd, &c, 1, size - 100) == 1 && ::pwrite(fd, c == 'A' ? "B" : "A", 1, size - 100) == 1;
        }
        return false;
    };
    const std::string problem = model_file_problem(fd, kKey, stopped);
    ::close(fd);
    ASSERT_TRUE(changed);
    EXPECT_EQ(problem.rfind("does not decrypt under its key", 0), 0u) << problem;
}

} // namespace
