// Jobs and steps for the schedd model tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/model/ScheddTrees.h"
#include "tqrapi/log/dprintf.h"

// Installs the schedd's makers and a name resolver that never asks the
// network; collects the log lines.
class ScheddModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_schedd_allocators();
        Machine::setTestResolver({});
        Machine::_allocFcn = &ScheddMachine::allocate;
        dprintf_set_sink([this](uint64_t, const char* text) {
            std::lock_guard<std::mutex> g(logLock_);
            log_.emplace_back(text);
        });
    }
    void TearDown() override {
        dprintf_set_sink({});
        // Machines keep a reference per queued step; give them back before the
        // machines go (their destructor only drops the links).
        Machine::machineNamePath([](Machine* m) {
            if (auto* sm = dynamic_cast<ScheddMachine*>(m)) {
                draining() = sm;
                sm->scanQueuedSteps([](ScheddStep* ss) { draining()->dequeueStep(ss); });
            }
        });
        Machine::clearIndex();
        Machine::_allocFcn = nullptr;
        Machine::clearTestResolver();
        remove_schedd_allocators();
    }

    int logged(const std::string& needle) {
        std::lock_guard<std::mutex> g(logLock_);
        int n = 0;
        for (auto& l : log_) n += l.find(needle) != std::string::npos;
        return n;
    }
    void clearLog() {
        std::lock_guard<std::mutex> g(logLock_);
        log_.clear();
    }

    // A job "host.number" with steps of the given numbers; the test holds one
    // reference on it.
    static ZmJob* makeJob(const char* host, int number, std::vector<int> steps = {0}) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->submitHost = host;
        j->number = number;
        j->id(string((std::string(host) + "." + std::to_string(number)).c_str()));
        for (int n : steps) {
            auto* s = new ZmStep;
            s->number = n;
            j->addStep(s);
        }
        return j;
    }
    static ZmStep* stepOf(Job* j, int index) { return static_cast<ZmStep*>(j->stepAt(index)); }

private:
    static ScheddMachine*& draining() {
        static ScheddMachine* m = nullptr;
        return m;
    }
    std::mutex logLock_;
    std::vector<std::string> log_;
};
