/*
 * Diverts a notice only for null or the exact name "stdout".
 */
#include "runtime/notice_stream.h"

#include <cstring>

#include "runtime/outcallbacks.h"

FILE* notice_stream(const char* outName) {
    if (!outName || std::strcmp(outName, "stdout") == 0) return error_stream();
    return stdout;
}
