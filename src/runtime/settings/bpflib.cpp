/*
 * Keeps break-point curves in two parallel float arrays and fills them from text, binary or SDIF
 * files. bpf_read_file runs the whole path: detection picks a format, bpf_open gives a handle,
 * bpf_read appends the points and bpf_close ends it. The format code decides how the untyped
 * handle is cast, so bpf_read and bpf_close need the code that bpf_open was given. The text and
 * binary readers append in file order, whereas bpf_insert_sorted and bpf_value_at search by
 * halving and rely on ascending times.
 */
#include "runtime/settings/bpflib.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/cnumber.h"
#include "runtime/settings/bpf_sdif_reader.h"

namespace {

// Null means malloc. The curves are released with std::free whatever is set here, so a replacement
// must return memory that free accepts.
bpf_alloc_fn gAllocate = nullptr;

void* allocate(std::size_t bytes) { return gAllocate ? gAllocate(bytes) : std::malloc(bytes); }

// A zero-filled array of n floats; null for n == 0 and on failure.
float* newArray(int n) {
    if (n <= 0) return nullptr;
    auto* p = static_cast<float*>(allocate(static_cast<std::size_t>(n) * sizeof(float)));
    if (p) std::memset(p, 0, static_cast<std::size_t>(n) * sizeof(float));
    return p;
}

// Room for one more point: the readers double the capacity (an empty curve gets 10 points).
bool makeRoom(bpf_curve* curve) {
    if (curve->count < curve->capacity) return true;
    // Above INT_MAX / 2 the doubling would overflow int, so growth is refused. Otherwise an empty
    // curve goes to 10, 20, 40 and so on.
    if (curve->capacity > INT_MAX / 2) return false;
    int capacity = curve->capacity > 0 ? 2 * curve->capacity : 10;
    return bpf_grow(curve, capacity) != nullptr;
}

// The caller must have had true from makeRoom just before; there is no bounds check here.
void append(bpf_curve* curve, float time, float value) {
    curve->times[curve->count] = time;
    curve->values[curve->count] = value;
    ++curve->count;
}

bool isStandardName(const char* name) { return !name || !*name || std::strcmp(name, "-") == 0; }

// Length of the valid UTF-8 sequence starting at s[0] (a byte >= 0x80), 0 when invalid.
// A sequence cut by the end of the buffer counts as valid when cutIsValid is set.
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t n, bool cutIsValid) {
    unsigned char c = s[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;   // no overlong forms
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        // A cut sequence returns the bytes that are left, so the caller's index lands exactly on
        // the end: with E2 82 as the last two bytes, n is 2 and the result is 2 instead of 3.
        if (i >= n) return cutIsValid ? n : 0;
        unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (s[i] < lo || s[i] > hi) return 0;
    }
    return length;
}

// Printable ASCII, tab, line ends and valid UTF-8 are text; anything else means binary.
bool looksLikeText(const unsigned char* s, std::size_t n, bool cutIsValid) {
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if ((c >= 32 && c <= 126) || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c >= 0x80) {
            std::size_t length = utf8SequenceLength(s + i, n - i, cutIsValid);
            if (length == 0) return false;
            i += length;
        } else {
            return false;
        }
    }
    return true;
}

// One whole line without its line feed; false at end of file with nothing read.
bool readLine(FILE* f, std::string& line) {
    line.clear();
    char piece[1024];
    while (std::fgets(piece, sizeof piece, f)) {
        std::size_t n = std::strlen(piece);
        // A piece without a line feed is only part of a line longer than the buffer, or the
        // unfinished last line, so the loop goes on collecting. A blank line returns true with an
        // empty text and does not end the reading.
        if (n > 0 && piece[n - 1] == '\n') {
            line.append(piece, n - 1);
            return true;
        }
        line.append(piece, n);
    }
    return !line.empty();
}

int readText(FILE* f, bpf_curve* curve) {
    std::string line;
    bool first = true;
    while (readLine(f, line)) {
        const char* p = line.c_str();
        // A UTF-8 byte order mark can stand only at the start of the file; left in place, it would
        // hide the first number from the parser.
        if (first && std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
        first = false;
        float time, value;
        // A line that does not yield two numbers is skipped without a report, so headings and
        // blank lines do no harm.
        if (!krv::parse_float_c(p, time) || !krv::parse_float_c(p, value)) continue;
        // The points already appended stay in the curve when memory runs out; only the result is
        // negative.
        if (!makeRoom(curve)) return -1;
        append(curve, time, value);
    }
    return curve->count;
}

bool readLittleEndianFloat(FILE* f, float& out) {
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4) return false;
    // Building the bits from single bytes gives the same value on any host byte order: 00 00 80 3F
    // becomes 0x3F800000, which is 1.0.
    uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    std::memcpy(&out, &bits, sizeof out);
    return true;
}

