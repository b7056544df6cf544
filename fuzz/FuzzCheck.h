#pragma once

#include <cstdio>
#include <cstdlib>

// A failed check is a finding: print what was expected and abort, so the fuzzer keeps the input.
#define CHECK(condition, what)                                                              \
    do                                                                                      \
    {                                                                                       \
        if (!(condition))                                                                   \
        {                                                                                   \
            fprintf(stderr, "check failed: %s (%s) at %s:%d\n", what, #condition, __FILE__, \
                    __LINE__);                                                              \
            abort();                                                                        \
        }                                                                                   \
    } while (0)
