// The consistency checks between parsing and graph building: refusals of the program, the
// repairs and derived settings read through the settings probe, and the rules that no
// command line reaches, on settings set up by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/checkpar.h"
#include "option_cases.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

using krvtest::joined;
using krvtest::RunResult;

// The program prints this first on standard error, so expected texts begin with it even when the
// command line is refused.
const std::string kInit = "Initializing...\n";
const std::string kTerminate = "krv:terminate\n";

// Runs of the program are compared by message key, not by translated wording, so a change of
// wording leaves these tests alone.
std::string warning(const std::string& key) { return "\n*** WARNING: " + key + "\n"; }
std::string refusal(const std::string& echo) { return "Korvane::Parameter Error::checkpar::\n" + echo + "\n"; }

// One command line and what it must print. A warning may stand before the refusal in err, which
// also fixes the order in which the rules run.
struct Refusal {
    std::vector<std::string> args;
    std::string err;  // between "Initializing..." and the termination notice
};

// The program refuses the command line with status 255 before it builds or writes anything.
void check_refusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE("arguments:" + joined(c.args));
        // A new directory for each case, so that the check for emptiness below concerns this run
        // alone. The sound files named in the arguments are not created in it, so a refusal also
        // has to come before an input is opened.
        krvtest::TempDir dir;
        krvtest::RunOptions options;
        options.workingDir = dir.path();
        RunResult run = krvtest::korvane(c.args, options);
        EXPECT_EQ(run.status, 255);
        // The whole stream is compared, so an additional warning fails the case as well.
        EXPECT_EQ(run.err, kInit + c.err + kTerminate);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "an output was opened";
    }
}

