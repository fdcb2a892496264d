/*
 * Checks how modules are wired into a processing graph. A module reads the frame it is connected
 * to and writes its own output frame, a patch connects each pushed module to the output before it,
 * and add_patch joins two patches through a mixer. Patches share modules by reference count, so
 * several tests count deletions to see who releases what. Expected texts are looked up in the
 * message table that the fixture loads, and are compared with captured stderr or with the text of
 * a KernelExit.
 */
#include "modules/patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "graph_mocks.h"
#include "modules/connexion.h"
#include "modules/mixers/mixer.h"
#include "modules/module.h"
#include "modules/threadconnect.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

using krv_2_99_94::KernelExit;
using namespace graph_mocks;

namespace {

class GraphTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, because the expected texts are fetched by key
    // through lang_getmessage.
    static void SetUpTestSuite() { lang_loadmessages(KRV_BINARY_DIR "/bin/", "english"); }

    static std::string line(const char* key) { return std::string("\n") + lang_getmessage(key) + "\n"; }

    template <class F>
    static std::string printed(F&& action) {
        // The action has to return normally, since the capture ends only in GetCapturedStderr
        // below.
        testing::internal::CaptureStderr();
        action();
        return testing::internal::GetCapturedStderr();
    }

    // Runs an action that must end in KernelExit with exit value -42 and returns the exception's
    // text for comparison. An action that returns normally is recorded as a failure; exceptions of
    // other types pass through.
    template <class F>
    static std::string fatalText(F&& action) {
        try {
            action();
        } catch (const KernelExit& e) {
            EXPECT_EQ(e.exitValue(), -42);
            return e.what();
        }
        ADD_FAILURE() << "no fatal error";
        return "";
    }
};

// The smallest concrete mixer: run does no mixing, so it serves for wiring tests only. The default
// type 800 is one that add_patch accepts, whereas 512 is refused in AddPatchRefusals.
class Mixer : public Module_Mixer {
public:
    explicit Mixer(uint32_t type = 800) : Module_Mixer(nullptr, 0, type) { mDescription = "test mixer"; }
    int run(bool) override { return kRunFrame; }
};

// ---- Module base

TEST_F(GraphTest, PrintParamsShowsBranchAndConnection) {
    Sink sink(nullptr, 0);
    EXPECT_EQ(printed([&] { sink.printParams(); }), line("module:unconnected"));
    std::unique_ptr<DataFrame> frame(new_dataframe(4, 4096, false));
    sink.connect(frame.get());
    EXPECT_EQ(printed([&] { sink.printParams(); }), line("module:connected"));
    sink.mBranch = 1;
    EXPECT_EQ(printed([&] { sink.printParams(); }), line("module:startbranch") + line("module:connected"));
    // At branch value 2 only the end-of-branch line is expected: the connection count of 5 must
    // add no connected line, unlike branch value 1, which prints both.
    sink.mBranch = 2;
    sink.mConnected = 5;
    EXPECT_EQ(printed([&] { sink.printParams(); }), line("module:endbranch"));
}

TEST_F(GraphTest, CastAnswersOnlyTheClassTags) {
    Sink sink(nullptr, 0);
    EXPECT_EQ(sink.castTo(ThreadConnect::classTag()), nullptr);
    EXPECT_EQ(sink.castTo(Module_Mixer::classTag()), nullptr);
    Mixer mixer;
    EXPECT_EQ(module_cast<Module_Mixer>(&mixer), &mixer);
    EXPECT_EQ(module_cast<ThreadConnect>(&mixer), nullptr);
    ThreadConnect junction(nullptr, 0, 0);
    EXPECT_EQ(module_cast<ThreadConnect>(&junction), &junction);
    EXPECT_EQ(module_cast<Module_Mixer>(&junction), nullptr);
    EXPECT_EQ(module_cast<ThreadConnect>(nullptr), nullptr);
}

TEST_F(GraphTest, ConnectRegistersReadersInOrderAndCopiesTheRate) {
    Source source(nullptr, 0, 1);
    Sink sink(nullptr, 0);  // an output channel connects without an output frame
    Scripted module(nullptr, 0, {});
    EXPECT_EQ(sink.connect(source.mOutFrame), source.mOutFrame);
    module.connect(source.mOutFrame);
    // Readers are listed in the order of the connect calls, so the sink comes before the module.
    EXPECT_EQ(source.mOutFrame->mReaders, (std::vector<Module*>{&sink, &module}));
    EXPECT_EQ(sink.mConnected, 1);
    EXPECT_EQ(sink.mInFrame, source.mOutFrame);
    EXPECT_EQ(module.mOutFrame->mHeader.mSampleRate, 1000.0);
    EXPECT_EQ(module.mOutFrame->mLimit, kFrameSize);
}

