// Job keys: numbers that the resource manager hands out in ranges, one per
// step of a registered external scheduler.
#pragma once

#include <mutex>
#include <vector>

#include "tqrapi/containers/UiList.h"

class Step;

class JobKeys {
public:
    // A schedd's range: the resource manager hands out its starts 0x10000
    // apart, so a wider range would reach into the next schedd's.
    static constexpr int RANGE = 0x10000;
    static constexpr int NOT_READY = -4;

    JobKeys() = default;
    ~JobKeys();
    JobKeys(const JobKeys&) = delete;
    JobKeys& operator=(const JobKeys&) = delete;

    // The resource manager's answer: the first key of this schedd's range.
    void setJobKeyBase(int base);
    int jobKeyBase() const { return base_; }
    // A free key of the range for the step (stored in it), or -4 before the
    // base is known, -1 when the range is full.
    int createJobKey(Step* step);
    // Marks a key in use again (read back from the queue); a key already in
    // use goes to the duplicate list.  0, or -1 outside the range.
    int recordJobKey(Step* step, int key);
    // Gives a key back.
    void returnJobKey(int key);
    bool inUse(int key);
    int duplicateCount();

private:
    std::mutex lock_;
    int base_ = -1;
    int next_ = 0;
    std::vector<bool> used_;
    UiList<Step> duplicates_;
};
