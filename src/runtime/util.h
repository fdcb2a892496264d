// Small services shared by the whole program: parameter files, module-type names,
// keyword sets of the command line, the transposition printout and peak interpolation.
// Every failure they report is fatal (KernelExit, exit value -42).
#pragma once

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/system.h"

class BPFTable;

// ---- Parameter files

// The path a parameter-file name stands for: KRVPARAMS/name for a plain relative name when
// KRVPARAMS is set, else the name itself.
std::string param_path(const char* name);
// The same for an SDIF parameter file, whose name may end in a selection ("file.sdif::#1"):
// the part before the last "::" is resolved and the selection put back. filePart, when given,
// receives the resolved file path alone.
std::string sdif_param_path(const char* name, std::string* filePart = nullptr);
// Opens a parameter file ("rb" with binary, else "r"). A relative name is looked up in
// the directory named by KRVPARAMS when that is set. Null name: null. Empty name or a
// file that does not open: fatal.
std::FILE* open_paramfile(const char* name, bool binary);
// The same lookup into the caller's stream, imbued with the "C" locale. A null or empty
// name opens nothing and is no error.
void open_paramstream(const char* name, std::ifstream& stream, bool binary);
// True for names used unchanged: "./x", "../x", "/x", "\\x" and "C:x".
bool is_explicit_path(const char* name);
// True when the stream cannot seek (a pipe, or a stream whose status cannot be read).
bool is_fifo(std::FILE* stream);

// fwrite whose short write is fatal; returns count.
size_t checked_fwrite(const void* data, size_t elementSize, size_t count, std::FILE* stream);
// Writes count 4-byte floats.
size_t checked_fwrite_floats(const float* data, size_t count, std::FILE* stream);

// ---- Text parameter files
// A line ends at LF or CR and is returned whole, whatever its length. Lines that are
// empty or hold only blanks and tabs, and lines whose first character is '#', are skipped.

// The next line, in a buffer of the calling thread valid until its next call; null at
// the end of the file.
char* read_paramline(std::FILE* stream);
// The next line into text; text's characters, or null at the end of the file.
const char* read_paramline_string(std::FILE* stream, std::string& text);

// Reads one field at *cursor into result: type 0 a float, 2 a double, any other an int.
// Returns 1 when a value was read, else 0. A required field that is missing or does not
// convert is fatal; see the implementation for where the cursor moves.
int read_paramfield(const char** cursor, void* result, int type, bool required);
int read_paramfield(char** cursor, void* result, int type, bool required);

// ---- Names and codes

// The module type code of a module name (2816 for an unknown name).
int get_moduletype(const char* name);
// The printed name of a module type code, "BADTYPE" for codes without one.
const char* moduletype_name(int code);
// Removes the first occurrence of part from text; true when there was one.
bool erase_substring(std::string& text, const std::string& part);
// Catalogue text naming the representation bits (0x1f00) of a frame format code.
const char* representation_name(int formatCode);
// Name of a data-output kind.
const char* data_kind_name(int kind);
// "amp" 1, "freq" 2, "weight" 4, "all" 6, anything else 8.
int mask_type_code(const char* text);
// "sinus" 0, "carre" 1, "scie" 2, "triangle" 3; anything else warns and gives 0.
int tremolo_shape(const char* text);

// ---- Others

// Elapsed seconds from a monotonic clock.
using krv::platform::clock_seconds;

// With flag: the larger of floor and value / divisor; without: value.
double divide_with_floor(bool flag, float divisor, float value, float floor);

// Prints the transposition mode and the transposition ranges of slots 0 and 1.
void print_transposition(int mode, BPFTable& table);

struct LagrangePeak {
    float value;
    float position;
};
// The peak of the cubic through four samples at positions 0..3 (in logarithms when
// all four are positive).
LagrangePeak lagrange_peak(double y0, double y1, double y2, double y3);
