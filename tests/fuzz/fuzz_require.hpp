#pragma once

#include <cstdio>
#include <cstdlib>

namespace vorn::fuzz {

// A promise of the code under fuzzing: broken, it stops the run as a crash, which libFuzzer keeps
// with its input.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

}  // namespace vorn::fuzz
