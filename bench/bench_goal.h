// The goals of a benchmark: each figure is printed beside its goal with
// "met" or "MISSED", and the program's exit status is non-zero when any goal
// was missed, so that a run that says nothing else still cannot pass as a
// success.
#pragma once

#include <cstdio>

class BenchGoals {
public:
    // A figure that must be at least `goal`.
    void atLeast(const char* what, double figure, double goal, const char* unit = "") {
        report(what, figure, goal, unit, figure >= goal, ">=");
    }
    // A figure that must be at most `goal`.
    void atMost(const char* what, double figure, double goal, const char* unit = "") {
        report(what, figure, goal, unit, figure <= goal, "<=");
    }
    int missed() const { return missed_; }
    // The last line of the run, and its exit status.
    int finish() const {
        if (missed_)
            std::printf("goals: %d of %d MISSED\n", missed_, count_);
        else
            std::printf("goals: all %d met\n", count_);
        std::fflush(stdout);
        return missed_ ? 1 : 0;
    }

private:
    void report(const char* what, double figure, double goal, const char* unit, bool met, const char* rel) {
        ++count_;
        if (!met) ++missed_;
        std::printf("goal    %-44s %10.3f%s  (goal %s %.3f%s)  %s\n", what, figure, unit, rel, goal, unit,
                    met ? "met" : "MISSED");
    }
    int count_ = 0;
    int missed_ = 0;
};
