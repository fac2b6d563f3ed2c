// The closing tables' figures: which runs of a benchmark count. The library
// calls a benchmark function for trial runs with few iterations before the
// run it reports; a figure must be the median of the reported runs only,
// over the rounds.

#include "bench-figures.h"

#include <gtest/gtest.h>

namespace {

double figure(const std::string & k) {
    return bench::figures().at(k);
}

TEST(BenchFigures, OnlyEachRoundsRunsOfTheMostIterationsCount) {
    const std::string k = "trials";
    // round 1: trials of 1 and 10 iterations (slow: cold, threads waking),
    // then the reported run and two repetitions of it
    bench::record(k, 5.0, 1);
    bench::record(k, 40.0, 10);
    bench::record(k, 100.0, 700);
    bench::record(k, 104.0, 700);
    bench::record(k, 96.0, 700);
    EXPECT_DOUBLE_EQ(figure(k), 100.0);
    bench::end_round();
    // round 2 learns a smaller count; its trials do not join either
    bench::record(k, 3.0, 1);
    bench::record(k, 110.0, 650);
    bench::record(k, 112.0, 650);
    bench::record(k, 108.0, 650);
    bench::end_round();
    // 96 100 104 108 110 112
    EXPECT_DOUBLE_EQ(figure(k), 106.0);
}

TEST(BenchFigures, ATrialThatFillsTheTimeIsTheReportedRun) {
    // the library reports a trial that reached the minimum time: the last
    // run of a round is then the only one with its count
    const std::string k = "one run";
    bench::record(k, 7.0, 1);
    bench::record(k, 70.0, 90);
    bench::end_round();
    EXPECT_DOUBLE_EQ(figure(k), 70.0);
}

TEST(BenchFigures, FiguresReadFromElsewhereCountOncePerRound) {
    const std::string k = "elsewhere";
    for (double v : {30.0, 10.0, 20.0}) {
        bench::record(k, v, 0);
        bench::end_round();
    }
    EXPECT_DOUBLE_EQ(figure(k), 20.0);
}

} // namespace
