// The korvane program from start to exit status: pre-scan, pre-pass, help, version, scan
// failures and their statuses. Statuses are as the shell sees them: -1 is 255, -42 is 214.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_runs.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"

namespace {

using krvtest::korvane;
using krvtest::RunResult;
using krvtest::scan_failure;
using krvtest::unknown_option;

const std::string kInit = "Initializing...\n";
// The expected texts are message keys, with their arguments in parentheses, and not the
// catalogue's wording. Only the last test compares against loaded wording.
const std::string kTerminate = "krv:terminate\n";
const std::string kUsage = "\nleccmd:usagehelp\n";

// The version banner, as "-v" alone prints it.
const std::string& banner() {
    // The first call runs the program and keeps its output. Later calls return the same string, so
    // a whole table of cases costs one extra run and the returned reference stays valid.
    static const std::string text = [] {
        return korvane({"-v"}).out;
    }();
    return text;
}

TEST(KorvaneBanner, HasTheVersionAndTheRules) {
    const std::string equals(70, '='), dashes(70, '-');
    const std::string& text = banner();
    // `rfind` with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("\n" + equals + "\n", 0), 0u) << text;
    // The date is asked for in the test's own process, so the check holds only when it agrees with
    // the date the program prints.
    EXPECT_NE(text.find(std::string("version : 2.99.94 (") + get_build_date() + ")\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Prec=Float\n" + dashes + "\n"), std::string::npos) << text;
    // 71 is the rule of 70 equals signs plus its newline: nothing may follow the closing rule.
    EXPECT_EQ(text.substr(text.size() - 71), equals + "\n");
}

struct RunCase {
    std::vector<std::string> args;
    // The whole expected text in order; `check_runs` moves a leading banner, with the usage text
    // if it follows, to the expected standard output.
    std::string err;  // "<banner>" stands for the version banner, printed on the standard output
    int status;
};

std::string expand(std::string text) {
    const std::string mark = "<banner>";
    // After each replacement the search resumes behind the inserted banner, so inserted text is
    // never scanned again.
    for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += banner().size())
        text.replace(at, mark.size(), banner());
    return text;
}

// Runs each case and compares both streams and the status. The traced command line tells which
// table row failed, since the checks sit in this shared loop.
void check_runs(const std::vector<RunCase>& cases) {
    for (const RunCase& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE("korvane" + line);
        RunResult run = korvane(c.args);
        // Help and version texts go to the standard output, everything else to the error stream.
        std::string out, err = expand(c.err);
        // The longer prefix must be tried first. For "<banner>" + kUsage + kTerminate it leaves
        // just "krv:terminate\n" for the error stream; with the bare banner first, the usage text
        // would stay there too. A banner that isn't at the very start remains in the error text.
        for (const std::string& text : {expand("<banner>" + kUsage), banner()})
            if (err.rfind(text, 0) == 0) {
                out = text;
                err.erase(0, text.size());
                break;
            }
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.status, c.status);
    }
}

TEST(KorvaneRun, StartAndEnd) {
    // The order of arguments matters: "-h -z" prints help and ends with 0, while "-z -h" fails on
    // "-z" with 255. "-quiet" removes the text but not the status, so a failing quiet run still
    // gives 255.
    check_runs({
        {{}, "<banner>" + kUsage + kTerminate, 0},
        {{"-h"}, "<banner>" + kUsage + kTerminate, 0},
        {{"-h", "-z"}, "<banner>" + kUsage + kTerminate, 0},
        {{"-hx"}, "<banner>" + kTerminate, 0},
        {{"-vv"}, "<banner>" + kTerminate, 0},
        {{"-v", "-mt", "4"}, "<banner>" + kTerminate, 0},
        {{"-nmt"}, kTerminate, 0},
        {{"-mt", "8"}, kTerminate, 0},
        {{"-xp_pipeABC"}, kTerminate, 0},
        {{"-z", "o.wav"}, kInit + unknown_option("-z") + kTerminate, 255},
        {{"-z", "-h"}, unknown_option("-z") + kTerminate, 255},
        {{"-o"}, kInit + "\n*** ERROR: leccmd:nooutfromchannel2\n\n" + kTerminate, 214},
        {{"-quiet", "-z", "o.wav"}, "", 255},
        {{"-quiet", "-h"}, "", 0},
        {{"-quietX"},
         "No message leccmd:unknownflag defined\n"
         "Korvane::Parameter Error::leccmd_initverb::\nleccmd:unknownflag : -quietX\n\n\n"
         "No message krv:terminate defined\n" +
             kTerminate,
         255},
        {{"-logfile"},
         "No message leccmd:logfile defined\nKorvane::Parameter Error::leccmd_initverb::\nleccmd:logfile\n"
         "No message krv:terminate defined\n" +
             kTerminate,
         255},
        {{"-logfile", "-v"},
         "No message leccmd:logfile defined\nKorvane::Parameter Error::leccmd_initverb::\nleccmd:logfile\n"
         "No message krv:terminate defined\n" +
             kTerminate,
         255},
        // The pre-pass runs before the catalogue is loaded: the warning waits for it.
        {{"-logfile", "/no/such/dir/L", "-z", "o.wav"},
         kInit + "general:changerrfile(/no/such/dir/L,stderr)" + unknown_option("-z") + kTerminate, 255},
        {{"-quiet", "-logfile", "/no/such/dir/L", "-z", "o.wav"}, "", 255},
    });
}

