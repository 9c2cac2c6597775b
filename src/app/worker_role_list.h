#pragma once

// Registers every worker role of the program (search, scan, save, loader,
// counting ...). Each area adds one call in worker_role_list.cpp.
void register_program_worker_roles();
