#include "modules/workers/library_threads.h"

#include <cstring>

bool blas_threads_chosen(const char* const* environment)
{
    // OpenBLAS's own variable and the older name it also reads. A general
    // OMP_NUM_THREADS is meant for OpenMP and is not taken as a choice here.
    const auto starts_with = [](const char* text, const char* prefix) {
        return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
    };
    for (const char* const* e = environment; e && *e; ++e)
        if (starts_with(*e, "OPENBLAS_NUM_THREADS=") || starts_with(*e, "GOTO_NUM_THREADS="))
            return true;
    return false;
}
