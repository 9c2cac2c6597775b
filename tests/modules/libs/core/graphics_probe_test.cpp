/*
 * Runs the graphics memory probe against shell scripts posing as the vendor tools and a made-up
 * meminfo file. A table test first checks the batch size choice from plain numbers. The fixture
 * then replaces PATH, the tests write stubs and adjust the shared options, and the probe is called
 * with those options. The log tells failures apart: a tool that is absent or exits non-zero is
 * treated differently from one whose output cannot be read.
 */
#include "modules/libs/core/graphics_probe.h"

#include "temp_workdir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace std::chrono_literals;

namespace {

// Inputs are the two memory sizes, expectations the last two fields. The name becomes part of the
// test's name, so it must be unique and hold just letters, digits and underscores.
struct TableRow {
    const char* name;
    double graphics_gb;
    double free_gb;
    bool need_gpu;
    int batch_size;
};

class BatchTable : public ::testing::TestWithParam<TableRow> {};

TEST_P(BatchTable, PicksFirstBandAndFirstStepReached)
{
    const TableRow& row = GetParam();
    const auto [need_gpu, batch_size] = batch_size_for(row.graphics_gb, row.free_gb);
    EXPECT_EQ(need_gpu, row.need_gpu);
    EXPECT_EQ(batch_size, row.batch_size);
}

// Pairs around a limit show which side it belongs to: a card of exactly 2 GB uses the GPU, while
// 1.9 GB does not and gets 8 for 10 GB of free memory.
INSTANTIATE_TEST_SUITE_P(Rows, BatchTable,
    ::testing::Values(
        TableRow{"big_card_lots_of_memory", 24, 100, true, 96},
        TableRow{"exactly_23_is_the_top_band", 23, 49.9, true, 60},
        TableRow{"band_15_skips_to_8", 16, 10, true, 24},
        TableRow{"band_15_low_memory", 15, 7.99, true, 12},
        TableRow{"band_7_has_no_12_step", 8, 12, true, 24},
        TableRow{"band_7_small_memory", 8, 5, true, 8},
        TableRow{"band_7_tiny_memory", 7, 2.5, true, 2},
        TableRow{"band_5", 6, 6, true, 8},
        TableRow{"band_3", 4.5, 7, true, 6},
        TableRow{"exactly_2_gb_card_uses_gpu", 2, 100, true, 24},
        TableRow{"band_2_ends_at_6", 2.5, 5.9, true, 1},
        TableRow{"search_threshold_is_not_scan_threshold", 1.9, 10, false, 8},
        TableRow{"no_card_15_step", 0, 15, false, 12},
        TableRow{"no_card_little_memory", 0, 3, false, 1},
        TableRow{"no_card_huge_memory", 0, 128, false, 48}),
    [](const auto& info) { return std::string(info.param.name); });

// Stub vendor tools in a folder that is the whole PATH, so a real driver on
// the machine cannot leak into the results.
class GraphicsProbe : public WorkDirTest {
protected:
    void SetUp() override
    {
        const char* path = std::getenv("PATH");
        // Copied into a string because setenv may invalidate the pointer from getenv; nullopt
        // keeps an unset PATH distinct from an empty one.
        old_path_ = path ? std::optional<std::string>(path) : std::nullopt;
        bin_ = work.file(QStringLiteral("bin"));
        QDir().mkpath(bin_);
        setenv("PATH", bin_.toUtf8().constData(), 1);
        options_.tool_timeout = 2s;
    }

