// Input and framing options: where the two inputs come from, which part and channel is read,
// how they are cut into frames (step, window size, FFT size, window type) and their rates.
// Upper-case letters address input 1, lower-case letters input 2.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "driver/leccmd_scan.h"
#include "dsp/krv_window.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace leccmd {

namespace {

// Records where the two inputs come from and how they are framed, in elements 0 and 1 of the
// settings' input and analysis arrays. Most handlers that exist for both inputs are templates on
// that index, and the tables at the end bind each instance to its letter. Handlers see one option
// at a time, so whatever depends on several options is left to the complete_ functions, which need
// the whole line scanned first. They learn from windowSizeForm and fftSizeGiven in the scan which
// forms the handlers met.
constexpr const char* kDirectDigits = "0123456789";
constexpr const char* kPlainNumber = "0123456789.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A size or step given as a number: a digit, or '.' or '-' before a digit.
bool starts_numeric(const char* text) {
    // "-5" passes and so reaches the number reader, but "-.5" does not, since the sign must stand
    // directly before a digit. On an empty text the second character is not read.
    return is_digit(text[0]) || ((text[0] == '.' || text[0] == '-') && is_digit(text[1]));
}

InputParams& input(Scan& scan, int k) { return scan.settings.mInput[k]; }
AnalysisParams& analysis(Scan& scan, int k) { return scan.settings.mAnalysis[k]; }

// ---- Files, ranges and channels

template <int k>
void soundFile(Scan& scan, const char* attached) {
    const char* name = *attached ? attached : scan.take(ValueTest::Present, k == 0 ? "-S" : "-s");
    input(scan, k).mFileName = name;
    // Naming a file is enough to switch input 2 on; complete_fft_sizes depends on this flag.
    if (k == 1) scan.settings.mHasInput2 = 1;
}

TimePosition read_time(Scan& scan, const char* attached) {
    if (!*attached) fail_missing_attached(scan.argument());
    if (!is_time_text(attached)) fail_unknown(scan.argument());
    return TimePosition::fromText(attached);
}

template <int k>
void begin(Scan& scan, const char* attached) {
    input(scan, k).mBegin = read_time(scan, attached);
}

template <int k>
void end(Scan& scan, const char* attached) {
    input(scan, k).mEnd = read_time(scan, attached);
}

// Channel numbers are 1-based on the command line and 0-based in the settings.
int channel_number(const char* text, const char* key) {
    // Demanding 1 to 9 as the first character refuses an empty text, "0" and "-1", so the
    // subtraction below cannot turn a zero into channel -1.
    if (*text < '1' || *text > '9') fatal_error("\n*** ERROR: %s\n", lang_getmessage(key));
    return to_int(text) - 1;
}

// "-Ck2" reads channel 1 (0-based) and sends the output to the same channel, while "-C2" reads
// channel 1 and records it for the data output instead.
void channel1(Scan& scan, const char* attached) {
    Globals& g = scan.settings;
    InputParams& in = g.mInput[0];
    if (*attached == 'k') {
        in.mChannel = channel_number(attached + 1, "leccmd:Cflagwithoutnumber");
        in.mChannelK = true;
        g.mOutput[0].mOutputChannel = in.mChannel;
    } else {
        in.mChannel = channel_number(attached, "leccmd:Cflagwithoutnumber");
        in.mChannelK = false;
        g.mDataOut.mOutChannelGiven = true;
        g.mDataOut.mOutChannel = in.mChannel;
    }
    in.mChannelGiven = true;
}

// Input 2 has no 'k' form: in "-ck2" the 'k' fails the digit test of channel_number.
void channel2(Scan& scan, const char* attached) {
    InputParams& in = input(scan, 1);
    in.mChannel = channel_number(attached, "leccmd:cflagwithoutnumber");
    in.mChannelK = false;
    in.mChannelGiven = true;
}

template <int k>
void rateFactor(Scan& scan, const char* attached) {
    const char* option = k == 0 ? "-R" : "-r";
    // A leading digit goes on to the range check, so "-R0.5" is reported as out of range.
    if (!is_digit(*attached)) fail_missing(option);
    double factor = to_real(attached);
    // Written as a negated comparison so that a NaN is refused too. The flags set below let
    // complete_fft_sizes tell a given factor from a default one.
    if (!(factor >= 1)) fail_ranged(1, std::numeric_limits<double>::infinity(), option, factor);
    (k == 0 ? scan.settings.mRGiven : scan.settings.mrGiven) = true;
    input(scan, k).mRateFactor = factor;
}

// ---- Steps

template <int k>
void set_step(Scan& scan, const char* text) {
    StepValue step = read_step(text);
    // A step that is zero in both units would never advance, so it is refused before anything is
    // stored.
    if (step.samples == 0 && step.seconds == 0) fail_text(lang_getmessage(k == 0 ? "leccmd:zshift1" : "leccmd:zshift2"));
    InputParams& in = input(scan, k);
    in.mStepSamples = step.samples;
    in.mStepSeconds = step.seconds;
    in.mStepAuto = false;
}

// Accepts three forms: a number attached to the letter, the kinds "num" and "mem" with an optional
// step after them, and other kinds, which need a file name and may have a step after it.
template <int k>
void step(Scan& scan, const char* attached) {
    InputParams& in = input(scan, k);
    const char* shiftKey = k == 0 ? "leccmd:shift1" : "leccmd:shift2";
    if (starts_numeric(attached)) {
        set_step<k>(scan, attached);
        return;
    }
    // An empty text is not numeric, so a bare "-I" or "-i" ends here.
    if (!*attached) fail_text(lang_getmessage(shiftKey));
    in.mStepKind = attached;
    // Assigned and not just set, so a later option with another kind clears it again.
    in.mRunOn = in.mStepKind == "pos";
    const char* next = scan.peekNext();
    if (in.mStepKind == "num" || in.mStepKind == "mem") {
        // "mem" has no file option of its own, so the name is filled in here and input 2 is marked
        // as present without "-s". If no step follows, the step values stay as they were.
        if (in.mStepKind == "mem") {
            in.mFileName = "-";
            if (k == 1) scan.settings.mHasInput2 = 1;
        }
        bool stepFollows = next && (k == 0 ? consists_of(next, "0123456789.eE-+") : next[0] != '-');
        if (stepFollows) set_step<k>(scan, scan.takeNext());
        return;
    }
    // Any other kind reads its positions from a file, optionally followed by the step.
    if (!next || next[0] == '-' || next[0] == '+') fail_text(lang_getmessage(shiftKey));
    // The file name must be taken before peeking again, because the optional step stands behind
    // it: "-Ipos times.txt 256".
    in.mStepFile = scan.takeNext();
    next = scan.peekNext();
    // Input 1 takes the next argument only if it is all digits, so "256" is a step and "0.01" is
    // left to the scan; for input 2 a leading digit is enough. The test of *next keeps an empty
    // argument from counting as a step.
    bool stepFollows = next && (k == 0 ? *next && consists_of(next, kDirectDigits) : is_digit(next[0]));
    if (stepFollows) {
        // Uses read_step directly and not set_step, because a zero step is allowed when the
        // positions come from a file.
        StepValue value = read_step(scan.takeNext());
        in.mStepSamples = value.samples;
        in.mStepSeconds = value.seconds;
        in.mStepAuto = false;
    } else {
        // Clears a step left by an earlier option, so that zero in both units stands for no step
        // beside the file. The automatic mode is switched off for input 2 only; input 1 keeps its
        // state.
        in.mStepSamples = 0;
        in.mStepSeconds = 0;
        if (k == 1) in.mStepAuto = false;
    }
}

// ---- Window sizes, FFT sizes and window types

template <int k>
void windowSize(Scan& scan, const char* attached) {
    InputParams& in = input(scan, k);
    if (starts_numeric(attached)) {
        SizeValue size = read_size(attached);
        // Both units are stored as read; complete_window_sizes later decides which one counts.
        in.mWindowSize = static_cast<int>(size.samples);
        in.mWindowSeconds = size.seconds;
        return;
    }
    // Tells complete_window_sizes that the size does not come from a number, so that it does not
    // overwrite this input's breakpoint slot with a constant.
    scan.windowSizeForm[k] = true;
    // Only the first four characters are compared, so a text that merely begins with "auto" also
    // takes this path. The argument after it is optional and is kept as text.
    if (std::strncmp(attached, "auto", 4) == 0) {
        in.mWindowSizeGiven = true;
        const char* next = scan.peekNext();
        if (next && next[0] != '-') in.mWindowAutoText = scan.takeNext();
        return;
    }
    scan.settings.mBPF.readFile(k == 0 ? BPT_WINSIZE_IN1 : BPT_WINSIZE_IN2, attached);
}

void fail_fft_size(const char* argument) {
    std::string text;
    fail_text(format_string(text, lang_getmessage("leccmd:wrongfftsize"), argument));
}

// "-N<size>", "-N <size>", and the factor form "-Np<n>", "-Np <n>".
void fftSize1(Scan& scan, const char* attached) {
    Globals& g = scan.settings;
    const bool factor = *attached == 'p';
    const char* option = factor ? "-Np" : "-N";
    const char* text = factor ? attached + 1 : attached;
    // Follows the text that holds the number, so the error message quotes the argument where the
    // value was found.
    const char* current = scan.argument();
    if (!*text) {
        const char* next = scan.peekNext();
        if (!next || !is_digit(next[0])) fail_missing(option);
        current = text = scan.takeNext();
    }
    int value = to_int(text);
    // The two forms exclude each other, so each one resets the other. "-Np2" sets factor 2 and
    // size 0 for both inputs; "-N1024" sets factor -1 for both but the size for input 1 only, and
    // complete_fft_sizes may copy it to input 2.
    for (AnalysisParams& an : g.mAnalysis) {
        if (factor) {
            an.mFftNp = value;
            an.mFftSize = 0;
        } else {
            an.mFftNp = -1;
        }
    }
    if (!factor) g.mAnalysis[0].mFftSize = value;
    // Refuses "-N0", while "-Np0" passes because its factor is not negative.
    if (g.mAnalysis[0].mFftSize == 0 && g.mAnalysis[0].mFftNp < 0) fail_fft_size(current);
    scan.fftSizeGiven[0] = true;
}

void fftSize2(Scan& scan, const char* attached) {
    int value = to_int(attached);
    if (value == 0) fail_fft_size(scan.argument());
    analysis(scan, 1).mFftSize = value;
    // Keeps complete_fft_sizes from replacing this size with that of input 1.
    scan.fftSizeGiven[1] = true;
}

template <int k>
void windowType(Scan& scan, const char* attached) {
    int type = SWindow::nameToType(attached);
    if (type < 0) {
        std::string text;
        fail_text(format_string(text, lang_getmessage("window:unknown"), attached));
    }
    // The name goes to a type number and back, so the settings hold the spelling of typeToName and
    // not the one typed.
    analysis(scan, k).mWindowType = SWindow::typeToName(type);
}

// ---- Small switches

template <int k>
void notCentred(Scan& scan, const char* attached) {
    if (*attached) fail_unknown(scan.argument());
    input(scan, k).mCentred = false;
}

void discontinued(Scan&, const char*) {
    print_warning("%s", "-J flag has been discontinued, will use analysis window instead\n");
}

void progressStep(Scan& scan, const char* attached) {
    InputParams& in = input(scan, 0);
    if (*attached) {
        if (!consists_of(attached, kPlainNumber)) fail_unknown(scan.argument());
        in.mT = to_real(attached);
    }
    // A bare "-t" keeps a step set earlier; an unset or zero step becomes 0.1.
    if (in.mT == 0) in.mT = 0.1;
}

// ---- Long options

void isData(Scan& scan, const char*) {
    const char* next = scan.peekNext();
    // Only the first letter is examined: 'S' marks input 1 as data, 's' input 2.
    if (!next || (next[0] != 'S' && next[0] != 's')) fail_text(lang_getmessage("leccmd:isdataerror"));
    (next[0] == 'S' ? scan.settings.mIsDataIn1 : scan.settings.mIsDataIn2) = true;
    scan.takeNext();
}

void memFft(Scan& scan, const char*) { scan.settings.mMemMode = 2; }

void memFullFft(Scan& scan, const char*) { scan.settings.mMemMode = 1; }

// The three memory options share one mode, so the last on the line wins. This one also marks input
// 1 as data, which makes complete_fft_sizes set its FFT size to -1 unless "-N" was given.
void memAnalysis(Scan& scan, const char*) {
    scan.settings.mMemMode = 3;
    scan.settings.mIsDataIn1 = true;
}

// A pattern "name=item,item"; the items are appended and the pattern is cut at the '='.
void split_pattern(InputParams& in) {
    size_t equals = in.mFilePat.find('=');
    if (equals == std::string::npos) return;
    for (std::string& item : split_list(in.mFilePat.substr(equals + 1))) in.mFilePatItems.push_back(std::move(item));
    in.mFilePat.erase(equals);
}

void filePattern(Scan& scan, const char*) {
    std::string value = scan.take(ValueTest::Present, scan.argument());
    InputParams& in1 = input(scan, 0);
    InputParams& in2 = input(scan, 1);
    in1.mFilePat = value;
    // Drops the second pattern of an earlier "-filepat", so a value without "::" leaves input 2
    // without one.
    in2.mFilePat.clear();
    size_t separator = value.find("::");
    if (separator != std::string::npos) {
        in2.mFilePat = value.substr(separator + 2);
        if (separator > 0) in1.mFilePat.erase(separator);
    }
    // The cut at "::" has to come first: "a=1,2::b=3" gives pattern a with items 1 and 2, and
    // pattern b with item 3. Split earlier, the items of input 1 would run on into the second
    // pattern.
    split_pattern(in1);
    split_pattern(in2);
}

void mixList(Scan& scan, const char*) {
    std::string value = scan.take(ValueTest::Present, scan.argument());
    // Only the first comma divides: "x,y,z" gives "x" to input 1 and "y,z" to input 2. Without a
    // comma the list of input 2 is not touched.
    size_t comma = value.find(',');
    if (comma != std::string::npos) {
        input(scan, 1).mMixList = value.substr(comma + 1);
        value.erase(comma);
    }
    input(scan, 0).mMixList = value;
}

template <int k>
void f0File(Scan& scan, const char*) {
    input(scan, k).mF0File = scan.take(ValueTest::Present, k == 0 ? "-F0" : "-f0");
}

void parallelOverlap(Scan& scan, const char*) {
    int value = to_int(scan.take(ValueTest::Present, scan.argument()));
    if (value < 1 || value > 128) fail_ranged(1, 128, "-parover", value);
    // One value serves both inputs; there is no separate option for input 2.
    for (InputParams& in : scan.settings.mInput) in.mParover = value;
}

const LongOption kLong[] = {
    {"-isdata", Match::Exact, isData},
    {"-memfft", Match::WholeText, memFft},
    {"-memfullfft", Match::WholeText, memFullFft},
    {"-memana", Match::WholeText, memAnalysis},
    {"-filepat", Match::Exact, filePattern},
    {"-mixlist", Match::Exact, mixList},
    {"-F0", Match::Exact, f0File<0>},
    {"-f0", Match::Exact, f0File<1>},
    {"-parover", Match::Exact, parallelOverlap},
};

const LetterOption kLetters[] = {
    {'S', soundFile<0>},  {'s', soundFile<1>},  {'B', begin<0>},        {'b', begin<1>},
    {'E', end<0>},        {'e', end<1>},        {'C', channel1},        {'c', channel2},
    {'R', rateFactor<0>}, {'r', rateFactor<1>}, {'I', step<0>},         {'i', step<1>},
    {'M', windowSize<0>}, {'m', windowSize<1>}, {'N', fftSize1},        {'n', fftSize2},
    {'W', windowType<0>}, {'w', windowType<1>}, {'U', notCentred<0>},   {'u', notCentred<1>},
    {'J', discontinued},  {'t', progressStep},
};

}  // namespace

