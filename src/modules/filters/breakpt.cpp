/*
 * Reads break-point templates from a text or binary file and applies them to the chain response or
 * directly to the spectrum. The stream is opened lazily by the first fct_read, which also fixes
 * fileKind, the switch that the low-level readers branch on. Each further fct_read parses one
 * time-stamped record, extends it to 0 Hz and Nyquist, and resamples it onto the bins of nextGab.
 * run_ad works from curGab and so never touches the file. With a transparent level, bins whose
 * template amplitude equals that level are left as they were.
 */
#include "modules/filters/breakpt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "modules/connexion.h"
#include "norvix/norvix_routines.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/util.h"

namespace {

constexpr char kMagic[] = "BPBINARY";
// Leaves out the terminating null: the array holds nine chars, but the file holds only these
// eight.
constexpr int kMagicLength = 8;

[[noreturn]] void breakpt_error(const char* key) { fatal_error("\n*** ERROR: %s\n", lang_getmessage(key)); }

}  // namespace

// The flags in spec.type are optional: without "-noex" the filter extrapolates, and without
// "-transp" the file must not carry a level before its first record.
Module* new_breakpt_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                           int combineMode, bool seekBack, Globals* settings, int channel, int track) {
    std::string options = spec.type ? spec.type : "";
    const bool noExtrapolation = erase_substring(options, "-noex");
    const bool transparent = erase_substring(options, "-transp");
    try {
        return new Breakpt_Filtre(spec.param, response, phaseFlag, apply, combineMode, !noExtrapolation, transparent,
                                  seekBack, settings, channel, track);
    } catch (const std::bad_alloc&) {
        breakpt_error("filtre-breakpt:allocerror");
    }
}

Breakpt_Filtre::Breakpt_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag,
                               bool apply, int combineMode, bool extrapolate, bool transparent, bool seekBack,
                               Globals* settings, int channel, int track)
    : Gabarit_Filtre(paramFile, response, phaseFlag, apply, combineMode, false, seekBack, settings, extrapolate,
                     transparent, channel, track, kType) {
    // -1 means that no record has set the format yet; the first fct_read stores it and later
    // records must match.
    gabmode = -1;
    mDescription = "breakpt filter module";
}

Breakpt_Filtre::~Breakpt_Filtre() = default;

void Breakpt_Filtre::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-breakpt:moduletype"));
    Module_Filtre_Mode::printParams();
    print_param_line(lang_getmessage("filtre-para:extrapolate"), extrapolate ? "yes" : "no");
    print_param_line(lang_getmessage("filtre-para:transparent"), transparent ? "yes" : "no");
}

// ---- Stream positions

int64_t Breakpt_Filtre::fct_tell() {
    // Falls back to 0 for a stream that is unopened, failed or unable to tell its position;
    // fct_seek turns that 0 into the first record.
    if (!bpStream.is_open() || bpStream.fail()) return 0;
    const std::streamoff position = bpStream.tellg();
    return position < 0 ? 0 : static_cast<int64_t>(position);
}

void Breakpt_Filtre::fct_mark(int64_t position, double time) { markIndex.push_back({position, time}); }

bool Breakpt_Filtre::fct_seek(int64_t position, double) {
    if (!bpStream.is_open()) return false;
    // Positions told before the first read (0) mean the first record.
    bpStream.clear();
    // Raising the position to dataStart keeps the header from being parsed as a record. A binary
    // file with a transparent level has 8 bytes of magic and a 4-byte float, so its records start
    // at 12.
    bpStream.seekg(std::max(position, dataStart));
    return !bpStream.fail();
}

// ---- Reading values

int Breakpt_Filtre::bpReadDouble(double& value) {
    // Binary files store every real as a 4-byte float, so doubles are read through bpReadFloat and
    // widened.
    if (fileKind == 1) {
        float v = 0.0f;
        const int rc = bpReadFloat(v);
        value = v;
        return rc;
    }
    // Skipping white space first separates a clean end of file (-1) from text that is not a number
    // (0). A last number with no newline after it still counts as read.
    bpStream >> std::ws;
    if (bpStream.eof()) return -1;
    return bpStream >> value ? 1 : 0;
}

