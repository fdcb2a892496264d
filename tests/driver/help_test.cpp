// The help printer: what each help option prints and in which order, the markup and links of
// the HTML-ready text, the coverage of the option texts, and a catalogue with broken texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/help_tables.h"
#include "driver/leccmd.h"
#include "program_runs.h"
#include "sound_files.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "test_support.h"

namespace {

using krvtest::korvane;
using krvtest::RunResult;

// Messages expected on the error stream. They are compared as whole texts, so a further message on
// that stream makes a test fail.
const std::string kInit = "Initializing...\n";
const std::string kTerminate = "krv:terminate\n";

// Runs the program with "-v" on the first call and keeps the text, so that later comparisons reuse
// it without a new process. This takes for granted that "-v" prints the banner and nothing more,
// which WhatEachHelpOptionPrints compares again.
const std::string& banner() {
    static const std::string text = [] {
        return korvane({"-v"}).out;
    }();
    return text;
}

// The keys an echo-catalogue run printed, in order: lines "key" or "key(arguments)".
std::vector<std::string> printed_keys(const std::string& out) {
    std::vector<std::string> keys;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        // Skips the lines that are not keys, such as the banner and the blank lines between texts.
        // The search from position 0 backwards can match at the start only, so this is a test for
        // a prefix.
        if (text.rfind("leccmd:", 0) != 0) continue;
        // Cuts off the arguments: "leccmd:helpintro(2.99.94)" becomes "leccmd:helpintro". Without
        // a bracket find gives npos and the whole line is kept.
        keys.push_back(text.substr(0, text.find('(')));
    }
    return keys;
}

// A run with the catalogue that the build placed beside the program.
RunResult with_english(const std::vector<std::string>& arguments, krvtest::RunOptions options = {}) {
    // The program path goes first, as run_program takes the complete argument list.
    std::vector<std::string> args{KRV_PROGRAM};
    args.insert(args.end(), arguments.begin(), arguments.end());
    options.env.push_back({"KRVADMIN", std::nullopt});
    return krvtest::run_program(args, options);
}

std::vector<std::string> keys_of(const std::vector<std::string>& names) {
    std::vector<std::string> keys;
    for (const std::string& n : names) keys.push_back("leccmd:" + n);
    return keys;
}

// The order is part of the expectation, because the vectors are compared element by element.
const std::vector<std::string> kEnvelopeKeys = keys_of(
    {"usage-envintro", "usage-envmo", "usage-envf0sc", "usage-envp", "usage-envpl", "usage-envgl", "usage-envglnew",
     "usage-envrd", "usage-envrd_par", "usage-envrdnew", "usage-envglmrk", "usage-envwarp", "usage-envscal",
     "usage-envscal-no", "usage-envtr", "usage-envorder", "usage-envf0max", "usage-lpcorder"});