TEST_F(GraphTest, TraceLineNamesTheModule) {
    Source source(nullptr, 0, 1);
    Scripted module(nullptr, 0, {});
    // Set before connecting, because the line is printed during connect.
    module.mTrace = 1;
    std::string expected;
    format_string(expected, lang_getmessage("module:trace"), "test module", "left");
    EXPECT_EQ(printed([&] { module.connect(source.mOutFrame); }), expected);
}

TEST_F(GraphTest, SaveOutputInfo) {
    Source source(nullptr, 0, 1);
    // Without an allocated mSavedInfo there is nowhere to save, and the result is null. In a graph
    // add_patch allocates it for the last module of the main chain.
    EXPECT_EQ(source.saveOutputInfo(), nullptr);
    source.mSavedInfo = std::make_unique<FrameHeaderBase>();
    source.run(true);
    FrameHeaderBase* saved = source.saveOutputInfo();
    ASSERT_EQ(saved, source.mSavedInfo.get());
    EXPECT_EQ(saved->mTime, 0.0);
    EXPECT_EQ(saved->inSegEndTime, 0.5);
    ASSERT_EQ(saved->origTimes.size(), 2);
    // Set by hand so that the call after the end of data can be seen to clear the flag along with
    // the times. That call returns null but leaves inSegEndTime at 0.5.
    saved->origTimes.setText(true);
    source.run(true);  // end of data
    EXPECT_EQ(source.saveOutputInfo(), nullptr);
    EXPECT_EQ(saved->origTimes.size(), 0);
    EXPECT_FALSE(saved->origTimes.text());
    EXPECT_EQ(saved->inSegEndTime, 0.5);
}

TEST_F(GraphTest, ModuleWorkingInPlaceDoesNotDeleteItsInput) {
    auto frame = std::unique_ptr<DataFrame>(new_dataframe(4, 0, false));
    auto* module = new Scripted(nullptr, 0, {});
    module->mInFrame = frame.get();
    // Input and output are the same frame, which the unique_ptr owns. If the module deleted it as
    // its output, the size check would read freed memory and the frame would be deleted twice.
    module->mOutFrame = frame.get();
    delete module;
    EXPECT_EQ(frame->mData.size(), 4);
}

// ---- Patches

TEST_F(GraphTest, PushingAnInputChannelIsRefused) {
    Patch* patch = new_patch(new Source(nullptr, 0, 1));
    auto* second = new Source(nullptr, 0, 1);
    std::string expected;
    format_string(expected, "\n*** WARNING: %s\n", lang_getmessage("patch:nothead"));
    EXPECT_EQ(printed([&] { pushModule(patch, second); }), expected);
    EXPECT_EQ(patch->size(), 1);
    EXPECT_EQ(patch->mCount, 1);
    // A refused module gets no reference from the patch, so the caller still owns it and must
    // delete it.
    EXPECT_EQ(second->mRefCount, 0);
    delete second;
    delete patch;
}

TEST_F(GraphTest, PatchConnectsEachPushedModuleToThePreviousOutput) {
    int deletions = 0;
    auto* first = new Counted(&deletions);
    // The output frame has to exist before the next push, which connects the second module to it.
    first->mOutFrame = new_dataframe(4, 0, false);
    Patch* patch = new_patch(first);
    EXPECT_TRUE(patch->mConnecting);
    EXPECT_FALSE(patch->mTrace);
    auto* second = new Counted(&deletions);
    pushModule(patch, second);
    EXPECT_EQ(first->mConnected, 0);
    EXPECT_EQ(first->mInFrame, nullptr);
    EXPECT_EQ(second->mInFrame, first->mOutFrame);
    EXPECT_EQ(patch->size(), 2);
    EXPECT_EQ(patch->mCount, 2);
    EXPECT_EQ(first->mRefCount, 1);
    delete patch;
    EXPECT_EQ(deletions, 2);
}

