// Environment, file status, the executable's own path and clocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace krv::platform {

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> get_env(const char* name);

enum class FileKind { Missing, Regular, Directory, Fifo, Other };
FileKind file_kind(const std::string& path);
bool is_directory(const std::string& path);
// True when the stream is a pipe, or its status cannot be read: it cannot seek.
bool stream_is_fifo(std::FILE* stream);
// The stream's position in bytes from its start (64-bit), -1 when it cannot be told.
int64_t stream_tell(std::FILE* stream);
// Moves the stream to a byte position from its start; false when that fails.
bool stream_seek(std::FILE* stream, int64_t offset);

// The absolute path of the running program, empty when it cannot be read.
std::string executable_path();

// The folder of the running program from its path as typed (argv[0]), ending with its separator.
// A name that is not an explicit path is looked up in "PATH" (split at ':'), then in "path" (split
// at ';'): the first regular file with owner-execute permission. Without a separator in the result
// dir is empty. A null path gives false and an empty dir.
bool find_executable_dir(const char* programPath, std::string& dir);

// Seconds from a monotonic clock; only differences mean anything.
double clock_seconds();

// A scratch file of the run, made under a unique name in the folder named by TEMP, else TMPDIR,
// else /tmp, opened for reading and writing and unlinked at once, so that nothing is left behind.
struct ScratchFile {
    std::FILE* stream = nullptr;  // null when it could not be made
    std::string keptName;         // set when the unlink failed: remove it when done
    int error = 0;                // the system's error number of a failure
};
ScratchFile create_scratch_file();

// The local time as the C library's ctime writes it: 24 characters and a newline.
std::string local_time_text();

}  // namespace krv::platform