extern const OptionGroup kInputOptions{"input and framing", kLong, kLetters};

// ---- Completion

void complete_position_data_frame(Scan& scan) {
    Globals& g = scan.settings;
    // Decided after the scan because "-Z" may stand before or after "-Ipos" on the line.
    if (g.mInput[0].mStepKind == "pos" && (g.mZ || g.mDataOut.mDataFrame)) g.mInput[0].mPosDataFrame = true;
}

void complete_window_sizes(Scan& scan) {
    Globals& g = scan.settings;
    const BPTypeE slots[2] = {BPT_WINSIZE_IN1, BPT_WINSIZE_IN2};
    double largest[2];
    for (int k = 0; k < 2; ++k) {
        // Numeric sizes become a constant in the slot, so that the maximum below can be read in
        // the same way for constants, files and "auto".
        if (!scan.windowSizeForm[k]) g.mBPF.setConstant(slots[k], g.mInput[k].mWindowSeconds);
        largest[k] = g.mBPF.readBPmaxval(slots[k]);
        // A size in seconds or from a file wins over the sample count.
        if (largest[k] > 0) g.mInput[k].mWindowSize = 0;
    }
    // Must follow the loop, which may have zeroed sample counts. Both inputs get the same pair of
    // maxima: sizes of 1024 and 2048 samples, with nothing in seconds, store 2048 in each.
    const int sizeMax = std::max(g.mInput[0].mWindowSize, g.mInput[1].mWindowSize);
    const double secondsMax = std::max(largest[0], largest[1]);
    for (InputParams& in : g.mInput) {
        in.mWindowSizeMax = sizeMax;
        in.mWindowSecondsMax = secondsMax;
    }
    InputParams& in2 = g.mInput[1];
    // With an analysis for input 2 but no size, input 2 takes over the size of input 1. The maxima
    // above already cover input 1, so they stay valid.
    if (g.mAnalysis[1].mAnalysisGiven && in2.mWindowSize == 0 && in2.mWindowSeconds == 0) {
        in2.mWindowSize = g.mInput[0].mWindowSize;
        in2.mWindowSeconds = g.mInput[0].mWindowSeconds;
    }
}