// Help and version texts go to the standard output, so that a pager reads them; the closing
// notice stays on the error stream.
TEST(HelpRun, WhatEachHelpOptionPrints) {
    const std::string usage = "\nleccmd:usagehelp\n";
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    };
    // The cases without arguments, with "-h" and with "-h" before another option all give the
    // short usage. "-hx" names no section and leaves the banner alone, still with status 0, and
    // "-quiet" silences both streams, the closing notice included.
    const Case cases[] = {
        {{}, banner() + usage, kTerminate},
        {{"-h"}, banner() + usage, kTerminate},
        {{"-h", "-foo"}, banner() + usage, kTerminate},
        {{"-hh"}, banner() + "\nleccmd:helpintro(2.99.94)\n", kTerminate},
        {{"-hhtml"}, banner() + "\nleccmd:helpintro(2.99.94)\n", kTerminate},
        {{"-hx"}, banner(), kTerminate},
        {{"-v"}, banner(), kTerminate},
        {{"-quiet", "-h"}, "", ""},
        {{"-quiet", "-hahtml"}, "", ""},
    };
    // The banner comes from the program itself, so it needs a check of its own: an empty one would
    // otherwise pass unnoticed in the expectations built from it. It must open with a line of
    // seventy equals signs.
    EXPECT_EQ(banner().rfind("\n" + std::string(70, '=') + "\n", 0), 0u) << banner();
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE("arguments:" + line);
        RunResult run = korvane(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(HelpRun, SectionsOfTheLetters) {
    RunResult run = korvane({"-psn"});
    EXPECT_EQ(run.status, 0);
    // Unlike the help options in the table above, "-psn" also prints the line about initializing
    // before the closing notice.
    EXPECT_EQ(run.err, kInit + kTerminate);
    EXPECT_EQ(run.out.rfind(banner(), 0), 0u) << run.out;
    EXPECT_EQ(printed_keys(run.out), keys_of({"usage-shape"}));

    // "-help" is read as "-h" with the letter 'e', the rest being ignored, and so it prints the
    // envelope section instead of a general help.
    run = korvane({"-help"});
    EXPECT_EQ(run.out.rfind(banner(), 0), 0u) << run.out;
    EXPECT_EQ(printed_keys(run.out), kEnvelopeKeys);

    run = korvane({"-hi"});
    EXPECT_EQ(printed_keys(run.out),
              keys_of({"usageinput", "usage-B", "usage-C", "usage-E", "usage-filepat", "usage-ofilepat", "usage-I",
                       "usage-inplace", "usage-isdata", "usage-mixlist", "usage-S"}));

    run = korvane({"-hf"});
    std::vector<std::string> filters = printed_keys(run.out);
    // An ASSERT, because front and back on an empty list would be undefined behaviour. The count
    // and the two ends stand in for a full list of the filter keys.
    ASSERT_EQ(filters.size(), 18u);
    EXPECT_EQ(filters.front(), "leccmd:usage-filterintro");
    EXPECT_EQ(filters.back(), "leccmd:usage-f-avdet");
}

// "-ha" prints every section once, the envelope order among the windows and logging keys only.
TEST(HelpRun, EverySectionForA) {
    RunResult run = korvane({"-ha"});
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> keys = printed_keys(run.out);
    // The envelope order has its text in the envelope section as well, so "-ha" could easily print
    // it twice. The next lines fix which place it keeps: directly after "usage-J".
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "leccmd:usage-lpcorder"), 1);
    auto at = std::find(keys.begin(), keys.end(), "leccmd:usage-lpcorder");
    // Guards the step back to the previous key, which would leave the list if the key stood first.
    ASSERT_NE(at, keys.begin());
    EXPECT_EQ(*(at - 1), "leccmd:usage-J");
    EXPECT_EQ(keys.front(), "leccmd:helpintro");
    EXPECT_EQ(keys.back(), "leccmd:usage-Z");
    // A set drops duplicates, so equal sizes mean that no key was printed twice.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());

    // Any text after the letter that is not "html" leaves the plain section 'a'.
    RunResult long_topic = korvane({"-ha" + std::string(10000, 'x')});
    // Ten thousand further characters must neither upset the run nor change what it prints.
    EXPECT_EQ(long_topic.status, 0);
    EXPECT_EQ(long_topic.out, run.out);

    RunResult html = korvane({"-hahtml"});
    // The HTML-ready text starts with its own head, without the banner before it.
    EXPECT_EQ(html.out.rfind("\nleccmd:helphtml_head(korvane,2.99.94)\n", 0), 0u);
    const std::vector<std::string> htmlKeys = printed_keys(html.out);
    // The head and the foot are the two additional keys; the sections themselves are the same in
    // number as in the plain run.
    EXPECT_EQ(htmlKeys.size(), keys.size() + 2);
    EXPECT_EQ(htmlKeys.back(), "leccmd:helphtml_food");
    EXPECT_TRUE(html.out.ends_with("\nleccmd:helphtml_food\n"));
}

// A log file takes the messages, never the help.
TEST(HelpRun, LogFileLeavesTheHelpOnTheStandardOutput) {
    krvtest::TempDir dir;
    krvtest::RunOptions options;
    // The log file has a relative name, so the run takes place in the temporary directory, which
    // also keeps parallel tests apart.
    options.workingDir = dir.path();
    RunResult run = korvane({"-logfile", "h.txt", "-ha"}, options);
    EXPECT_EQ(run.status, 0);
    // The closing notice, which otherwise goes to the error stream, is found in the log file
    // instead.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, korvane({"-ha"}).out);
    EXPECT_EQ(krvtest::read_file(dir.path() / "h.txt"), kTerminate);
}

