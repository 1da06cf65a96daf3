#pragma once
// QUELNA_HD marks a small function that the host and a CUDA device both compile: the window kernels
// share such routines (random draws, portable math, kernel records) so both sides compute the same bits.
// Functions marked with it use only fixed-width integers and plain arithmetic, nothing of the standard
// library that a device lacks.

#if defined(__CUDACC__)
#define QUELNA_HD __host__ __device__
#else
#define QUELNA_HD
#endif