    void TearDown() override
    {
        if (old_path_) {
            setenv("PATH", old_path_->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }

    // Scripts run with a PATH that holds stubs alone, so a body must use shell built-ins or
    // absolute paths such as /bin/sleep. Stubbing a name again replaces its script.
    void stub(const QString& name, const QByteArray& script)
    {
        const QString path = work.write(QStringLiteral("bin/") + name, "#!/bin/sh\n" + script);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // nvidia-smi that checks it got exactly the query it expects.
    void nvidia(const QByteArray& body)
    {
        // Unexpected arguments end in status 3, so a changed query shows up as a failed tool and
        // not as a plausible amount.
        stub(QStringLiteral("nvidia-smi"),
             "[ $# -eq 2 ] && [ \"$1\" = --query-gpu=memory.total ] && "
             "[ \"$2\" = --format=csv,noheader,nounits ] || exit 3\n" + body);
    }

    void rocm(const QByteArray& body)
    {
        stub(QStringLiteral("rocm-smi"), "[ $# -eq 1 ] && [ \"$1\" = --showmem ] || exit 3\n" + body);
    }

    int log_count(const QString& text) const
    {
        return static_cast<int>(work.log_lines().filter(text).size());
    }

    void meminfo(qint64 available_kib)
    {
        // MemTotal and MemFree hold far-off values, so reading the wrong line changes the result.
        // The amount is in KiB: 100 GB is passed as 100 * 1024 * 1024.
        options_.meminfo_path = work.write(QStringLiteral("meminfo"),
            "MemTotal:       999999999 kB\nMemFree:          1000 kB\nMemAvailable:   "
                + QByteArray::number(available_kib) + " kB\n");
    }

    GraphicsProbeOptions options_;
    QString bin_;
    std::optional<std::string> old_path_;
};

const QString kProbeError = QStringLiteral("count_memory_total Error: ");

TEST_F(GraphicsProbe, TwoCardsGiveTheLargerNotTheSum)
{
    // The tool reports MiB: 8192 / 1024 = 8, whereas a sum would give 12.
    nvidia("printf '4096\\n8192\\n'\n");
    EXPECT_DOUBLE_EQ(count_memory_total(options_), 8.0);
    EXPECT_EQ(log_count(kProbeError), 0);
}

TEST_F(GraphicsProbe, ToolsThatAreNotInstalledGiveZeroWithoutAnError)
{
    // The common machine: no graphics vendor tool at all.
    EXPECT_EQ(count_memory_total(options_), 0.0);
    EXPECT_EQ(log_count(QStringLiteral("ERROR")), 0);
    // A tool that is there but cannot run is still an error.
    const QString broken = work.write(QStringLiteral("bin/nvidia-smi"), "#!/no/such/interpreter\n");
    // The file is found and executable, but its interpreter does not exist, so the start itself
    // fails.
    QFile::setPermissions(broken, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(count_memory_total(options_), 0.0);
    EXPECT_EQ(log_count(kProbeError), 1);
}

TEST_F(GraphicsProbe, NvidiaFailingQuietlyLeavesItToRocm)
{
    nvidia("echo 'driver not loaded' >&2; exit 9\n");
    // The digit in GPU0 must not be taken for the amount, and the heading and footer are skipped:
    // 16384 / 1024 = 16.
    rocm("printf '=== ROCm ===\\nGPU0  16384\\nGPU1 8192\\nsome footer\\n'\n");
    EXPECT_DOUBLE_EQ(count_memory_total(options_), 16.0);
    EXPECT_EQ(log_count(kProbeError), 0);
}

TEST_F(GraphicsProbe, UnreadableNvidiaOutputIsLoggedThenRocmTried)
{
    struct Row {
        const char* name;
        QByteArray body;
    };
    const Row rows[] = {
        {"empty", "exit 0\n"},
        {"not_a_number", "echo 'N/A'\n"},
        {"not_utf8", "printf '\\377\\376 4096\\n'\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempWorkDir local; // fresh log for each row
        nvidia(row.body);
        rocm("echo 'GPU[0] 4096'\n");
        EXPECT_DOUBLE_EQ(count_memory_total(options_), 4.0);
        // Read from the local directory's log, since log_count looks at the fixture's own.
        EXPECT_EQ(static_cast<int>(local.log_lines().filter(kProbeError).size()), 1);
    }
}

TEST_F(GraphicsProbe, HangingToolHitsTheTimeLimit)
{
    // exec turns the shell into the sleep itself, so ending the process leaves no child behind
    // holding the output pipe.
    nvidia("exec /bin/sleep 30\n");
    rocm("echo 'GPU 2048'\n");
    options_.tool_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_DOUBLE_EQ(count_memory_total(options_), 2.0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(log_count(kProbeError), 1);
}

TEST_F(GraphicsProbe, RocmFailureModes)
{
    rocm("echo 'no AMD GPU found' >&2; exit 2\n");
    EXPECT_EQ(count_memory_total_arm(options_), 0.0);
    EXPECT_EQ(log_count(QStringLiteral("Error executing rocm-smi command: no AMD GPU found")), 1);

    rocm("echo 'nothing here'\n");
    EXPECT_EQ(count_memory_total_arm(options_), 0.0);
    rocm("echo 'GPU'\n");
    EXPECT_EQ(count_memory_total_arm(options_), 0.0);
    // The log accumulates over the three runs; two entries match the reply with no GPU row and the
    // row with no number, as the non-zero exit has its own message.
    EXPECT_EQ(log_count(kProbeError), 2);
}

TEST_F(GraphicsProbe, BatchSizeFromToolsAndMainMemory)
{
    nvidia("echo 24576\n");
    meminfo(100LL * 1024 * 1024);
    testing::internal::CaptureStdout();
    const auto choice = get_batch_size(options_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(choice, std::make_pair(true, 96));
    EXPECT_NE(out.find("used_memory_gb 100.000 True 96"), std::string::npos) << out;
}

TEST_F(GraphicsProbe, NoToolsMeansCpuAndMainMemoryAlone)
{
    meminfo(10LL * 1024 * 1024);
    EXPECT_EQ(get_batch_size(options_), std::make_pair(false, 8));
    EXPECT_EQ(log_count(QStringLiteral("ERROR")), 0);
}

TEST_F(GraphicsProbe, UnreadableMainMemoryGivesTheSafeChoice)
{
    nvidia("echo 24576\n");
    // With 24 GB of graphics memory reported, a false here can come from the fallback but not from
    // the card size.
    options_.meminfo_path = work.file(QStringLiteral("missing/meminfo"));
    testing::internal::CaptureStdout();
    const auto choice = get_batch_size(options_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(choice, std::make_pair(false, 1));
    EXPECT_EQ(out.find("used_memory_gb"), std::string::npos);
    EXPECT_EQ(log_count(QStringLiteral("get_batch_size Error: ")), 1);
}

} // namespace
