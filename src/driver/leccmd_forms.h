// Value grammars of the transformation, synthesis, envelope, transient and voicing options,
// as pure functions. A value that breaks its grammar throws ParameterError as the scan does.
#pragma once

#include <string>
#include <vector>

struct AnalysisParams;

namespace leccmd {

// ---- Synthesis

// "-oversamp" a[/as][,s[/ss][,k]]: analysis and synthesis oversampling, each with its start-up
// value, and the synthesis skip.
struct Oversampling {
    double analysis = 0;
    double analysisStart = 0;
    double synthesis = 0;
    double synthesisStart = 0;
    double skip = 0;
};
Oversampling read_oversampling(const char* text);

// "-icps" v[,channel...]: the value and the channels, made 0-based.
struct PhaseSyncValue {
    double icps = 0;
    std::vector<int> channels;
};
PhaseSyncValue read_phase_sync(const char* text);

// ---- Envelope

// "-envp" with the next argument (null at the end of the line). A value of -1 leaves the
// input's switch as it is.
struct EnvPreservationValue {
    bool taken = false;
    int value[2] = {-1, -1};
    bool marked[2] = {};
};
EnvPreservationValue read_env_preservation(const char* next);

// A value for two inputs: input 1 gets the text before "::" (all of it without "::"), input 2
// the text after. keeping: a value that begins with "::" leaves input 1 alone.
struct SplitValue {
    bool given[2] = {};
    std::string text[2];
};
SplitValue split_value(const char* text, bool keeping);

// The suffix of "-envscal" ("", "-ml", "-en", "-pw", "-dl[,n]"); valid is false for others.
struct ScalingSuffix {
    bool valid = false;
    int mode = 0;
    bool delayGiven = false;  // "-dl": the delay below replaces both inputs' delays
    double delay = 700;
};
ScalingSuffix read_scaling_suffix(const char* suffix);

// Cuts text at its first ',' and returns the rest in rest; false (nothing changed) without one.
bool cut_at_comma(std::string& text, std::string& rest);

// Three comma fields of "-envgl" and "-envglnew": fields[0] holds the input's text on entry.
// Fields after a missing comma keep their values; withFlag reads a fourth field as the flag.
void split_three_fields(std::string fields[3], bool withFlag, bool& flag);

// ---- Transients

// "-td_band" lo[,hi].
void read_transient_band(const char* text, float& lo, float& hi);

// One input's text of "-td_beatpos": name[,a[,b[,n]]] into the name before the first comma and the three numbers.
void read_beat_positions(const std::string& text, std::string& spec, float beatpos[3]);

// "-td_harmbd" n[,bw[,th[,crit[,cov[,int]]]]] into the harmonic-band fields.
void read_harmonic_bands(const char* text, AnalysisParams& analysis);

// "-trmdlp" / "-trmdle" a[-b],c[-d][,e] into the five numbers a, b, c, d, e.
void read_transient_model(const char* text, const char* option, double model[5]);

// ---- Voicing

// "-vu_repset": partial numbers and ranges n:m; the list is replaced.
void read_partial_list(const char* text, std::vector<float>& list);

// "-vu_peakst" n[/f[/m]]: m is an exponent of 2.
void read_peak_statistics(const char* text, int& count, double& factor, int& multiple);

// "-vu_fr" f[,g].
void read_voicing_range(const char* text, float& lo, float& hi);

}  // namespace leccmd