TEST(Checkpar, RefusesWhatCannotBeProcessed) {
    // Upper-case options such as -S, -A and -C concern input 1 and the lower-case ones input 2,
    // which is why many rules appear twice with their own keys. The rows that put warning() before
    // refusal() show that the missing -Z is repaired first and the command line refused
    // afterwards. The -OM1 row spells out its text because that refusal carries the prefix leccmd,
    // not checkpar, and so does not fit the helper.
    check_refusals({
        {{"-inplace", "out.wav"}, refusal("leccmd:inplaceandoutputfile(out.wav)")},
        {{"-Imem", "-S", "in.wav", "o.wav"}, refusal("leccmd:callbackiowfile")},
        {{"-Ifoo", "f.txt", "-S", "in.wav", "o.wav"}, refusal("leccmd:badshifttype1")},
        {{"-S", "a.wav", "-s", "b.wav", "-ifoo", "g.txt", "o.wav"}, refusal("leccmd:badshifttype2")},
        {{"-Z", "o.wav"}, refusal("leccmd:synthfromsnd1")},
        {{"-A", "-Z", "-S", "a.wav", "-s", "b.wav", "o.wav"}, refusal("leccmd:synthfromsnd2")},
        {{"-isdata", "S", "-A", "-S", "in.sdif", "o.sdif"}, refusal("leccmd:analysiswithdataU")},
        {{"-isdata", "s", "-a", "-A", "-S", "a.wav", "-s", "b.sdif", "o.sdif"}, refusal("leccmd:analysiswithdataD")},
        // A stored analysis is not analysed again: without -Z it has nothing to write.
        {{"-isdata", "S", "-S", "in.sdif", "o.sdif"}, refusal("leccmd:datainnosynthesis")},
        {{"-isdata", "S", "-S", "in.sdif", "-Oa:t,freq,amp", "o.txt"}, refusal("leccmd:datainnosynthesis")},
        {{"-isdata", "S", "-S", "in.sdif", "-OS5", "o.sdif"}, refusal("leccmd:datainnosynthesis")},
        {{"-A", "-OsW", "-S", "in.wav", "o.wav"}, refusal("leccmd:dataoutputsndrequest")},
        {{"-Af0", "-Z", "-S", "in.wav", "o.wav"}, refusal("leccmd:sndoutputdatarequest")},
        // Rule 9 turns only lpc and mask into fft, so the other data methods stay refused.
        {{"-Alpc_inv", "-Z", "-S", "in.wav", "o.wav"}, refusal("leccmd:sndoutputdatarequest")},
        {{"-Atenv", "-Z", "-S", "in.wav", "o.wav"}, refusal("leccmd:sndoutputdatarequest")},
        {{"-isdata", "S", "-C2", "-S", "in.sdif", "o.wav"}, refusal("leccmd:Cflagana")},
        {{"-isdata", "s", "-c2", "-A", "-S", "a.wav", "-s", "b.sdif", "o.sdif"},
         refusal("leccmd:cflagana")},
        {{"-A", "-S", "a.wav", "-s", "b.wav", "o.sdif"}, refusal("leccmd:mixsndandanalysis")},
        {{"-Afft", "-trans", "100", "-S", "in.wav", "o.sdif"},
         warning("leccmd:nosynthesis") + refusal("leccmd:analysedatafromaudio")},
        {{"-D2", "-S", "in.wav", "o.wav"}, refusal("leccmd:nodilationwithanalysisdata")},
        {{"-trans", "100", "-S", "in.wav", "o.wav"}, refusal("leccmd:nodilationwithanalysisdata")},
        {{"-A", "-Z", "-D0", "-S", "in.wav", "o.wav"}, refusal("leccmd:baddilate")},
        {{"-Gadd", "-S", "in.wav", "o.wav"}, refusal("leccmd:cannotmix")},
        {{"-A", "-D2", "-S", "in.wav", "o.sdif"}, warning("leccmd:nosynthesis") + refusal("leccmd:dilimpossible")},
        {{"-OM1", "--data_frame"}, "Korvane::Parameter Error::leccmd::\nleccmd:framenoaverage\n"},
        // The reassigned spectrum has zero phases: no sound is made from it.
        {{"-Areasfft", "-Z", "-S", "in.wav", "o.wav"}, refusal("leccmd:synthesimp")},
        // The phase randomisation of -shape and -rnd_force has built-in compensation models only,
        // and none for the kaiser window: refused before any file is opened.
        {{"-A", "-Z", "-D2", "-shape", "4", "-rnd_calcpoly", "-S", "in.wav", "o.wav"},
         refusal("leccmd:rndcalcpoly")},
        {{"-A", "-Z", "-rnd_force", "-rnd_calcpoly", "-S", "in.wav", "o.wav"}, refusal("leccmd:rndcalcpoly")},
        {{"-A", "-Z", "-D2", "-shape", "1", "-Wkaiser", "-S", "in.wav", "o.wav"},
         refusal("leccmd:vufcompwindow(kaiser)")},
        {{"-A", "-Z", "-rnd_force", "-Wkaiser", "-S", "in.wav", "o.wav"}, refusal("leccmd:vufcompwindow(kaiser)")},
    });
}

// The window must outlast the hop stretched by the largest dilation times transposition.
TEST(Checkpar, RefusesAStepAsLongAsTheStretchedWindow) {
    // The four numbers in a message are the hop, the largest stretch factor, the window and an
    // eighth of the window divided by that factor. For the second case a transposition of 1200
    // doubles the hop: 512 x 2 = 1024 equals the window, which is already refused, and 1024 / 8 /
    // 2 gives 64. With times in the options the same values appear in milliseconds: 20 / 8 = 2.5.
    krvtest::TempDir dir;
    // The first column is the time and the second the factor, so the largest factor is 3. The file
    // lives outside the directories of the single runs, so its path is handed over in the option.
    const std::string dilation = dir.write("d.txt", "0 1\n1 3\n").string();
    check_refusals({
        {{"-A", "-Z", "-I2048", "-M1024", "-S", "in.wav", "o.wav"},
         refusal("leccmd:shift>windowsize(2048.000000,1.000000,1024,128.000000)")},
        {{"-A", "-Z", "-I512", "-M1024", "-trans", "1200", "-S", "in.wav", "o.wav"},
         refusal("leccmd:shift>windowsize(512.000000,2.000000,1024,64.000000)")},
        {{"-A", "-Z", "-I0.05s", "-M0.02s", "-S", "in.wav", "o.wav"},
         refusal("leccmd:shifts>windowsizes(50.000000,1.000000,20.000000,2.500000)")},
        // The largest factor of a dilation file counts: 3 x 400 reaches 1024.
        {{"-A", "-Z", "-I400", "-M1024", "-D" + dilation, "-S", "in.wav", "o.wav"},
         refusal("leccmd:shift>windowsize(400.000000,3.000000,1024,42.666667)")},
        // A file that reaches 0 anywhere is refused, even outside the part processed.
        {{"-A", "-Z", "-D" + dir.write("z.txt", "0 1\n10 0\n").string(), "-S", "in.wav", "o.wav"},
         refusal("leccmd:baddilate")},
    });
}