TEST(KorvaneRun, LogFileTakesAllOutputAndIsAppended) {
    krvtest::TempDir dir;
    krvtest::RunOptions options;
    // The log name "L" is relative, so the working directory decides where it lands; the same
    // folder is read back below.
    options.workingDir = dir.path();
    const std::string once = kInit + unknown_option("-z") + kTerminate;
    // The second run must find the first one's file, hence one directory for both: the file holds
    // the text once after run 1 and twice after run 2.
    for (int run = 1; run <= 2; ++run) {
        RunResult result = korvane({"-logfile", "L", "-z", "o.wav"}, options);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(krvtest::read_file(dir.path() / "L"), run == 1 ? once : once + once);
    }
}

TEST(KorvaneRun, ScanningRules) {
    std::vector<RunCase> cases;
    // Mostly option names with surplus characters. A blank splits an entry into two arguments, so
    // "-numCx o" becomes "-numCx" and "o"; without a blank, `substr` up to `npos` takes the whole
    // entry. The expected message names the first argument only.
    for (const char* bad : {"-numCx o", "-nmtX", "-normX", "-Z1", "-vvv", "-T1e3", "-", "--x o", "-T1x"}) {
        std::vector<std::string> args;
        std::string text = bad;
        size_t blank = text.find(' ');
        args.push_back(text.substr(0, blank));
        if (blank != std::string::npos) args.push_back(text.substr(blank + 1));
        cases.push_back({args, kInit + unknown_option(args[0]) + kTerminate, 255});
    }
    auto failure = [](const std::string& echo) { return kInit + scan_failure(echo) + kTerminate; };
    // Of two plain names the first is refused, as only the last argument may be the output name.
    cases.push_back({{"a", "b"}, failure("leccmd:outputfilepos(a)"), 255});
    cases.push_back({{"-winn", "0", "o"}, failure("leccmd:parameterranged(1,0,-winn,0)"), 255});
    // A value that isn't a number gives the same message as the absent value in the next case.
    cases.push_back({{"-winn", "abc", "o"}, failure("leccmd:parametermissing(-winn)"), 255});
    cases.push_back({{"-winn"}, failure("leccmd:parametermissing(-winn)"), 255});
    cases.push_back({{"-numC"}, failure("leccmd:parametermissing(-numC)"), 255});
    // The message lists the lower bound, the upper bound, the option and the value. So "-2" was
    // read as the value of "-numC" and then found out of range, not taken for another option.
    cases.push_back({{"-numC", "-2", "o"}, failure("leccmd:parameterranged(0,inf,-numC,-2)"), 255});
    cases.push_back({{"-info"}, failure("leccmd:parametermissing(-info)"), 255});
    cases.push_back({{"-nvec"}, failure("leccmd:parametermissing(-nvec)"), 255});
    cases.push_back({{"-tirel"}, failure("leccmd:parametermissing(-tirel)"), 255});
    cases.push_back({{"-ofilepat"}, failure("leccmd:parametermissing(-ofilepat)"), 255});
    cases.push_back({{"-dup", "1,2,3,4"}, failure("leccmd:baddupspec(1,2,3,4)"), 255});
    cases.push_back({{"-dup", "1x"}, failure("leccmd:baddupspec(1x)"), 255});
    cases.push_back({{"-dup", "1,"}, failure("leccmd:baddupspec(1,)"), 255});
    // Unlike "-2" after "-numC", the "-1" here counts as a missing parameter and not as a
    // malformed specification.
    cases.push_back({{"-dup", "-1"}, failure("leccmd:parametermissing(-dup)"), 255});
    // "-h" ends the scan: nothing after it is examined.
    cases.push_back({{"-mt", "-h", "a", "b", "-z"}, "<banner>" + kUsage + kTerminate, 0});
    check_runs(cases);
}