// Pairs of little-endian floats; a trailing time without its value is dropped.
int readBinary(FILE* f, bpf_curve* curve) {
    float time, value;
    while (readLittleEndianFloat(f, time)) {
        if (!readLittleEndianFloat(f, value)) break;
        if (!makeRoom(curve)) return -1;
        append(curve, time, value);
    }
    return curve->count;
}

}  // namespace

bpf_alloc_fn bpf_set_allocator(bpf_alloc_fn allocator) {
    bpf_alloc_fn previous = gAllocate;
    gAllocate = allocator;
    return previous;
}

bpf_curve* bpf_new(int capacity) {
    if (capacity < 0) return nullptr;
    auto* curve = static_cast<bpf_curve*>(allocate(sizeof(bpf_curve)));
    if (!curve) return nullptr;
    curve->capacity = capacity;
    curve->count = 0;
    curve->times = newArray(capacity);
    curve->values = newArray(capacity);
    // Both pointers are set by now, null or not, so bpf_free can release a half-built curve. With
    // capacity 0 null arrays are normal and not a failure.
    if (capacity > 0 && (!curve->times || !curve->values)) {
        bpf_free(curve);
        return nullptr;
    }
    return curve;
}

void bpf_free(bpf_curve* curve) {
    if (!curve) return;
    std::free(curve->times);
    std::free(curve->values);
    std::free(curve);
}

bpf_curve* bpf_grow(bpf_curve* curve, int capacity) {
    if (!curve) return bpf_new(capacity);
    if (capacity < 0) return nullptr;
    // Both new arrays first, so that a failure leaves the old ones untouched.
    float* times = newArray(capacity);
    float* values = newArray(capacity);
    if (capacity > 0 && (!times || !values)) {
        std::free(times);
        std::free(values);
        return nullptr;
    }
    // The capacity may also shrink, so only the smaller of the two sizes is copied.
    int kept = curve->capacity < capacity ? curve->capacity : capacity;
    // A curve of capacity 0 has null arrays, which must not reach memcpy.
    if (kept > 0) {
        std::memcpy(times, curve->times, static_cast<std::size_t>(kept) * sizeof(float));
        std::memcpy(values, curve->values, static_cast<std::size_t>(kept) * sizeof(float));
    }
    // Pointers taken earlier from bpf_times or bpf_values are invalid from here on.
    std::free(curve->times);
    std::free(curve->values);
    curve->times = times;
    curve->values = values;
    curve->capacity = capacity;
    // Shrinking drops the last points: 7 points in a new capacity of 4 leave a count of 4.
    if (curve->count > capacity) curve->count = capacity;
    return curve;
}

int bpf_size(const bpf_curve* curve) { return curve ? curve->count : 0; }
float* bpf_times(const bpf_curve* curve) { return curve ? curve->times : nullptr; }
float* bpf_values(const bpf_curve* curve) { return curve ? curve->values : nullptr; }

int bpf_insert_sorted(bpf_curve* curve, float time, float value) {
    if (!curve) return 0;
    if (curve->count >= curve->capacity) {
        // Room is made before the search, so a call that only replaces a value may also grow the
        // curve, or fail for want of memory.
        if (curve->capacity > INT_MAX - 256 || !bpf_grow(curve, curve->capacity + 256)) return 0;
    }
    // Fetched only after the growth, which replaces both arrays.
    float* t = curve->times;
    float* v = curve->values;
    int n = curve->count;
    int at;
    // A time equal to the first one goes before it, and one equal to the last goes after it, so
    // the ends can hold duplicate times; only inner points are replaced.
    if (n == 0 || time <= t[0]) {
        at = 0;
    } else if (time >= t[n - 1]) {
        at = n;
    } else {
        int lo = 0, hi = n - 1, probe = n / 2;
        // The time stays strictly between t[lo] and t[hi]. For times 0, 1, 2, 3 and a new 0.5,
        // probe 2 and then probe 1 lower hi to 1, and the point goes in at index 1.
        while (hi - lo > 1) {
            if (t[probe] == time) {
                v[probe] = value;
                return 1;
            }
            if (t[probe] < time) lo = probe;
            else hi = probe;
            probe = (lo + hi) / 2;
        }
        at = hi;
    }
    std::size_t moved = static_cast<std::size_t>(n - at) * sizeof(float);
    // The ranges overlap, hence memmove; for a point added at the end the size is 0.
    std::memmove(t + at + 1, t + at, moved);
    std::memmove(v + at + 1, v + at, moved);
    t[at] = time;
    v[at] = value;
    ++curve->count;
    return 1;
}

float bpf_value_at(const bpf_curve* curve, float time) {
    if (!curve || curve->count <= 0) return std::numeric_limits<float>::quiet_NaN();
    const float* t = curve->times;
    const float* v = curve->values;
    int n = curve->count;
    // These two tests also settle a curve of one point, so the search below has at least two.
    if (time <= t[0]) return v[0];
    if (time >= t[n - 1]) return v[n - 1];
    int lo = 0, hi = n - 1, probe = n / 2;
    while (hi - lo > 1) {
        if (t[probe] == time) return v[probe];
        if (t[probe] < time) lo = probe;
        else hi = probe;
        probe = (lo + hi) / 2;
    }
    // t[lo] is below t[hi] here, so the divisor is not zero. Between (0, 10) and (1, 20), time
    // 0.25 gives 0.75 * 10 + 0.25 * 20 = 12.5.
    float f = (time - t[lo]) / (t[hi] - t[lo]);
    return (1.0f - f) * v[lo] + f * v[hi];
}

