#pragma once
// Worker-mode dispatch, called first thing in main():
//
//     if (const int rc = run_worker_role_if_requested(argc, argv); rc >= 0)
//         return rc;
//
// Without the worker switch it returns -1 at once and touches nothing. In
// worker mode it never returns: it takes its channels and arguments from the
// parent, makes a QCoreApplication (no widgets), runs the role, flushes the
// log and standard streams and ends the process with the role's exit code
// (without running static destructors, so a role's background threads that
// are still busy cannot crash the exit). Exit code 2: bad start-up (unknown
// role, broken hand-over).

int run_worker_role_if_requested(int argc, char** argv);