// Returns the number of values converted, so callers compare it with the count they want. An end
// of file after the first value gives -1, not 1.
int Breakpt_Filtre::bpReadDoubles2(double& a, double& b) {
    const int ra = bpReadDouble(a);
    if (ra == -1) return -1;
    const int rb = bpReadDouble(b);
    if (rb == -1) return -1;
    return ra + rb;
}

int Breakpt_Filtre::bpReadDoubles3(double& a, double& b, double& c) {
    const int rab = bpReadDoubles2(a, b);
    if (rab == -1) return -1;
    const int rc = bpReadDouble(c);
    if (rc == -1) return -1;
    return rab + rc;
}

int Breakpt_Filtre::bpReadFloat(float& value) {
    if (fileKind == 1) {
        char bytes[4];
        bpStream.read(bytes, sizeof bytes);
        // A value cut short by the end of the file counts as the end, and value is left unset.
        if (bpStream.gcount() != static_cast<std::streamsize>(sizeof bytes)) return -1;
        std::memcpy(&value, bytes, sizeof bytes);
        return 1;
    }
    bpStream >> std::ws;
    if (bpStream.eof()) return -1;
    return bpStream >> value ? 1 : 0;
}

int Breakpt_Filtre::bpReadInts2(int32_t& a, int32_t& b) {
    int32_t* targets[] = {&a, &b};
    int sum = 0;
    for (int32_t* target : targets) {
        if (fileKind == 1) {
            char bytes[4];
            bpStream.read(bytes, sizeof bytes);
            if (bpStream.gcount() != static_cast<std::streamsize>(sizeof bytes)) return -1;
            // The bytes are taken in the byte order of the host, with no swapping.
            std::memcpy(target, bytes, sizeof bytes);
            ++sum;
        } else {
            bpStream >> std::ws;
            if (bpStream.eof()) return -1;
            if (bpStream >> *target) ++sum;
        }
    }
    return sum;
}

// ---- Records

void Breakpt_Filtre::formatError(const char* key) {
    // A failed stream would report -1, so the state is cleared before asking for the position
    // shown in the message.
    bpStream.clear();
    const std::streamoff position = bpStream.tellg();
    fatal_error(lang_getmessage(key), paramFile, static_cast<long>(position));
}