TEST_F(GraphTest, PushTraceNamesTheModule) {
    int deletions = 0;
    auto* first = new Counted(&deletions);
    first->mOutFrame = new_dataframe(4, 0, false);
    Patch* patch = new_patch(first);
    // Switched on after the first module is in, so only the second push is traced. The patch hands
    // the flag to the module before connecting it, hence the push line comes first and the
    // module's own line second.
    patch->mTrace = 1;
    auto* second = new Counted(&deletions);
    std::string expected;
    format_string(expected, lang_getmessage("patch:pushtrace"), "counted module");
    std::string trace;
    format_string(trace, lang_getmessage("module:trace"), "counted module", "left");
    EXPECT_EQ(printed([&] { pushModule(patch, second); }), expected + trace);
    EXPECT_EQ(second->mTrace, 1);
    delete patch;
}

TEST_F(GraphTest, AModuleInTwoPatchesIsDeletedOnceWithTheLast) {
    int deletions = 0;
    auto* a = new Counted(&deletions);
    a->mOutFrame = new_dataframe(4, 0, false);
    auto* b = new Counted(&deletions);
    Patch* main = new_patch(a);
    auto* c = new Counted(&deletions);
    c->mOutFrame = new_dataframe(4, 0, false);
    Patch* other = new_patch(c);
    pushModule(other, b);
    appendPatch(main, other);
    EXPECT_EQ(main->size(), 3);
    EXPECT_EQ(main->mCount, 3);
    EXPECT_EQ(c->mInFrame, a->mOutFrame);
    // b is now held by both patches. Deleting other lowers its count from 2 to 1 and deletes
    // nothing; deleting main drops the last references, and a, c and b go together, giving 3
    // deletions.
    EXPECT_EQ(b->mRefCount, 2);
    delete other;
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(b->mRefCount, 1);
    delete main;
    EXPECT_EQ(deletions, 3);
}

TEST_F(GraphTest, AppendingWithAnEmptyPatchConnectsNothing) {
    int deletions = 0;
    auto* a = new Counted(&deletions);
    a->mOutFrame = new_dataframe(4, 0, false);
    Patch* full = new_patch(a);
    Patch empty;
    appendPatch(full, &empty);
    EXPECT_EQ(full->size(), 1);
    Patch target;
    appendPatch(&target, full);
    EXPECT_EQ(target.size(), 1);
    EXPECT_EQ(target.mCount, 1);
    // In an empty target the module has no output before it, so it is added and counted but not
    // connected.
    EXPECT_EQ(a->mConnected, 0);
    EXPECT_EQ(a->mRefCount, 2);
    delete full;
    // target still holds a, which is deleted when target leaves scope. The counter is declared
    // earlier and so outlives it.
    EXPECT_EQ(deletions, 0);
}

// Two separate chains of a source and a scripted module, ready to be mixed. rightLimit sets the
// frame limit of the second source, so a test can make the two sides differ.
struct Chains {
    explicit Chains(int rightLimit = kFrameSize) {
        main = new_patch(new Source(nullptr, 0, 1));
        pushModule(main, last = new Scripted(nullptr, 0, {}));
        second = new_patch(secondFirst = new Source(nullptr, 0, 1, rightLimit));
        pushModule(second, secondLast = new Scripted(nullptr, 0, {}, 1));
    }
    ~Chains() {
        delete main;
        delete second;
    }
    Patch* main;
    Patch* second;
    // These three pointers are borrowed: the patches own the modules, and each pointer is valid
    // only while a patch still holds its module.
    Module* last;
    Module* secondFirst;
    Module* secondLast;
};