int bpf_detect_format(const char* name, int* format) {
    if (format) *format = BPF_FORMAT_UNKNOWN;
    if (!name) return 0;
    if (is_sdif_file(name)) return bpf_SdifDetectFormat(name, format);
    FILE* f = std::fopen(name, "rb");
    if (!f) return 0;
    unsigned char head[100];
    std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // An empty file counts as undetected, and the format stays BPF_FORMAT_UNKNOWN.
    if (n == 0) return 0;
    // An SDIF file the probe could not take is never read as binary pairs.
    if (n >= 4 && std::memcmp(head, "SDIF", 4) == 0) return 0;
    // Only a full buffer may have split a character at its end; in a shorter file an incomplete
    // sequence is really broken and makes the file binary.
    bool text = looksLikeText(head, n, n == sizeof head);
    if (format) *format = text ? BPF_FORMAT_TEXT : BPF_FORMAT_BINARY;
    return 1;
}

void* bpf_open(const char* name, int mode, int format, const std::vector<std::string>* userTexts) {
    // For SDIF, each mode other than BPF_MODE_READ opens for writing.
    if (format == BPF_FORMAT_SDIF_F0 || format == BPF_FORMAT_SDIF_GENERIC) {
        return mode == BPF_MODE_READ ? static_cast<void*>(bpf_SdifOpenRead(name, format))
                                     : static_cast<void*>(bpf_SdifOpenWrite(name, format, userTexts));
    }
    if (format < BPF_FORMAT_TEXT_ANY || format > BPF_FORMAT_BINARY) return nullptr;
    const char* how;
    switch (mode) {
        case BPF_MODE_READ: how = "r"; break;
        case BPF_MODE_WRITE: how = "w"; break;
        case BPF_MODE_READWRITE: how = "w+"; break;
        default: return nullptr;
    }
    if (isStandardName(name)) return mode == BPF_MODE_READ ? stdin : stdout;
    return std::fopen(name, how);
}

int bpf_read(void* handle, bpf_curve* curve, int format, int stream) {
    if (!curve) return -1;
    // Reset before the handle is checked, so a null handle leaves the curve empty too; its
    // capacity is kept and used again.
    curve->count = 0;
    if (!handle) return -1;
    if (format == BPF_FORMAT_SDIF_F0 || format == BPF_FORMAT_SDIF_GENERIC)
        return bpf_SdifReadBreakPoint(static_cast<bpf_sdif_file*>(handle), curve, format, stream);
    auto* f = static_cast<FILE*>(handle);
    switch (format) {
        case BPF_FORMAT_TEXT_ANY:
        case BPF_FORMAT_TEXT: return readText(f, curve);
        case BPF_FORMAT_BINARY_ANY:
        case BPF_FORMAT_BINARY: return readBinary(f, curve);
        default: return -1;
    }
}

void bpf_close(void* handle, int format) {
    // The format is checked before the handle, so an unknown code is reported even with a null
    // handle, and a handle passed with it stays open.
    if (format < BPF_FORMAT_SDIF_F0 || format > BPF_FORMAT_BINARY) {
        std::fputs("unknown BPFFormat", stderr);
        return;
    }
    if (!handle) return;
    if (format <= BPF_FORMAT_SDIF_GENERIC) {
        bpf_SdifClose(static_cast<bpf_sdif_file*>(handle));
        return;
    }
    auto* f = static_cast<FILE*>(handle);
    // The standard streams stay open for the rest of the process.
    if (f == stdout || f == stderr) std::fflush(f);
    else if (f != stdin) std::fclose(f);
}

bpf_curve* bpf_read_file(const char* name, int* format, int stream) {
    int detected = BPF_FORMAT_UNKNOWN;
    int found = bpf_detect_format(name, &detected);
    // The caller learns the detected format even when no curve comes back.
    if (format) *format = detected;
    if (!found) return nullptr;
    void* handle = bpf_open(name, BPF_MODE_READ, detected, nullptr);
    if (!handle) return nullptr;
    bpf_curve* curve = bpf_new(10);
    try {
        // Without a curve nothing is read, but the handle is still closed below and the result is
        // null. A curve that is returned belongs to the caller, who releases it with bpf_free.
        if (curve) bpf_read(handle, curve, detected, stream);  // after a failed growth: the points read so far
    } catch (...) {
        // An SDIF error passes on to the caller, without the handle and the curve.
        bpf_close(handle, detected);
        bpf_free(curve);
        throw;
    }
    bpf_close(handle, detected);
    return curve;
}