// Loops because blank lines and comment lines may alternate. At the end of the file peek does not
// return '#', so the loop ends and the next read reports -1.
void Breakpt_Filtre::skipComments() {
    for (;;) {
        bpStream >> std::ws;
        if (bpStream.peek() != '#') return;
        bpStream.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
}

// Numbers inside a text record may spread over several lines, but nothing except blanks or a
// comment may follow the last one on its line. A record "0.5 0 1 100 -6 200" announces one point,
// so the trailing 200 throws.
void Breakpt_Filtre::checkLineEnd() {
    int c = bpStream.peek();
    while (c == ' ' || c == '\t' || c == '\r') {
        bpStream.get();
        c = bpStream.peek();
    }
    if (c == '#') {
        bpStream.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    } else if (c != '\n' && c != std::char_traits<char>::eof()) {
        std::string text;
        format_string(text, "parameter file %s line contains unexpected content at the end of the line.",
                      paramFile);
        throw krv::ParameterFileError("BreakPoint_Filter::fct_read::", text, -1);
    }
    // Peeking at the end of the file can set failbit as well. Only that bit is dropped: eofbit
    // stays, so the next fct_read returns -1 normally.
    bpStream.clear(bpStream.rdstate() & ~std::ios::failbit);
    bpStream >> std::ws;
}

// Sniffs the first eight bytes through the C stream, closes it, and reopens the file as bpStream
// in the matching mode. A file shorter than the magic counts as text.
void Breakpt_Filtre::openStream() {
    char head[kMagicLength] = {};
    const size_t got = paramStream ? std::fread(head, 1, sizeof head, paramStream) : 0;
    const bool binary = got == sizeof head && std::memcmp(head, kMagic, kMagicLength) == 0;
    if (paramStream) std::fclose(paramStream);
    paramStream = nullptr;
    // Must be set before bpReadFloat is called below, since that reader chooses its format by
    // fileKind.
    fileKind = binary ? 1 : 0;
    open_paramstream(paramFile, bpStream, binary);
    if (!bpStream.is_open()) formatError("filtre-breakpt:fileformaterror");
    if (binary) {
        bpStream.seekg(kMagicLength);
    } else {
        skipComments();
    }
    // The level, in dB, comes once, ahead of all records; a file without it is rejected when the
    // filter is transparent. For example, -20 dB becomes 0.1.
    if (transparent) {
        float level = 0.0f;
        if (bpReadFloat(level) != 1) formatError("filtre-breakpt:fileformaterror");
        transpLevel = static_cast<float>(std::pow(10.0, level / 20.0));
    }
    // Taken after the magic, leading comments and level, so that a rewind lands on a record.
    dataStart = std::max<int64_t>(fct_tell(), 0);
}

// Returns 1 with nextGab and nextTime filled, or -1 when no further record starts. A record that
// breaks off after its time is a fatal error, not an end of file.
int Breakpt_Filtre::fct_read() {
    if (fileKind == -1) openStream();
    if (fileKind == 0) skipComments();

    double time = 0.0;
    const int rt = bpReadDouble(time);
    if (rt == -1) return -1;
    nextTime = time;
    if (rt != 1) formatError("filtre-breakpt:fileformaterror");
    // Equal times pass; only a step backwards in time is refused.
    if (prevTime > nextTime) fatal_error(lang_getmessage("general:badtimeorder"), paramFile);

    int32_t format = 0, n = 0;
    // In a binary file a record is a float time, two 32-bit integers and then n groups of floats:
    // with format 0 and n = 2 that makes 4 + 8 + 16 = 28 bytes.
    if (bpReadInts2(format, n) != 2) formatError("filtre-breakpt:fileformaterror");
    if (gabmode >= 0 && gabmode != format) formatError("filtre-breakpt:fileformaterrormc");
    gabmode = format;
    if (n < 1) breakpt_error("filtre-breakpt:nopoints");
    if (format < 0 || format > 2) breakpt_error("filtre-breakpt:fileformat");

    // Grown as points arrive: a count read from the file never sizes memory by itself.
    std::vector<GabaritPoint> points;
    // The two extra places are for the edge points at 0 Hz and Nyquist.
    points.reserve(static_cast<size_t>(std::min(n, 4096)) + 2);
    // Slot 0 is held for a 0 Hz point, so that adding one later needs no shifting of the list.
    points.push_back(GabaritPoint{});
    const int wanted = format == 2 ? 3 : 2;
    for (int32_t j = 0; j < n; ++j) {
        double freq = 0.0, first = 0.0, second = 0.0;
        const int rc = format == 2 ? bpReadDoubles3(freq, first, second) : bpReadDoubles2(freq, first);
        if (rc != wanted) formatError("filtre-breakpt:fileformaterror");
        // Gain 1 and phase 0 are neutral, so the part a format does not supply changes nothing.
        GabaritPoint point{freq, 1.0f, 0.0f};
        if (format == 0) {
            point.amp = static_cast<float>(std::pow(10.0, first / 20.0));
        } else if (format == 1) {
            point.phase = static_cast<float>(first);
        } else {
            point.amp = static_cast<float>(std::pow(10.0, first / 20.0));
            point.phase = static_cast<float>(second);
        }
        points.push_back(point);
    }
    ampOnly = format == 0 ? 1 : 0;
    if (fileKind == 0) checkLineEnd();

    // A record starting at 0 Hz skips the held slot; otherwise the slot copies the first point
    // down to 0 Hz. With a Nyquist of 22050, the single point 1000 Hz at -20 dB becomes 0, 1000
    // and 22050 Hz, all with gain 0.1.
    size_t start = 1;
    if (points[1].freq != 0.0) {
        points[0] = GabaritPoint{0.0, points[1].amp, points[1].phase};
        start = 0;
    }
    const GabaritPoint last = points.back();
    if (last.freq < nyquist) points.push_back(GabaritPoint{nyquist, last.amp, last.phase});

    Gabarit list(0);
    list.points.assign(points.begin() + static_cast<std::ptrdiff_t>(start), points.end());
    list.npoints = static_cast<int>(list.points.size());
    resamplePoints(list, *nextGab, static_cast<float>(nyquist), nextGab->bins());
    phaseStep();
    return 1;
}

// ---- Application

bool Breakpt_Filtre::isTransparent(float amp) const {
    // The tolerance is relative, one millionth of the level, because template amplitudes have been
    // through float conversion and resampling and may miss the level by a few rounding steps.
    const float v = transpLevel;
    return std::fabs(amp - v) < v * 1e-6f;
}

void Breakpt_Filtre::run_ad() {
    if (transparent)
        runTransparent();
    else
        applyTemplate("Breakpt_Filtre::run_ad");
}

// Mul and Max change only the response and return early; Direct writes the output frame, by a path
// that depends on ampOnly and repCode.
void Breakpt_Filtre::runTransparent() {
    DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    const Gabarit& t = *curGab;
    const int n = std::min({t.bins(), in.mRealView.size(), out.mRealView.size()});
    const bool frequencies = repCode == static_cast<int32_t>(kReprAmpFreq) ||
                             repCode == static_cast<int32_t>(kReprAmpFreqSync);

    // Transparent bins leave the response (Mul, Max) or the spectrum (Direct) as they are.
    auto mulAmpPhase = [&](ResponsePair* r, int pairs) {
        for (int k = 0; k < pairs; ++k) {
            if (isTransparent(t.amp[k])) continue;
            // A negative gain marks a pair not yet set: the template is stored as it is. A set
            // pair is combined, so two templates of gain 0.5 give 0.25 and their phases add.
            if (r[k].gain >= 0.0f)
                r[k] = ResponsePair{r[k].gain * t.amp[k], r[k].phase + t.phase[k]};
            else
                r[k] = ResponsePair{t.amp[k], t.phase[k]};
        }
    };
    auto applyAmpTransp = [&]() {
        for (int k = 0; k < n; ++k) {
            out.mRealView[k] = isTransparent(t.amp[k]) ? in.mRealView[k] : t.amp[k] * in.mRealView[k];
            out.mImagView[k] = in.mImagView[k];
        }
    };
    auto applyAmpPhaseTransp = [&]() {
        for (int k = 0; k < n; ++k) {
            if (isTransparent(t.amp[k])) {
                out.mRealView[k] = in.mRealView[k];
                out.mImagView[k] = in.mImagView[k];
            } else {
                out.mRealView[k] = t.amp[k] * in.mRealView[k];
                out.mImagView[k] = in.mImagView[k] + t.phase[k];
            }
        }
    };

    if (combineMode != kCombineDirect) {
        ResponsePair* r = response.data();
        const int pairs = std::min(n, static_cast<int>(response.size()));
        if (combineMode == kCombineMul) {
            if (ampOnly != 0) {
                for (int k = 0; k < pairs; ++k) {
                    if (isTransparent(t.amp[k])) continue;
                    if (r[k].gain >= 0.0f)
                        r[k].gain = r[k].gain * t.amp[k];
                    else
                        r[k] = ResponsePair{t.amp[k], 0.0f};
                }
            } else {
                mulAmpPhase(r, pairs);
            }
        } else {
            // Reached by every mode other than Direct and Mul. On equal gains a template with
            // phases still replaces the pair, so its phase wins.
            for (int k = 0; k < pairs; ++k) {
                if (isTransparent(t.amp[k]) || t.amp[k] < r[k].gain) continue;
                if (ampOnly != 0) {
                    if (t.amp[k] > r[k].gain) r[k].gain = t.amp[k];
                } else {
                    r[k] = ResponsePair{t.amp[k], t.phase[k]};
                }
            }
        }
        return;
    }

    if (ampOnly != 0) {
        applyAmpTransp();
        if (frequencies) swap_frequencies(out, in);
        return;
    }
    if (repCode == static_cast<int32_t>(kReprAmpPhase)) {
        applyAmpPhaseTransp();
        return;
    }
    // The template's phases pass through a response of its own, which keeps transparent bins unset.
    response.assign(static_cast<size_t>(t.bins()), ResponsePair{-1.0f, 0.0f});
    // Has to follow the assign, which may move the storage of the pairs.
    pointResponseViews();
    mulAmpPhase(response.data(), static_cast<int>(response.size()));
    if (frequencies) {
        followPhaseLimited(respPhase, "Breakpt_Filtre::run_ad");
        if (repCode == static_cast<int32_t>(kReprAmpFreq)) {
            applyAmpPhaseTransp();
            return;
        }
    }
    // Amplitudes go first because applyAmpTransp overwrites mImagView with the input; phases added
    // earlier would be lost.
    applyAmpTransp();
    const int pairs = std::min(n, respPhase.size());
    for (int k = 0; k < pairs; ++k) out.mImagView[k] += respPhase[k];
    norvix::wrapPhase(out.mImagView);
}