TEST_F(GraphTest, AddPatchJoinsTheSecondChainThroughTheMixer) {
    for (bool appended : {false, true}) {
        SCOPED_TRACE(appended);
        Chains chains;
        // Allocated on the heap because main takes it over in add_patch and deletes it with the
        // chain.
        auto* mixer = new Mixer(800);
        EXPECT_EQ(add_patch(mixer, chains.second, chains.main, appended), chains.main);
        DataFrame* left = chains.last->mOutFrame;
        DataFrame* right = chains.secondLast->mOutFrame;
        EXPECT_EQ(mixer->mKind, kKindMixer);
        EXPECT_EQ(mixer->mInFrame, left);
        EXPECT_EQ(mixer->mInFrameRight, right);
        // Appending also connects the second input's channel to the left frame, after the mixer.
        EXPECT_EQ(left->mReaders.at(0), mixer);
        EXPECT_EQ(left->mReaders.size(), appended ? 1u : 2u);
        EXPECT_EQ(right->mReaders.back(), mixer);
        ASSERT_NE(mixer->mOutFrame, nullptr);
        EXPECT_EQ(mixer->mOutFrame->mLimit, kFrameSize);
        EXPECT_EQ(mixer->mOutFrame->mCode, 0u);
        EXPECT_TRUE(mixer->mOutFrame->mHeader.mExtValid);
        EXPECT_EQ(mixer->mOutFrame->mWriter, mixer);
        EXPECT_EQ(mixer->mOutFrame->mHeader.mSampleRate, 1000.0);
        // The transform size is the frame limit less 2, and the bin width is the sample rate,
        // 1000, divided by that size.
        EXPECT_EQ(mixer->fftSize, kFrameSize - 2);
        EXPECT_EQ(mixer->binWidth, 1000.0 / (kFrameSize - 2));
        EXPECT_EQ(mixer->mTrack, 0);
        ASSERT_NE(chains.last->mSavedInfo, nullptr);
        // The second source points straight into the info saved by the main chain's last module,
        // so that module must stay alive while the pointer is used.
        EXPECT_EQ(chains.secondFirst->mPeerInfo, chains.last->mSavedInfo.get());
        EXPECT_EQ(chains.main->last(), mixer);
        // With appended false, add_patch adds the second chain itself: 2 + 2 modules + the mixer =
        // 5, and secondFirst is held by both patches. With true, only the mixer is added: 2 + 1 =
        // 3, and secondFirst keeps one holder.
        EXPECT_EQ(chains.main->size(), appended ? 3 : 5);
        EXPECT_EQ(chains.secondFirst->mRefCount, appended ? 1 : 2);
    }
}

TEST_F(GraphTest, AddPatchRefusals) {
    auto fatalLine = [](const char* key) {
        std::string text;
        return format_string(text, "\n*** ERROR: %s\n", lang_getmessage(key));
    };
    {
        Chains chains;
        // A mixer by class but not by type number, so the type alone leads to the refusal. It can
        // live on the stack because the refusal comes before main takes a reference.
        Mixer filter(512);
        EXPECT_EQ(fatalText([&] { add_patch(&filter, chains.second, chains.main, false); }), fatalLine("patch:nomixer"));
        EXPECT_EQ(chains.main->size(), 2);
    }
    {
        Chains chains;
        Mixer mixer;
        Patch empty;
        EXPECT_EQ(fatalText([&] { add_patch(&mixer, &empty, chains.main, false); }), fatalLine("patch:mix_patch_empty"));
        EXPECT_EQ(fatalText([&] { add_patch(&mixer, chains.second, &empty, false); }),
                  fatalLine("patch:mix_patch_empty"));
    }
    {
        // The right frames are 2 values longer than the left ones. The sizes are compared before
        // the mixer gets its output frame, which therefore stays null.
        Chains chains(kFrameSize + 2);
        Mixer mixer;
        EXPECT_EQ(fatalText([&] { add_patch(&mixer, chains.second, chains.main, false); }),
                  fatalLine("patch:outsizedifferent"));
        EXPECT_EQ(mixer.mOutFrame, nullptr);
    }
    {
        Chains chains;
        int deletions = 0;
        Counted notAMixer(&deletions);
        // The type number passes as a mixer, but the class is not Module_Mixer, so the cast is
        // what fails. That happens before the main chain's last module is given its mSavedInfo.
        notAMixer.mType = 800;
        std::string expected;
        format_string(expected, lang_getmessage("general:dynamiccast"), "add_patch", "Mixer");
        EXPECT_EQ(fatalText([&] { add_patch(&notAMixer, chains.second, chains.main, false); }), expected);
        EXPECT_EQ(chains.last->mSavedInfo, nullptr);
    }
}

TEST_F(GraphTest, PrintPatchFramesTheModulesWithRules) {
    Patch* patch = new_patch(new Source(nullptr, 0, 1));
    pushModule(patch, new ThreadConnect(nullptr, 0, 0));
    const std::string rule(51, '-');
    // Two empty lines separate the last module line from the closing rule, and one empty line
    // follows it.
    const std::string expected = "\n" + rule + "\n" + line("module:connected") +
                                 line("patch:thread_connect_modtype") + "\n\n" + rule + "\n\n";
    EXPECT_EQ(printed([&] { printPatch(patch); }), expected);
    delete patch;
}

}  // namespace
