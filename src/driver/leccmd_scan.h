// The scanner behind leccmd_parse, shared by the option groups: the cursor with the value
// tests, the option rows each group registers, the shared value forms and failure shapes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

class Globals;

namespace leccmd {

// Tests made before a separate value is taken.
enum class ValueTest {
    Present,    // there is a next argument
    NotOption,  // ... and it does not begin with '-'
    Numeric,    // ... and it holds only digits, white space and "+,-.Ee"
};

class Scan {
public:
    Scan(int argc, const char* const* argv, Globals& settings, bool controlOnly)
        : settings(settings), controlOnly(controlOnly), mArgc(argc), mArgv(argv) {}

    Globals& settings;
    const bool controlOnly;

    const char* programPath() const { return mArgv[0]; }
    // The argument being parsed.
    const char* argument() const { return mArgv[mCursor]; }
    bool isLast() const { return mCursor + 1 >= mArgc; }
    bool isSecondToLast() const { return mCursor + 2 == mArgc; }
    // The next argument, or null at the end.
    const char* peekNext() const { return isLast() ? nullptr : mArgv[mCursor + 1]; }
    bool nextPasses(ValueTest test) const;
    // Takes the next argument when it passes the test; otherwise fails with missing value
    // naming missingName (the argument or the option's own name, as the option says).
    const char* take(ValueTest test, const char* missingName);
    // Takes the next argument unconditionally; the caller has looked at it.
    const char* takeNext();

    // Ends the scan with result 1 after the current option (help printed).
    void finishWithSuccess() { mFinished = true; }

    // The scanner's own moves.
    bool atEnd() const { return mFinished || mCursor >= mArgc; }
    bool finished() const { return mFinished; }
    void advance() { ++mCursor; }

    // Scanning state read by the completion steps.
    int transMode = 0;                     // "-transmo"
    bool dilationSeen = false;             // "-D"
    bool noCorrectionSeen = false;         // "-transnc"
    bool envAnalysis[2] = {};              // "-A" / "-a" with an envelope method
    bool envPreservation[2] = {};          // "-envp" addressed input 1 / 2
    int envScalingKind = 0;                // 0 none, 1 "-envscal", 2 "-envscal-no"
    bool windowSizeForm[2] = {};           // "-M" / "-m" gave a file or "auto"
    bool fftSizeGiven[2] = {};             // "-N" or "-Np" / "-n"
    int phaseSwitch[2] = {};               // "-P" / "-p": -1 after "n", 1 with a number
    const char* subtractionTexts[5] = {};  // "-avsfac" "-avalpha" "-avbeta" "-avrelax" "-avdet"
    int subtractionGamma = 1;              // "-avgamma"

private:
    int mArgc;
    const char* const* mArgv;
    int mCursor = 1;
    bool mFinished = false;
};

// How a long option's name is compared with an argument.
enum class Match {
    Exact,      // the argument begins with the name and must not be longer (else unknown option)
    WholeText,  // only an equal argument matches; a longer one goes on to the letter options
    Prefix,     // the argument begins with the name; the rest is handed to the option
};

// rest: the text after the name (empty unless Match::Prefix).
struct LongOption {
    const char* name;
    Match match;
    void (*apply)(Scan& scan, const char* rest);
};

// attached: the text after the first two characters of the argument.
struct LetterOption {
    char letter;
    void (*apply)(Scan& scan, const char* attached);
};

struct OptionGroup {
    const char* name;
    std::span<const LongOption> longOptions;
    std::span<const LetterOption> letterOptions;
};

// Every group, in the order their rows are registered.
std::span<const OptionGroup* const> option_groups();

// A completion step, run after the last argument.
struct CompletionStep {
    const char* what;
    void (*run)(Scan& scan);
};
// Steps 1 to 13, in their order; the last step (the result) is leccmd_parse's own.
std::span<const CompletionStep> completion_steps();

// The steps, each defined beside the options whose settings it completes.
void complete_envelope_scaling(Scan& scan);
void complete_position_data_frame(Scan& scan);
void complete_spectrum_representation(Scan& scan);
void complete_transposition_mode(Scan& scan);
void complete_window_sizes(Scan& scan);
void complete_fft_sizes(Scan& scan);
void complete_step_files(Scan& scan);
void complete_subtraction(Scan& scan);
void complete_synthesis_oversampling(Scan& scan);
void complete_phase_sync(Scan& scan);
void complete_envelope_transposition(Scan& scan);
void complete_envelope_preservation(Scan& scan);
void complete_data_frame_output(Scan& scan);
void complete_glottal_output(Scan& scan);

// ---- Failure shapes (all throw ParameterError with the context "leccmd::\n", exit value -1)

inline constexpr const char* kContext = "leccmd::\n";

// "leccmd:unknownflag" and the argument, joined by "%s : %s\n\n".
[[noreturn]] void fail_unknown(const char* argument);
// "leccmd:parametermissing" formatted with the name.
[[noreturn]] void fail_missing(const char* name);
// A letter option whose required attached value is empty: "leccmd:parametermissing" formatted
// with the argument, then joined with the argument as for an unknown option.
[[noreturn]] void fail_missing_attached(const char* argument);
// "leccmd:parameterranged" with the bounds the option's table names, its text and the value.
[[noreturn]] void fail_ranged(double lower, double upper, const char* option, double value);
// "leccmd:parameterrangef" with reals, "leccmd:parameterrange" and "leccmd:parameterrangei"
// (channel lists) with integers: bounds, option text and value.
[[noreturn]] void fail_rangef(double lower, double upper, const char* option, double value);
[[noreturn]] void fail_range(int lower, int upper, const char* option, int value);
[[noreturn]] void fail_rangei(int lower, int upper, const char* option, int value);
// Any other text.
[[noreturn]] void fail_text(const std::string& text);

// ---- Value forms

// Every character is one of chars (true for an empty text).
bool consists_of(const char* text, const char* chars);
// Value test (c): digits, white space and "+,-.Ee" only.
bool is_numeric_text(const char* text);
// atoi and atof in the "C" locale.
int to_int(const char* text);
double to_real(const char* text);
// A real narrowed to a float field: values beyond its range become +-infinity.
float to_float(double value);
float to_float(const char* text);

// Sizes ("-M"): "<n>ms" milliseconds (kept as seconds), "<n>s" seconds, else a sample count.
struct SizeValue {
    int64_t samples = 0;
    double seconds = 0;
};
SizeValue read_size(const char* text);
// Steps ("-I"): as a size, with the sample count kept as a real.
struct StepValue {
    double samples = 0;
    double seconds = 0;
};
StepValue read_step(const char* text);

// A value for two inputs: the parts before and after "::"; without "::" the second is absent.
struct TwoInputs {
    std::string first;
    std::string second;
    bool hasSecond = false;
};
TwoInputs split_inputs(const char* text);

// Fields separated by ','. Empty fields between two commas are kept, an empty last one is not.
std::vector<std::string> split_list(const std::string& text);

}  // namespace leccmd
