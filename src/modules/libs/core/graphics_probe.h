#pragma once

#include <QString>

#include <chrono>
#include <utility>

// How a worker process runs its inference: whether the graphics card has room
// for DirectML and how many pictures go into one batch.
//
// Nothing is cached; every call asks the vendor tools and the system anew, so
// callers call once per job.

struct GraphicsProbeOptions {
    // The vendor tools can hang on a broken driver; past this they count as
    // failed and the next fallback step runs.
    std::chrono::milliseconds tool_timeout{std::chrono::seconds(30)};
    // Source of the main-memory figures.
    QString meminfo_path = QStringLiteral("/proc/meminfo");
};

// Memory of the largest graphics card in GB (1 GB = 1024 MiB) from nvidia-smi,
// else rocm-smi; 0 when neither answers. Never fails.
double count_memory_total(const GraphicsProbeOptions& options = {});

// The same measurement from rocm-smi alone; 0 on any failure.
double count_memory_total_arm(const GraphicsProbeOptions& options = {});

// (need_GPU, batch_size) from graphics memory and free main memory.
// (false, 1) on any failure.
std::pair<bool, int> get_batch_size(const GraphicsProbeOptions& options = {});

// The fixed table behind get_batch_size: graphics memory and free main memory,
// both in GB.
std::pair<bool, int> batch_size_for(double graphics_gb, double free_gb);