// The message of a very long argument is cut where the formatter stops.
TEST(KorvaneRun, VeryLongUnknownOptionIsCut) {
    const std::string argument = "-z" + std::string(5000, 'q');
    RunResult run = korvane({argument, "o"});
    // The key and " : " take 21 characters, so 2026 of the argument's 5002 survive: "-z" and 2024
    // letters. The message's own two newlines fall to the cut; the single one added below is
    // written after it.
    std::string text = ("leccmd:unknownflag : " + argument + "\n\n").substr(0, 2047);
    EXPECT_EQ(run.err, kInit + "Korvane::Parameter Error::leccmd::\n" + text + "\n" + kTerminate);
    EXPECT_EQ(run.status, 255);
}

std::string parameter_line(const std::string& label, const std::string& rest) {
    std::string line = " " + label;
    // Pads the label, with its leading blank, to 32 columns so that the colons line up. "sse
    // support  " makes 14 characters and gets 18 blanks. A label of more than 31 characters would
    // be cut.
    line.resize(32, ' ');
    return line + ":" + rest + "\n";
}

TEST(KorvaneRun, VerboseListsTheCommandLineBannerAndProcessor) {
    RunResult run = korvane({"-v", "-nvec", "2", "-mt", "3", "-Snope.wav", "my out.wav"});
    const std::string program = KRV_PROGRAM;
    // The `+ 1` keeps the trailing slash, which the listing prints as well.
    const std::string dir = program.substr(0, program.rfind('/') + 1);
    // The echoed command line quotes the argument that contains a blank and puts a blank after
    // every argument, the last included. Here the banner is expected on the error stream, whereas
    // "-v" alone prints it on the standard output.
    const std::string expected =
        kInit + program + " -v -nvec 2 -mt 3 -Snope.wav \"my out.wav\" \n" + banner() +
        parameter_line("executable dir ", " " + dir + " ") + parameter_line("sse support  ", " 0 simple 1") +
        parameter_line("sse2 support ", " 0 simple 1") + parameter_line("num thread limit  ", " 3 ");
    // The listing is compared apart from what follows it, because the run then ends with 214 on
    // the input "nope.wav", which can't be opened.
    EXPECT_EQ(run.err.substr(0, expected.size()), expected);
    EXPECT_EQ(run.err.substr(expected.size()), "\n*** ERROR: lib-sf:openerror(nope.wav)\n\n" + kTerminate);
    EXPECT_EQ(run.status, 214);
}

// Run by its bare name from another folder, the program finds its folder on PATH and the
// catalogue beside it.
TEST(KorvaneRun, FindsTheInstalledCatalogueThroughPath) {
    const std::filesystem::path program = KRV_PROGRAM;
    krvtest::TempDir elsewhere;
    krvtest::RunOptions options;
    options.workingDir = elsewhere.path();
    options.env = {{"PATH", program.parent_path().string()}, {"KRVADMIN", std::nullopt}};
    // Only the bare file name is passed, so the program has to be looked up through the PATH set
    // above.
    RunResult run = krvtest::run_program({program.filename().string()}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find("cannot open language file"), std::string::npos) << run.err;
    // A message key in the output would mean that its wording wasn't found.
    EXPECT_EQ(run.err.find("leccmd:usagehelp"), std::string::npos) << run.err;
    // Loads the English catalogue into the test process too, so that the program's help can be
    // compared with the real wording and not with a copy kept here.
    lang_loadmessages(KRV_BINARY_DIR "/bin/", "english");
    EXPECT_NE(run.out.find(lang_getmessage("leccmd:usagehelp")), std::string::npos) << run.out;
}

}  // namespace
