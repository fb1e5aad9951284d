// The entry points every fuzz target defines, as libFuzzer calls them. The
// replay driver (replay_main.cpp) calls the same functions.
#ifndef VANTREL_FUZZ_FUZZ_TARGET_H_
#define VANTREL_FUZZ_FUZZ_TARGET_H_

#include <cstddef>
#include <cstdint>

// LLVMFuzzerTestOneInput runs one input of size bytes; it returns 0. A
// fault it detects aborts the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// LLVMFuzzerInitialize, when a target defines it, runs once before the
// first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc,
                                                          char*** argv);

#endif  // VANTREL_FUZZ_FUZZ_TARGET_H_
