// The short power-cut runs (see PowercutRun.hpp): a plain and a reliable
// single node and the reliable chain, 20 cuts each, with nothing
// acknowledged lost, no store moved aside and every start answered; and a
// disk that lies about its syncs, which must lose.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "PowercutRun.hpp"

namespace {

using kelno_powercut::CutMode;
using kelno_powercut::PowercutOptions;
using Scenario = PowercutOptions::Scenario;

class PowerCuts : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (const auto why = kelno_powercut::PowercutMount::unavailable()) {
            GTEST_SKIP() << "no power-cut file system can be mounted here: " << *why;
        }
    }

    kelno_powercut::PowercutSummary run(Scenario scenario, bool reliable, CutMode mode) {
        PowercutOptions options;
        options.scenario = scenario;
        options.reliable = reliable;
        options.cuts = 20;
        options.mode = mode;
        return kelno_powercut::run_powercut(options, std::cout);
    }
};

TEST_F(PowerCuts, APlainNodeLosesNothingAcknowledgedNorBringsBackARemoval) {
    const auto summary = run(Scenario::single, false, CutMode::torn);
    EXPECT_TRUE(summary.held()) << kelno_powercut::summary_line(summary);
}

TEST_F(PowerCuts, AReliableNodeLosesNothingAcknowledged) {
    const auto summary = run(Scenario::single, true, CutMode::drop);
    EXPECT_TRUE(summary.held()) << kelno_powercut::summary_line(summary);
}

// Copies published twice after a cut are counted and shown, not failed: the
// publication and the note that it went out are not one atomic step (README,
// "What a power cut can cost").
TEST_F(PowerCuts, TheReliableChainDeliversEveryAcknowledgedMessage) {
    const auto summary = run(Scenario::chain, true, CutMode::torn);
    EXPECT_TRUE(summary.lostNothing()) << kelno_powercut::summary_line(summary);
}

TEST_F(PowerCuts, ADiskThatLiesAboutItsSyncsLoses) {
    const auto summary = run(Scenario::single, false, CutMode::lying);
    EXPECT_GT(summary.lost, 0) << kelno_powercut::summary_line(summary);
}

}  // namespace

