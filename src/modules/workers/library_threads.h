#pragma once
// Thread pools that libraries start on their own, in every process of the
// program (the program's and each worker's).
//
// OpenBLAS comes into every process with OpenCV and Faiss. Its pthreads build
// starts a thread per CPU as the library is loaded, before main(), and each
// of them spins in sched_yield for about a tenth of a second before it sleeps
// (and again after every call that wakes them): more than a core-second of
// CPU at each start on a machine of fifteen cores, for nothing. No process of
// the program multiplies matrices through BLAS: the vector scan has its own
// kernel (vector_scan.h), Faiss only reads, merges and prunes the folder
// indexes, and the models run on ONNX Runtime's own pool.
//
// The library takes its thread count only as it is loaded: from
// OPENBLAS_NUM_THREADS, else from the CPUs the process may run on. Workers
// are started with OPENBLAS_NUM_THREADS=1 by their parent
// (worker_environment). A process of the program started otherwise (by a
// person, a launcher or the updater) has its libraries initialised on one of
// its CPUs (from the program's .preinit_array, before any library runs) and
// gets all of them back first thing in main(): OpenBLAS then counts one CPU
// and starts no thread. OpenMP (libgomp, which Faiss brings) counts the same
// way, so its default team there is the caller's thread alone; the program
// runs no OpenMP region, and OMP_NUM_THREADS still chooses. A person's own
// OPENBLAS_NUM_THREADS stands, in the program and in its workers.

// Whether `environment` (NAME=value entries, null ended) says how many
// threads OpenBLAS is to start.
bool blas_threads_chosen(const char* const* environment);

// First thing in main(): every thread of the process gets back the CPUs the
// process was started with. Nothing changes when the start left them.
void settle_library_threads();
