// Break-point curves kept in flat float arrays, and the library that detects, opens and
// reads break-point files (text, binary and SDIF). Its users are the module parameters
// (ParameterHandler) and the envelope-scaling filter. The library reports its problems
// through null or negative results and plain texts on the standard error stream; it
// throws nothing of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Points (times[i], values[i]); both arrays hold capacity elements.
struct bpf_curve {
    int32_t capacity;
    int32_t count;
    float* times;
    float* values;
};

// File formats (the integer codes are the library's interface).
enum BPFFormat : int {
    BPF_FORMAT_SDIF_F0 = 0,       // SDIF, "1FQ0" frames and matrices
    BPF_FORMAT_SDIF_GENERIC = 1,  // SDIF, any frame and matrix signature
    BPF_FORMAT_TEXT_ANY = 2,
    BPF_FORMAT_TEXT = 3,          // what detection yields for text
    BPF_FORMAT_BINARY_ANY = 4,
    BPF_FORMAT_BINARY = 5,        // what detection yields for binary
    BPF_FORMAT_UNKNOWN = 6,
};

// Open modes.
enum BPFMode : int { BPF_MODE_READ = 0, BPF_MODE_WRITE = 1, BPF_MODE_READWRITE = 2 };

// Curves.
bpf_curve* bpf_new(int capacity);
void bpf_free(bpf_curve* curve);
// A null curve gives a new one; else both arrays are resized (new room zero-filled).
// Null on failure, the curve then being left exactly as it was.
bpf_curve* bpf_grow(bpf_curve* curve, int capacity);
int bpf_size(const bpf_curve* curve);
float* bpf_times(const bpf_curve* curve);
float* bpf_values(const bpf_curve* curve);

// Inserts keeping the times ascending; a point at an inner point's time replaces its
// value. 1, or 0 when the curve could not grow.
int bpf_insert_sorted(bpf_curve* curve, float time, float value);
// Linear interpolation, constant beyond the ends; a quiet NaN for an empty curve.
float bpf_value_at(const bpf_curve* curve, float time);

// Files. The handle is a C stream for the text and binary formats, an SDIF file object
// for the SDIF formats.
int bpf_detect_format(const char* name, int* format);
void* bpf_open(const char* name, int mode, int format, const std::vector<std::string>* userTexts = nullptr);
int bpf_read(void* handle, bpf_curve* curve, int format, int stream);
void bpf_close(void* handle, int format);
// Detects, opens, reads and closes; the curve (possibly without points) or null.
// The stream selects an SDIF stream, -1 for the first one met. An SDIF error while reading
// passes through (see the SDIF branch below).
bpf_curve* bpf_read_file(const char* name, int* format, int stream);

// The SDIF branch. The handle owns an SDIF entity with the first stream ID, frame and matrix
// signatures of its selection. Errors of the SDIF layer pass through, except in the detection.
struct bpf_sdif_file;
// Format 0 when the file holds a "1FQ0" frame, else 1; 0 (format 6) for a damaged file.
int bpf_SdifDetectFormat(const char* name, int* format);
bpf_sdif_file* bpf_SdifOpenRead(const char* name, int format);
int bpf_SdifReadBreakPoint(bpf_sdif_file* file, bpf_curve* curve, int format, int stream);
bpf_sdif_file* bpf_SdifOpenWrite(const char* name, int format, const std::vector<std::string>* userTexts);
void bpf_SdifClose(bpf_sdif_file* file);

// The allocator behind the curves' storage; null restores malloc. Returns the previous one.
// Lets tests make an allocation fail.
using bpf_alloc_fn = void* (*)(std::size_t);
bpf_alloc_fn bpf_set_allocator(bpf_alloc_fn allocator);