// Each field pairs a path into the settings with its value as the probe prints it, which is why
// string values carry their own quotes. A case without fields checks only the warnings.
struct CheckedCase {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> fields;
    // Left empty, it demands that the run prints no warning at all.
    std::string warnings = "";
};

// Settings after a scan and the checks, and the warnings printed on the way.
void check_checked(const std::vector<CheckedCase>& cases) {
    for (const CheckedCase& c : cases) {
        SCOPED_TRACE("arguments:" + joined(c.args));
        // All paths of a case are joined with commas, so that a single run of the probe answers
        // them together.
        std::string paths;
        for (const auto& [path, value] : c.fields) paths += (paths.empty() ? "" : ",") + path;
        RunResult run;
        auto fields = krvtest::probe(paths, c.args, &run, true);
        // A failed run has no usable fields. The ASSERT leaves the function, so the cases after it
        // are not run either.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, kInit + c.warnings);
        for (const auto& [path, value] : c.fields) EXPECT_EQ(fields[path], value) << path;
    }
}

TEST(Checkpar, RepairsAndDerivedSettings) {
    // Channels are counted from 1 on the command line and from 0 in the settings, so -C2 gives 1.
    // The automatic hop is an eighth of the window: 1024 / 8 = 128, and for input 2 it stays 128
    // although its own 2048 would give 256. mInputType joins the window kind and the step kind, in
    // that order, and an input read from "-" gets the step kind mem even when -Inum asks
    // otherwise. The envgl and envrd messages are printed bare, without the frame that warning()
    // adds.
    check_checked({
        // A data-only analysis under -Z falls back to fft and no longer asks for its data.
        {{"-Alpc", "-Z", "-S", "in.wav", "o.wav"},
         {{"mAnalysis[0].mAnalysisName", "\"fft\""}, {"mDataOut.mDataOut", "0"}},
         warning("leccmd:nolpc")},
        {{"-Amask", "-Z", "-S", "in.wav", "o.wav"},
         {{"mAnalysis[0].mAnalysisName", "\"fft\""}, {"mDataOut.mDataOut", "0"}, {"mAnalysis[0].mNs", "0"}},
         warning("leccmd:nomask")},
        {{"-Afft", "-S", "in.wav", "o.sdif"}, {{"mAnalysis[0].mDataOutSelected", "1"}}, warning("leccmd:nosynthesis")},
        // A method that writes data anyway needs no warning.
        {{"-Af0", "-S", "in.wav", "o.sdif"}, {{"mAnalysis[0].mDataOutSelected", "1"}}},
        {{"-envgl", "a,b,c", "-S", "in.wav", "o.wav"}, {}, "leccmd:envgl_not_used"},
        {{"-envgl", "::a,b,c", "-S", "in.wav", "o.wav"}, {}, "leccmd:envgl_not_used2"},
        {{"-envgl", "a,b,c", "-F0", "f0.sdif", "-S", "in.wav", "o.wav"}, {}},
        {{"-envrd", "1", "-envrdnew", "2.5", "-S", "in.wav", "o.wav"}, {}, "leccmd:envrd_not_used"},
        {{"-envrdnew", "::2.5", "-S", "in.wav", "o.wav"}, {}, "leccmd:envrd_not_used2"},
        {{"-envrd", "1", "-F0", "f0.sdif", "-S", "in.wav", "o.wav"}, {}},
        {{"-Ck2", "-A", "-S", "in.wav", "o.sdif"},
         {{"mInput[0].mChannelK", "0"},
          {"mDataOut.mOutChannel", "1"},
          {"mDataOut.mOutChannelGiven", "1"},
          {"mOutput[0].mOutputChannel", "-1"}},
         warning("leccmd:keepchannelana") + warning("leccmd:nosynthesis")},
        {{"-Ck2", "-A", "-Z", "-S", "in.wav", "o.wav"}, {{"mInput[0].mChannelK", "1"}, {"mOutput[0].mOutputChannel", "1"}}},
        {{"-A", "-S", "in.wav", "o.sdif"},
         {{"mInput[0].mChannelGiven", "1"},
          {"mInput[0].mChannel", "0"},
          {"mInput[0].mStepSamples", "128"},
          {"mInput[0].mStepAuto", "1"},
          {"mInput[0].mWindowMode", "1"},
          {"mInput[0].mAdaptFftSize", "1"}},
         warning("leccmd:nosynthesis")},
        // A plain channel choice is kept; SDIF output reads every channel.
        {{"-C2", "-A", "-S", "in.wav", "o.sdif"}, {{"mInput[0].mChannel", "1"}}, warning("leccmd:nosynthesis")},
        {{"-A", "-OS1", "-S", "in.wav", "o.sdif"}, {{"mInput[0].mChannelGiven", "0"}}},
        // Input 2's hop comes from input 1's window, not its own.
        {{"-A", "-a", "-m2048", "-Z", "-S", "a.wav", "-s", "b.wav", "o.wav"},
         {{"mInput[1].mStepSamples", "128"}, {"mInput[1].mStepAuto", "1"}}},
        // Without analysis the input is cut into adjacent blocks.
        {{"-S", "in.wav", "o.wav"},
         {{"mInput[0].mStepSamples", "1024"},
          {"mInput[0].mStepAuto", "0"},
          {"mInput[0].mAdaptFftSize", "0"},
          {"mInput[0].mWindowMode", "0"},
          {"mInput[1].mWindowMode", "0"},
          {"mInput[0].mInputType", "\"num-num\""},
          {"mInput[1].mInputType", "\"num-num\""},
          {"mProc.mCentredIn1", "1"}}},
        {{"-Amask", "-S", "in.wav", "o.sdif"},
         {{"mAnalysis[0].mNs", "1"}, {"mAnalysis[1].mNs", "1"}},
         warning("leccmd:normalistionexpected")},
        {{"-Amask", "-OT", "-S", "in.wav", "o.sdif"},
         {{"mAnalysis[0].mNs", "0"}, {"mAnalysis[1].mNs", "0"}},
         warning("leccmd:normalistionexpected")},
        {{"-ns", "-OF", "-A", "-S", "in.wav", "o.sdif"}, {{"mAnalysis[0].mNs", "0"}, {"mAnalysis[1].mNs", "0"}}},
        {{"-S", "-", "o.wav"}, {{"mInput[0].mStepKind", "\"mem\""}, {"mInput[0].mInputType", "\"num-mem\""}}},
        {{"-S", "-", "-Inum", "o.wav"}, {{"mInput[0].mInputType", "\"num-mem\""}}},
        {{"-S", "in.wav", "-Imem", "o.wav"}, {{"mInput[0].mInputType", "\"num-mem\""}}},
        {{"-Idep", "f.txt", "-S", "in.wav", "o.wav"}, {{"mInput[0].mInputType", "\"num-dep\""}}},
        {{"-Ipos", "f.txt", "-S", "in.wav", "o.wav"}, {{"mInput[0].mInputType", "\"num-pos\""}, {"mInput[0].mRunOn", "1"}}},
        {{"-isdata", "S", "-S", "in.sdif", "-Z", "o.wav"},
         {{"mInput[0].mInputType", "\"\""}, {"mInput[0].mWindowMode", "1"}}},
        // The -O kinds that make their own data from the stored frames need no synthesis.
        {{"-isdata", "S", "-S", "in.sdif", "-OF", "o.sdif"}, {{"mDataOut.mDataKind", "7"}}},
        {{"-U", "-S", "in.wav", "o.wav"}, {{"mProc.mCentredIn1", "0"}}},
    });
}

