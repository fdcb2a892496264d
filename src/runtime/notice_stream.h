// Where notices meant for the standard output go.
#pragma once

#include <cstdio>

// The standard output, or the error stream when the run's sound or data output (named outName,
// null meaning the default "stdout") is the standard output, so that a notice never mixes into it.
FILE* notice_stream(const char* outName);