void complete_fft_sizes(Scan& scan) {
    Globals& g = scan.settings;
    // Data inputs without a size of their own get the marker -1.
    if (g.mIsDataIn1 && !scan.fftSizeGiven[0]) g.mAnalysis[0].mFftSize = -1;
    if (g.mIsDataIn2 && !scan.fftSizeGiven[1]) g.mAnalysis[1].mFftSize = -1;
    // Comes after the marker lines on purpose: a size given for input 1 also replaces the -1 of
    // input 2. With "-N1024" and "-s" but no "-n", both inputs end at 1024.
    if (g.mHasInput2 && scan.fftSizeGiven[0] && !scan.fftSizeGiven[1]) {
        g.mAnalysis[1].mFftSize = g.mAnalysis[0].mFftSize;
        // The rate factor is passed on under stricter terms: "-R" was given, "-r" was not, and
        // input 2 has the kind "mem".
        if (g.mRGiven && g.mInput[1].mStepKind == "mem" && !g.mrGiven) g.mInput[1].mRateFactor = g.mInput[0].mRateFactor;
    }
}

void complete_step_files(Scan& scan) {
    for (InputParams& in : scan.settings.mInput) {
        if (!in.mStepFile) continue;
        // The positions of the file are the times; the range is the whole sound.
        TimePosition start;
        start.seconds = 0;
        // Runs after the scan, so this replaces a range from "-B" or "-E" wherever it stood on the
        // line. Only the start gets an explicit 0; the end is a default TimePosition.
        in.mBegin.assignAtRate(start, -1);
        in.mEnd.assignAtRate(TimePosition(), -1);
    }
}

}  // namespace leccmd
