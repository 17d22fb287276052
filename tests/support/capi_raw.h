#pragma once
// Calls of the C interface as a C program makes them: an int where the header has an
// enumeration. In C any int may stand there; a C++ caller cannot pass one outside the
// enumeration without undefined behaviour of its own, so these go through a file that sees
// the export with int parameters.
namespace capitest {

// zt_pipe_open2 with the kind as a plain int.
int pipe_open_with_int_kind(int dd, int kind, const void* params);

}  // namespace capitest
