// Files used on different threads share the core's process-wide state. These tests also run under
// ThreadSanitizer (krv_sdif_threads_tests in scripts/tsan-check).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "PELMAR_SDIF/pelmar/SdifFile.h"
#include "PELMAR_SDIF/pelmar/SdifFormat.h"
#include "PELMAR_SDIF/pelmar/SdifFrameType.h"
#include "PELMAR_SDIF/pelmar/SdifList.h"
#include "PELMAR_SDIF/pelmar/SdifMatrixType.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifTest.h"

using namespace sdif;

namespace {

constexpr int kRounds = 100000;

struct Outcome {
    bool orderKept = true;
    bool textsKept = true;
    std::uint32_t left = 0;
};

// Appends and removes through the shared node pool on a list of its own, and keeps eight signature
// texts alive at a time, checking that none of them is overwritten by the other thread.
void work(char id, Outcome& out) {
    SdifList* list = ListCreate(nullptr);
    std::uintptr_t appended = 0, removed = 0;
    const char* recent[8] = {};
    for (int i = 0; i < kRounds; ++i) {
        ListAppend(list, reinterpret_cast<void*>(++appended));
        if (i % 4 != 0) {  // the list grows slowly while nodes go back and forth
            if (reinterpret_cast<std::uintptr_t>(ListFirst(list)) != ++removed) out.orderKept = false;
            KillListHead(list);
        }
        const char expected[5] = {'T', id, char('0' + i % 10), char('a' + i % 26), '\0'};
        const char* text = SdifSignatureAsText(SdifSignatureConst(expected[0], expected[1], expected[2], expected[3]));
        if (std::strcmp(text, expected) != 0) out.textsKept = false;
        // The text of seven calls ago is still this thread's.
        if (const char* old = recent[(i + 1) % 8]) {
            const int j = i - 7;
            const char before[5] = {'T', id, char('0' + j % 10), char('a' + j % 26), '\0'};
            if (std::strcmp(old, before) != 0) out.textsKept = false;
        }
        recent[i % 8] = text;
    }
    while (!ListIsEmpty(list)) {
        if (reinterpret_cast<std::uintptr_t>(ListFirst(list)) != ++removed) out.orderKept = false;
        ++out.left;
        KillListHead(list);
    }
    if (removed != appended) out.orderKept = false;
    KillList(list);
}

TEST(SdifThreads, ListsAndSignatureTextsOnTwoThreads) {
    ListNodePoolInit(1024);
    Outcome a, b;
    std::thread first(work, 'A', std::ref(a));
    std::thread second(work, 'B', std::ref(b));
    first.join();
    second.join();
    for (const Outcome* o : {&a, &b}) {
        EXPECT_TRUE(o->orderKept);
        EXPECT_TRUE(o->textsKept);
        EXPECT_EQ(o->left, std::uint32_t(kRounds / 4));
    }
}

// Files on two threads look up the shared predefined types: each copies them into its own table
// and searches their columns and components without moving anything the other thread reads.
void use_types(bool& ok) {
    for (int i = 0; i < 200; ++i) {
        SdifFile* file = SdifFileOpen("types", ePredefinedTypes);
        SdifMatrixType* fq0 = SdifRequireMatrixType(file, SdifSignatureFromString("1FQ0"));
        SdifFrameType* mrk = SdifRequireFrameType(file, SdifSignatureFromString("1MRK"));
        if (fq0 == nullptr || mrk == nullptr) {
            ok = false;
        } else {
            const SdifColumnDef* score = SdifMatrixTypeFindColumn(fq0, "Score");
            const SdifComponent* label = SdifFrameTypeFindComponentName(mrk, "Label");
            if (score == nullptr || score->Num != 3 || label == nullptr || label->Num != 4) ok = false;
            if (SdifMatrixTypeFindColumn(fq0, "Missing") != nullptr) ok = false;
        }
        SdifFileClose(file);
    }
}

TEST(SdifThreads, PredefinedTypesOnTwoThreads) {
    SdifLibraryInit(nullptr);
    bool a = true, b = true;
    std::thread first(use_types, std::ref(a));
    std::thread second(use_types, std::ref(b));
    first.join();
    second.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
}

}  // namespace