TEST(Checkpar, MixerChoosesTheAnalyses) {
    // Shared by all cases: two inputs and synthesis, so that only the two analyses and the mixer
    // type vary.
    const std::vector<std::string> tail{"-Z", "-S", "a.wav", "-s", "b.wav", "o.wav"};
    struct MixerCase {
        std::vector<std::string> args;
        std::string warnings, method1, method2;
    };
    // Without -G the rules are those of the cross mixer. A method the mixer cannot use is replaced
    // and a warning printed: freeze becomes fft on input 1, and on input 2 it becomes lpc under
    // -Gmul and -Gpmul but fft under -Gadd. A warning does not always mean a replacement, since
    // ced stays in place in the second row.
    const MixerCase cases[] = {
        {{"-Afreeze", "10", "-a"}, warning("leccmd:mixcrosslpc"), "fft", "fft"},
        {{"-A", "-aced", "20"}, warning("leccmd:mixcrosslpc3"), "fft", "ced"},
        {{"-A", "-afreeze", "10", "-Gmul"}, warning("leccmd:mixmullpc"), "fft", "lpc"},
        // Both analyses replaced, one warning.
        {{"-Afreeze", "10", "-afreeze", "10", "-Gpmul"}, warning("leccmd:mixmullpc"), "fft", "lpc"},
        {{"-A", "-atenv", "-Gamul"}, "", "fft", "tenv"},
        {{"-Afreeze", "10", "-a", "-Gadd"}, warning("leccmd:mixaddlpc"), "fft", "fft"},
        {{"-A", "-afreeze", "10", "-Gadd"}, warning("leccmd:mixaddlpc"), "fft", "fft"},
        {{"-A", "-a"}, "", "fft", "fft"},
        {{"-A", "-a", "-Gcross"}, "", "fft", "fft"},
    };
    std::vector<CheckedCase> checked;
    for (const MixerCase& c : cases) {
        // Works on a copy, because the table is const and the common arguments still have to be
        // appended.
        std::vector<std::string> args = c.args;
        args.insert(args.end(), tail.begin(), tail.end());
        checked.push_back({args,
                           {{"mAnalysis[0].mAnalysisName", "\"" + c.method1 + "\""},
                            {"mAnalysis[1].mAnalysisName", "\"" + c.method2 + "\""}},
                           c.warnings});
    }
    // Kept out of the table because it checks other fields: lpc stays on input 2, but the 0.5
    // given with -x and -y must come out as 0.
    std::vector<std::string> lpc{"-A", "-alpc", "-x0.5", "-y0.5"};
    lpc.insert(lpc.end(), tail.begin(), tail.end());
    checked.push_back({lpc,
                       {{"mAnalysis[1].mAnalysisName", "\"lpc\""}, {"mProc.mX2", "0"}, {"mProc.mY2", "0"}},
                       warning("leccmd:mixcrosslpc2")});
    check_checked(checked);
}

