// Raw-pointer loops that the library's formulas are measured against.
#pragma once

// Declaring the set through a macro keeps the signatures identical in each namespace. A new loop
// needs a line here and a definition in raw_loops.cpp; a definition whose parameters differ
// becomes a separate overload, and calls to the declared one fail at link time.
#define NORVIX_RAW_LOOPS(ns)                                                              \
    namespace ns {                                                                        \
    void axpb(float* y, const float* x, float a, float b, int n);                         \
    void mulSubDiv(float* y, const float* x1, const float* x2, const float* x3, const float* x4, int n); \
    void scaleAdd(float* y, const float* x, float a, int n);                              \
    void power(float* y, const float* re, const float* im, int n);                        \
    float sum4(const float* x, int n);                                                    \
    float maxValue(const float* x, int n);                                                \
    int maxElem(const float* x, int n);                                                   \
    void libExp(float* y, const float* x, int n);                                         \
    void libCos(float* y, const float* x, int n);                                         \
    void libLog10(float* y, const float* x, int n);                                       \
    }

// Two namespaces give the two builds of the same loops distinct symbols, so both can be linked
// into one program.
NORVIX_RAW_LOOPS(raw)
NORVIX_RAW_LOOPS(novec)