// ---- The texts, with the catalogue of the build

std::vector<std::string> lines_of(const std::string& text) {
    // getline removes the line breaks, and a break at the very end adds no empty last line, so the
    // sizes are those of the text alone.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(HelpText, PlainTextHasNoMarkupAndShortLines) {
    RunResult run = with_english({"-ha"});
    ASSERT_EQ(run.status, 0);
    // The marks are written without their closing bracket, so that forms with a target, such as a
    // link, are found as well as the bare ones.
    for (const char* mark : {"[TAG", "[REF", "[startLIST", "[endLIST", "[startIndent", "[endIndent"})
        EXPECT_EQ(run.out.find(mark), std::string::npos) << mark;
    // The limit keeps a line within a terminal of 80 columns. It counts bytes, so a character of
    // several bytes would count more than once.
    for (const std::string& line : lines_of(run.out)) EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(run.out.find("leccmd:"), std::string::npos) << "a key printed instead of its text";
}

// Every option spelling of the command line is documented.
TEST(HelpText, EveryOptionIsDocumented) {
    const std::string text = with_english({"-ha"}).out;
    // A fixed list, kept by hand: an option added to the program is checked here only after its
    // spelling has been added.
    const char* const spellings[] = {
        // general and run control
        "-h", "-psn", "-v", "-vv", "-quiet", "-logfile", "-xp_pipe", "-numC", "-mt", "-nmt", "-info", "-meta",
        "-norm", "-nn", "-inplace", "-tirel", "-T", "-ofilepat", "-winn", "-nvec", "-Z", "-ramp", "-dup", "-o",
        // input and framing
        "-S", "-s", "-B", "-b", "-E", "-e", "-C", "-Ck", "-c", "-R", "-r", "-I", "-i", "-Inum", "-Imem", "-Ipos",
        "-M", "-m", "-Mauto", "-N", "-Np", "-n", "-W", "-w", "-U", "-u", "-J", "-t", "-isdata", "-memfft",
        "-memfullfft", "-memana", "-filepat", "-mixlist", "-F0", "-f0", "-parover",
        // analysis methods
        "-A", "-a", "-A-", "-Araw", "-Afft", "-afft", "-Areasfft", "-areasfft", "-Afreeze", "-afreeze",
        "-Anewfreeze", "-anewfreeze", "-Alpc", "-alpc", "-Alpc_inv", "-alpc_inv", "-Aced", "-aced", "-Aced_inv",
        "-aced_inv", "-Atenv", "-atenv", "-Atenv_inv", "-atenv_inv", "-Af0", "-Af0p", "-Aformant_lpc",
        "-Aformant_ced", "-Aformant_tenv", "-Apic", "-Amask", "-P", "-p", "-Pn", "-ns", "-truelpc",
        // transformations
        "-trans", "-transnc", "-transke", "-transenv", "-transmo", "-D", "-H", "-age", "-male", "-female", "-X",
        "-x", "-Y", "-y", "-q", "-F", "-f", "-FCombineMax", "-FCombineMul", "-fCombineMax", "-fCombineMul", "-G",
        "-Gcross", "-Gadd", "-g", "-avsfac", "-avalpha", "-avbeta", "-avrelax", "-avdet", "-avgamma", "-cross_ps",
        "-ps_cross", "-cross_exp", "-ps_fac", "-filterFreqLimFac", "-Fbande", "-Fgabarit", "-Fbreakpt",
        "-Fharmony", "-Far", "-Fsurface", "-Ffifof", "-Ffof", "-Fcomgab", "-Fclip", "-Fdenoise", "-Ffshift",
        "-Fsub", "-Fenvscal", "-Fvconv",
        // synthesis
        "-oversamp", "-sh_rand", "-sh_intth", "-sh_ampsumth", "-sh_ovmod", "-shape", "-rnd_stval", "-rnd_force",
        "-force_orig_phases", "-rnd_vufke", "-rnd_ff", "-rnd_nfbp", "-rnd_sin", "-rnd_voi", "-rnd_calcpoly",
        "-syntr", "-synsub", "-resW", "-resM", "-resS", "-sync_pc", "-icps",
        // spectral envelope
        "-envp", "-envtr", "-envpl", "-envwarp", "-envglmrk", "-envglnew", "-envrd_par", "-envrdnew", "-envrd",
        "-envgl", "-envmo", "-envf0sc", "-envscal-no", "-envscal", "-envorder", "-envf0max", "-lpcorder",
        "-output_env",
        // transients
        "-td_psa", "-td_ampfac", "-td_evexp", "-td_maxkeep", "-td_evstre", "-td_hoff", "-td_forcerelax",
        "-td_minren", "-td_beatpos", "-td_ksc", "-td_durfac", "-td_minoff", "-td_act", "-td_his", "-td_relaxto",
        "-td_relax", "-td_mina", "-td_nosync", "-td_band", "-td_G", "-td_conf", "-td_int", "-td_harmbd",
        "-td_nument", "-td_thresh", "-td_declick", "-pd_minmax", "-tr_vure", "-tr_filt", "-trmdlp", "-trmdle",
        // voicing
        "-Vuf", "-vuf", "-vu_nument", "-vu_f0lim", "-vu_fac", "-vu_dem", "-vu_errlev", "-vu_rth", "-vu_fr",
        "-vu_repset", "-vu_rep", "-vu_remix", "-vu_res", "-vu_peakst", "-keepUV", "-output_vuf",
        // data output
        "-O", "-OE", "-OF", "-OG", "-OK", "-Ok", "-OL", "-OM", "-ON", "-OS", "-OT", "-OV", "-Oa", "-Ob", "-Of",
        "-Og", "-Os", "-avseg", "--data_frame", "@PLAY@"};
    // The spelling as a word of its own: not followed by a letter or '_'.
    auto documented = [&text](const std::string& option) {
        // Tries each occurrence until one ends properly. "-envrd" is not satisfied by "-envrdnew"
        // or "-envrd_par", but a digit may follow, so "-Ck2" documents "-Ck". The character before
        // the option is not looked at.
        for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
            // At the very end of the text a blank stands in for the missing character, so an
            // option there counts as complete.
            const char next = at + option.size() < text.size() ? text[at + option.size()] : ' ';
            // The cast is needed because isalpha is undefined for negative values, which a plain
            // char can have for bytes above 127.
            if (!std::isalpha(static_cast<unsigned char>(next)) && next != '_') return true;
        }
        return false;
    };
    for (const char* option : spellings) EXPECT_TRUE(documented(option)) << option;
}

