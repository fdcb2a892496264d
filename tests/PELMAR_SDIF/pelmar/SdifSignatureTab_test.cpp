/*
 * Checks how a signature table is created, grown, reset and searched, and how it reports failed
 * allocations. Tests write straight into Tab and Count to tell entries in use, those below Count,
 * from the rest of the capacity.
 */
#include "PELMAR_SDIF/pelmar/SdifSignatureTab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sdif_test_support.h"

using namespace sdif;
using namespace sdiftest;
using ::testing::HasSubstr;

namespace {

struct TabDeleter {
    void operator()(SdifSignatureTab* t) const { FreeSignTab(t); }
};
using Tab = std::unique_ptr<SdifSignatureTab, TabDeleter>;

// Copies the full capacity, not just Count entries, so leftovers beyond the used part show up.
std::vector<SdifSignature> entries(const SdifSignatureTab* t) { return {t->Tab, t->Tab + t->Capacity}; }

TEST(SdifSignatureTab, CreateReserveResetContains) {
    Tab tab(NewSignTab(16));
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->Capacity, 16u);
    EXPECT_EQ(tab->Count, 0u);
    EXPECT_EQ(entries(tab.get()), std::vector<SdifSignature>(16, 0));
    // The search returns the signature itself when found and 0 when not.
    EXPECT_EQ(SignTabContains(tab.get(), 0), 0u);

    const SdifSignature pic = SdifSignatureConst('1', 'P', 'I', 'C');
    tab->Tab[0] = pic;
    EXPECT_EQ(SignTabContains(tab.get(), pic), 0u);  // not among the entries in use
    tab->Count = 1;
    EXPECT_EQ(SignTabContains(tab.get(), pic), pic);

    EXPECT_EQ(SignTabReserve(tab.get(), 4), tab.get());  // never shrinks
    EXPECT_EQ(tab->Capacity, 16u);
    EXPECT_EQ(SignTabReserve(tab.get(), 40), tab.get());  // exactly what is asked
    EXPECT_EQ(tab->Capacity, 40u);
    EXPECT_EQ(tab->Tab[0], pic);
    EXPECT_EQ(tab->Tab[39], 0u);

    // Placed beyond Count on purpose: a reset has to clear the whole capacity, not just the
    // entries in use.
    tab->Tab[2] = pic;
    EXPECT_EQ(SignTabReset(tab.get(), 50), tab.get());
    EXPECT_EQ(tab->Capacity, 50u);
    EXPECT_EQ(tab->Count, 0u);
    EXPECT_EQ(entries(tab.get()), std::vector<SdifSignature>(50, 0));
}

TEST(SdifSignatureTab, AllocationFailures) {
    struct Case {
        const char* name;
        // Which allocation fails, counted from 1: a new table first allocates itself, then its
        // entries.
        unsigned long failAt;
        bool reserve;  // else a new table
        const char* text;
    } cases[] = {
        {"table", 1, false, "'NewSignTab'"},
        {"entries", 2, false, "'NewSignTab->Tab'"},
        {"growth", 1, true, "'SignTab->Tab RE-allocation'"},
    };
    for (const Case& c : cases) {
        for (OnReport mode : {OnReport::Return, OnReport::Throw}) {
            // Built before the failure is armed, so its own allocations are not counted.
            Tab tab(NewSignTab(2));
            tab->Tab[1] = 9;
            RecordingHandlers handlers(mode);
            SdifSignatureTab* result = tab.get();
            try {
                FailAllocation failing(c.failAt);
                result = c.reserve ? SignTabReserve(tab.get(), 64) : NewSignTab(8);
            } catch (const ThrownReport&) {
            }
            // A throwing handler leaves the call before result is assigned, so null is expected
            // just when the handler returns.
            if (mode == OnReport::Return) {
                EXPECT_EQ(result, nullptr) << c.name;
            }
            ASSERT_EQ(handlers.tags(), std::vector<int>{SDIF_ERR_ALLOCATION}) << c.name;
            EXPECT_THAT(handlers.reports[0].text, HasSubstr(c.text)) << c.name;
            EXPECT_EQ(tab->Capacity, 2u);  // a failed growth changes nothing
            EXPECT_EQ(tab->Tab[1], 9u);
        }
    }
}

}  // namespace