// ---- Rules that no command line reaches

class CheckparByHand : public ::testing::Test {
protected:
    // Held by pointer so that a test can throw the settings away and start from fresh defaults.
    std::unique_ptr<Globals> g = std::make_unique<Globals>();

    // Runs before each test and is called again by hand after g is replaced. The messages must be
    // loaded before refused() looks one up. The fields give a plain analysis of one file as the
    // starting point, and each test then changes only what its rule looks at.
    void SetUp() override {
        lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
        g->mInput[0].mFileName = "in.wav";
        g->mAnalysis[0].mAnalysisGiven = true;
        g->mZ = 1;
    }
    // Returns the text of the exception, or "nothing thrown" if the checks pass. checkpar works on
    // g itself, so its repairs can be read afterwards.
    std::string failure() {
        return krvtest::failure_of([&] { checkpar(*g); });
    }
    // Looks the message up in the loaded table, unlike refusal() above, which expects the bare key
    // as the program echoes it.
    static std::string refused(const char* key) {
        return std::string("Korvane::Parameter Error::checkpar::\n") + lang_getmessage(key);
    }
};

TEST_F(CheckparByHand, InputKinds) {
    // Both kinds are valid alone, but pos cannot be combined with mem, so the refusal concerns the
    // pair.
    g->mInput[0].mWindowKind = "pos";
    g->mInput[0].mStepKind = "mem";
    g->mInput[0].mFileName = "-";
    EXPECT_EQ(failure(), refused("leccmd:badshifttype1"));

    // The checks alter the settings they are given, so the next rule needs a new object; otherwise
    // repairs from the last call would be carried over.
    g = std::make_unique<Globals>();
    SetUp();
    g->mInput[0].mWindowKind = "x";
    EXPECT_EQ(failure(), refused("leccmd:badwindowtype1"));

    g = std::make_unique<Globals>();
    SetUp();
    // mHasInput2 is not set here: the kinds of input 2 are checked even when the run has one
    // input.
    g->mInput[1].mWindowKind = "x";
    EXPECT_EQ(failure(), refused("leccmd:badwindowtype2"));

    // Analysis data has no input type to compose.
    g = std::make_unique<Globals>();
    SetUp();
    g->mAnalysis[0].mAnalysisGiven = false;
    g->mIsDataIn1 = true;
    // The same kind was refused above for a sound input; with stored analysis data it is never
    // looked at.
    g->mInput[0].mWindowKind = "x";
    EXPECT_EQ(failure(), "nothing thrown");
}