// The help, its blanks and line breaks made single spaces.
std::string flowed(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = std::isspace(static_cast<unsigned char>(c));
        // Drops blanks at the start and all but the first of a run, so a sentence is found
        // wherever the help wraps its lines. With "a", a line break, two blanks and "b" the result
        // is "a b".
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// Each help sentence below is shown by the run beside it.
TEST(HelpText, SaysWhatTheRunsDo) {
    krvtest::TempDir dir;
    // Gives each channel its own pitch, 440 Hz for channel 0 and 550 Hz for channel 1, so the
    // stereo file does not hold the same signal twice. At 44100 samples a second, 22050 of them
    // last 0.5 s.
    const auto tone = [](int64_t i, int c) { return 0.3 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * i / 44100.0); };
    krvtest::write_sound(dir.path() / "mono.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050, tone);
    krvtest::write_sound(dir.path() / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 22050, tone);
    krvtest::RunOptions inDir;
    inDir.workingDir = dir.path();
    // The options are captured by reference, which holds because inDir lives as long as the
    // lambda.
    auto run = [&inDir](const std::vector<std::string>& arguments) { return with_english(arguments, inDir); };
    const std::string help = flowed(with_english({"-ha"}).out);
    auto says = [&help](const std::string& sentence) {
        EXPECT_NE(help.find(sentence), std::string::npos) << "the help does not say: " << sentence;
    };

    // -tirel: a line per block, input seconds then output seconds; 0.5 s stretched by 2 ends at 1 s.
    says("the input time in seconds, then the output time in seconds");
    // ASSERT, since the relation file read next exists only after a successful run.
    ASSERT_EQ(run({"-A", "-Z", "-D2", "-tirel", "t.txt", "-S", "mono.wav", "o.wav"}).status, 0);
    std::istringstream relation(krvtest::read_file(dir.path() / "t.txt"));
    // The loop leaves the last pair of the file in these variables. The start value of -1 makes
    // both checks fail if the file is empty.
    double input = -1, output = -1;
    for (double a, b; relation >> a >> b;) input = a, output = b;
    EXPECT_NEAR(input, 0.5, 0.01);
    // The tolerance is twice that of the input time, in proportion to the stretch by 2.
    EXPECT_NEAR(output, 1.0, 0.02);

    // -Ck2 on a copy without analysis keeps both channels and warns about nothing.
    says("or when the sound is copied without analysis and without -Z (every channel is then kept, with no warning)");
    RunResult copy = run({"-Ck2", "-S", "stereo.wav", "ck.wav"});
    EXPECT_EQ(copy.status, 0);
    EXPECT_EQ(copy.err.find("WARNING"), std::string::npos) << copy.err;
    // The channel count is read back from the written file, as a missing warning alone would not
    // show that both channels were kept.
    EXPECT_EQ(krvtest::read_sound(dir.path() / "ck.wav").channels, 2);

    // -icps on a mono input changes no sample.
    says("On a mono input, or one of three channels or more, it does nothing (no warning).");
    // The reference run has the same options except "-icps", so any difference in the samples
    // would come from that option. They are compared exactly.
    ASSERT_EQ(run({"-A", "-Z", "-D2", "-S", "mono.wav", "plain.wav"}).status, 0);
    RunResult synced = run({"-A", "-Z", "-D2", "-icps", "-S", "mono.wav", "icps.wav"});
    EXPECT_EQ(synced.status, 0);
    EXPECT_EQ(synced.err.find("WARNING"), std::string::npos) << synced.err;
    EXPECT_EQ(krvtest::read_sound(dir.path() / "icps.wav").samples,
              krvtest::read_sound(dir.path() / "plain.wav").samples);

    // -quiet anywhere silences the help too.
    says("korvane -h -quiet prints no help either");
    // Here "-quiet" comes after the help option; the table in WhatEachHelpOptionPrints has it in
    // front.
    RunResult quiet = run({"-h", "-quiet"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");

    // Statuses: refused before the processing 255, failed during the run 214.
    says("255 when the command line is refused, by the parser or by the checks before the processing; 214 for "
         "a refusal or a failure found during the run");
    // An exit status keeps the low eight bits, so a value of -1 is seen as 255. The first command
    // is refused for its options, and the second one starts and then finds no input file.
    EXPECT_EQ(run({"-Z", "-S", "mono.wav", "x.wav"}).status, 255);
    EXPECT_EQ(run({"-A", "-Z", "-S", "missing.wav", "x.wav"}).status, 214);

    // An output name after -Amask is read as the mask type.
    says("-Amask out.sdif takes the output name as the type (\"unknown mask type\")");
    RunResult mask = run({"-S", "mono.wav", "-Amask", "out.sdif"});
    EXPECT_NE(mask.status, 0);
    EXPECT_NE(mask.err.find("unknown mask type"), std::string::npos) << mask.err;

    // A step kind without an input of its kind is refused in the user's words.
    RunResult sync = run({"-S", "mono.wav", "-Isync", "x.wav"});
    EXPECT_EQ(sync.status, 255);
    EXPECT_NE(sync.err.find("-Idep and -Isync are not available in this version"), std::string::npos) << sync.err;
}

// ---- Markup and links

const std::string kLetters = "hApiefortsv";

struct Links {
    std::vector<std::pair<std::string, std::string>> refs;  // (page, option)
    // A multiset, so that a tag printed twice is counted twice. A plain set would hide the
    // duplicate that LinksPointAtAnchors looks for.
    std::multiset<std::string> tags;
};

// The quoted texts that follow each occurrence of a mark, up to the closing quote.
std::vector<std::string> quoted_after(const std::string& text, const std::string& mark) {
    std::vector<std::string> found;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        // Takes the text from the end of the mark to the next quote. With the mark for a link, the
        // target krvhelpOutput.html#-ho comes out without its quotes.
        const size_t start = at + mark.size(), end = text.find('"', start);
        found.push_back(text.substr(start, end - start));
    }
    return found;
}

// What the help says about reading back the program's own files holds for the files it writes:
// the stored-analysis round trips, the selections of stream and header, the parameter texts.
TEST(HelpText, FilesAreReadBackAsTheyAreWritten) {
    // A sentence that the section must hold and, if not null, one that it must not hold. Both have
    // to lie within a single printed line, as the line breaks are not removed here as they are by
    // flowed.
    struct Case {
        const char* letter;
        const char* said;
        const char* notSaid;
    };
    const Case cases[] = {
        {"-hi", "mode 4 needs -D (amplitudes and frequencies; -D1", "mode 4 needs -Pn or -D"},
        {"-hi", "will do): -Pn alone stays on the complex path.", nullptr},
        {"-hi", "with -Z it gives the sound of the analysis run with -Z and its -D, or with", nullptr},
        {"-hi", "that -D takes). A file written with -syntr takes its stretch and", nullptr},
        {"-hi", "the header stream (the one after the last channel) too: v.sdif::#1,2 reads", nullptr},
        {"-hf", "last channel: t.sdif::#0,1 reads channel 1 of a mono file's templates,", "(t.sdif::#1)"},
        {"-ho", "letters after the method are ignored (-OL44nd writes 32-bit values,", nullptr},
        {"-hA", "it looks like unless it begins with '-' (so -Af0p out.sdif takes the", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const RunResult run = with_english({c.letter});
        // The two streams are joined, so this test does not depend on which of them carries the
        // help.
        const std::string text = run.out + run.err;
        EXPECT_NE(text.find(c.said), std::string::npos);
        if (c.notSaid) {
            EXPECT_EQ(text.find(c.notSaid), std::string::npos);
        }
    }
}

Links links_of(const std::string& text) {
    Links links;
    for (const std::string& target : quoted_after(text, "[REF \"")) {
        const size_t hash = target.find('#');
        // Splits at the first '#': krvhelpProcessing.html#-F0 gives the page
        // krvhelpProcessing.html and the option -F0. Without a '#' the option stays empty.
        links.refs.emplace_back(target.substr(0, hash), hash == std::string::npos ? "" : target.substr(hash + 1));
    }
    for (const std::string& option : quoted_after(text, "[TAG \"")) links.tags.insert(option);
    return links;
}

// Works in two passes, because a page may link to one that is printed later: all pages are
// collected first, and the links are followed afterwards.
TEST(HelpMarkup, LinksPointAtAnchors) {
    std::map<std::string, Links> byPage;
    std::map<char, Links> byLetter;
    for (char letter : kLetters + "a") {
        RunResult run = with_english({std::string("-h") + letter + "html"});
        ASSERT_EQ(run.status, 0);
        Links links = links_of(run.out);
        for (const std::string& tag : links.tags) {
            // An anchor that occurs twice on a page would leave a link to it ambiguous.
            EXPECT_EQ(links.tags.count(tag), 1u) << letter << " " << tag;
        }
        // A letter for which page_of gives null is kept by letter only, so its own links are still
        // followed, but no link can lead to it.
        if (const char* page = krv::help::page_of(letter)) byPage[page] = links;
        byLetter[letter] = links;
    }
    for (const auto& [letter, links] : byLetter) {
        for (const auto& [page, option] : links.refs) {
            SCOPED_TRACE(std::string("letter ") + letter + ": " + page + "#" + option);
            // The text for 'a' is one complete page and must link within itself. For the others, a
            // page name that was not collected creates an empty entry in byPage, and the count of
            // 0 then makes the check fail.
            const Links& target = letter == 'a' ? links : byPage[page];
            if (letter == 'a') {
                EXPECT_EQ(page, "krvhelpAll.html");
            }
            EXPECT_EQ(target.tags.count(option), 1u);
        }
    }
}

TEST(HelpMarkup, LinksByPage) {
    // The processing section links both to another page and to its own, and the page name is
    // written out in either case.
    const std::string processing = with_english({"-hphtml"}).out;
    EXPECT_NE(processing.find("[REF \"krvhelpAnalyse.html#"), std::string::npos);
    EXPECT_NE(processing.find("[REF \"krvhelpProcessing.html#"), std::string::npos);
    EXPECT_NE(with_english({"-hAhtml"}).out.find("[REF \"krvhelpProcessing.html#-F0\""), std::string::npos);
    // The same link names a different page depending on the text it stands in: the output page
    // from a single section, the complete page from "-ha".
    EXPECT_NE(with_english({"-hihtml"}).out.find("[REF \"krvhelpOutput.html#-ho\">krv output ]"),
              std::string::npos);
    EXPECT_NE(with_english({"-hahtml"}).out.find("[REF \"krvhelpAll.html#-ho\">krv output ]"), std::string::npos);
    // In plain text the same link is the program name and the option in quotes.
    EXPECT_NE(with_english({"-hi"}).out.find("\"korvane -ho\""), std::string::npos);
    const std::string html = with_english({"-hAhtml"}).out;
    // List marks and links stay in the HTML-ready text for a later conversion, whereas the plain
    // text has them removed or replaced.
    EXPECT_NE(html.find("[startLIST]"), std::string::npos);
    EXPECT_NE(html.find("[REF \"krvhelpAnalyse.html#-Afft\">(see details)]"), std::string::npos);
}

// ---- A catalogue that holds any text

class BrokenCatalogue : public ::testing::Test {
protected:
    // Declared before messages, whose initial value uses it; members are initialised in the order
    // of their declaration.
    krvtest::TempDir dir;
    std::filesystem::path messages = dir.path() / "english.messages" / "krv2.99";

    void SetUp() override {
        // Works on a copy, so the edits of a test touch neither the catalogue of the build nor the
        // other tests.
        std::filesystem::copy(KRV_BINARY_DIR "/share/krv", dir.path(), std::filesystem::copy_options::recursive);
    }
    // Replaces the text of a key in its category file; an empty text removes the entry.
    void setText(const std::string& file, const std::string& key, const std::string& text) {
        const std::filesystem::path path = messages / file;
        std::string body = krvtest::read_file(path);
        // An entry reads "key = text~" at the start of a line. The line break in front and the " =
        // " behind keep a key from matching inside another one, such as usage-envrd in
        // usage-envrdnew.
        const size_t start = body.find("\n" + key + " = ");
        // A failing ASSERT leaves only this helper, with the file unchanged.
        ASSERT_NE(start, std::string::npos) << key;
        const size_t end = body.find("~\n", start + 1);
        // Replaces from the first character of the key up to and including the "~" and its line
        // break. The break before the key is left in place, since it ends the preceding entry.
        body.replace(start + 1, end + 2 - (start + 1), text.empty() ? "" : key + " = " + text + "~\n");
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before a program is started.
        std::ofstream(path, std::ios::binary) << body;
    }
    RunResult run(const std::string& program, const std::vector<std::string>& arguments) {
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        krvtest::RunOptions options;
        // Points the program at the edited copy instead of the catalogue beside it.
        options.env.push_back({"KRVADMIN", dir.path().string()});
        return krvtest::run_program(args, options);
    }
};

TEST_F(BrokenCatalogue, HelpTextsThatDoNotFitPrintTheirKeys) {
    // The first four texts do not fit the arguments of their entries, by conversion or by number.
    // usage-cross-ps is a fitting text with flags, width and precision, usage-R shows a text that
    // is printed without formatting, and usage-J is removed altogether.
    setText("krvLeccmd2.english.msg", "leccmd:usage-W", "%s %n");
    setText("krvLeccmd2.english.msg", "leccmd:usage-winn", "%d %s");
    setText("krvLeccmd2.english.msg", "leccmd:usage-icps", "%s %s");
    setText("krvLeccmd2.english.msg", "leccmd:usage-info", "no conversion");
    setText("krvLeccmd2.english.msg", "leccmd:usage-cross-ps", "%-8s|%%|%.3s");
    setText("krvLeccmd2.english.msg", "leccmd:usage-R", "raw: 100% of %d and %s");
    setText("krvLeccmd2.english.msg", "leccmd:usage-J", "");
    RunResult result = run(KRV_PROGRAM, {"-hp"});
    EXPECT_EQ(result.status, 0);
    // Each key is looked for on a line of its own, so a key merely mentioned in another text does
    // not count. The run still ends with status 0.
    for (const char* key : {"leccmd:usage-W", "leccmd:usage-winn", "leccmd:usage-icps", "leccmd:usage-info",
                            "leccmd:usage-J"})
        EXPECT_NE(result.out.find(std::string("\n") + key + "\n"), std::string::npos) << key;
    // In the expected line the width of 8 gives the eight blanks before the first bar, and "%%"
    // has become one percent sign.
    EXPECT_NE(result.out.find("\n        |%| \n"), std::string::npos) << "flags, width and precision";
    // The percent sign and both conversions come out as they were written.
    EXPECT_NE(result.out.find("\nraw: 100% of %d and %s\n"), std::string::npos);
}

TEST_F(BrokenCatalogue, BareWarningWithAConversionPrintsItsKey) {
    setText("krvLeccmd1.english.msg", "leccmd:envgl_not_used", "glottal %s");
    // The warning text is given a conversion although the warning has no argument for it. The key
    // must be printed in its place, and no part of the altered text.
    std::vector<std::string> args{"mZ", "--checked", "-envgl", "a,b,c", "-S", "in.wav", "o.wav"};
    RunResult result = run(KRV_PROBE, args);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("leccmd:envgl_not_used"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("glottal"), std::string::npos) << result.err;
}

// ---- The printer in this process

TEST(HelpPrinter, ProgramNameIsTheLastComponent) {
    // This test calls the printer directly, so the catalogue and the output callbacks that the
    // program would set up at its start have to be in place first.
    krvtest::load_built_catalogue();
    install_output_callbacks(true);
    // Both kinds of slash separate components, and an extension is kept. Where no name is left,
    // after a final slash or with an empty or null path, "korvane" is used.
    const struct {
        const char* path;
        std::string name;
    } cases[] = {{"/usr/bin/kv", "kv"}, {"C:\\tools\\kv.exe", "kv.exe"}, {"a/b\\c", "c"},
                 {"dir/", "korvane"},   {"", "korvane"},                  {nullptr, "korvane"}};
    for (const auto& c : cases) {
        krvtest::CapturedErrors captured;
        // Capturing is started anew for each case, because reading the captured text also ends the
        // capture.
        testing::internal::CaptureStdout();
        // The letter 'x' has no section, so only the head and the foot are printed, and the
        // program name in the head is easy to compare.
        print_help(c.path, "-hxhtml");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n" + c.name + " 2.99.94: the options\n\nEnd of the option reference.\n")
            << (c.path ? c.path : "null");
        EXPECT_EQ(captured.text(), "");
    }
}

TEST(HelpPrinter, FormatsOnlyStringConversions) {
    using krv::help::format_markup;
    std::string out;
    // "%-3s" pads "2" to three characters, "%.1s" cuts "xyz" to "x", and "%%" takes no argument,
    // so three arguments suffice.
    EXPECT_TRUE(format_markup("a%sb%-3s|%.1s|%%", {"1", "2", "xyz"}, out));
    EXPECT_EQ(out, "a1b2  |x|%");
    // The second call must replace the earlier content of out, not add to it.
    EXPECT_TRUE(format_markup("none", {}, out));
    EXPECT_EQ(out, "none");
    // The number of arguments has to match exactly: one too few and one too many are both refused.
    EXPECT_FALSE(format_markup("%s %s", {"1"}, out));
    EXPECT_FALSE(format_markup("%s", {"1", "2"}, out));
    // Any conversion other than a string is refused, even when the count fits, and so is a percent
    // sign at the end of the text.
    EXPECT_FALSE(format_markup("%d", {"1"}, out));
    EXPECT_FALSE(format_markup("%n%s", {"1"}, out));
    EXPECT_FALSE(format_markup("%", {}, out));
}

}  // namespace