TEST_F(CheckparByHand, SecondInputWithMaskAndSynthesisOfPeaks) {
    g->mHasInput2 = 1;
    g->mAnalysis[1].mAnalysisGiven = true;
    g->mInput[1].mFileName = "b.wav";
    // The mask method is refused on input 2, although on input 1 it is accepted or replaced by
    // fft.
    g->mAnalysis[1].mAnalysisName = "mask";
    EXPECT_EQ(failure(), refused("leccmd:nomaskch2"));

    g = std::make_unique<Globals>();
    SetUp();
    // The peaks give no sound, so with synthesis asked for they end in the same refusal as the
    // reassigned spectrum.
    g->mAnalysis[0].mAnalysisName = "pic";
    EXPECT_EQ(failure(), refused("leccmd:synthesimp"));
}

TEST_F(CheckparByHand, MixerOutsideTheFiveTypes) {
    g->mHasInput2 = 1;
    g->mAnalysis[1].mAnalysisGiven = true;
    g->mInput[1].mFileName = "b.wav";
    // The settings are reused from one value to the next, since only the mixer type decides here.
    // The loop value is printed with a failure to show which one it was.
    for (int type : {771, 1536, 0}) {
        g->mProc.mMixerType = type;
        EXPECT_EQ(failure(), refused("leccmd:badmixtype")) << type;
    }
}

// A refusal keeps the repairs of the rules before it, and nothing after it runs.
TEST_F(CheckparByHand, RefusalKeepsEarlierRepairs) {
    // Three rules are set up, one before, one at and one after the refusal. The name "-" turns the
    // step kind into mem, then the bad window kind stops the checks.
    g->mInput[0].mFileName = "-";
    g->mInput[0].mWindowKind = "x";
    g->mInput[0].mCentred = false;
    EXPECT_EQ(failure(), refused("leccmd:badwindowtype1"));
    EXPECT_EQ(g->mInput[0].mStepKind, "mem");
    // With mCentred false a complete run would set this to 0, as -U does in the table above. It is
    // still 1, so that rule was not reached.
    EXPECT_EQ(g->mProc.mCentredIn1, 1);
}

}  // namespace
