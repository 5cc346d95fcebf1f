// The shared pieces of the tests of a job that goes to another schedd
// (RemoteJobCmd 137, ForwardRemoteJobCmd 138) on a local connection: the
// scripted peer's file sink, a sending host that keeps what the submitter is
// told and the clean-ups, and the fixture with alpha's job 7 in a scratch
// spool.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/schedd_test_util.h"
#include "schedd/multicluster/RemoteJobSend.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "tqrapi/stream/netfile_test_util.h"

namespace remote_job_test {

using nettest::receiveInto;

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The sending schedd's side: the submitter's records ("DATATYPE CODE RESULT
// TEXT"), the clean-ups of the local copy (their failed flag), and the
// cluster input files' answer (`inputFiles`, with a message when not 0).
class FakeSender : public RemoteJobSendHost {
public:
    explicit FakeSender(std::string spool) : spool_(std::move(spool)) {}
    std::string spoolDirectory() override { return spool_; }
    void submitReturn(Job*, int dataType, int code, int result, const std::string& text) override {
        returns.push_back(std::to_string(dataType) + " " + std::to_string(code) + " " + std::to_string(result) + " " +
                          text);
    }
    void cleanupJob(ScheddJob*, int failed) override { cleanups.push_back(failed); }
    void noteHandedOver(ScheddJob*) override { ++handedOver; }
    int handedOver = 0;
    // The ends of distributed copies' sends: "cluster taken" or "cluster
    // refused"; `gone` makes every job one that has left the schedd.
    void distributionEnded(ScheddJob*, const string& cluster, bool taken) override {
        ended.push_back(std::string(cluster.c_str()) + (taken ? " taken" : " refused"));
    }
    bool jobGone(ScheddJob*) override { return gone; }
    std::vector<std::string> ended;
    bool gone = false;
    int sendClusterInputFiles(ZmJob&, TqStream&, string& message) override {
        if (inputFiles != 0) message = "carol's input file /home/carol/in was declined.\n";
        return inputFiles;
    }
    int inputFiles = 0;
    std::vector<std::string> returns;
    std::vector<int> cleanups;

private:
    std::string spool_;
};

// A scratch directory (dir_) with the sender's spool "out" and the
// receiver's "in"; the hosts given to setUpSpools resolve to themselves.
class RemoteJobTest : public ScheddModelTest {
protected:
    void setUpSpools(std::initializer_list<const char*> hosts) {
        ScheddModelTest::SetUp();
        std::map<std::string, std::string> resolved;
        for (const char* h : hosts) resolved[h] = h;
        Machine::setTestResolver(resolved);
        char tmpl[] = "/tmp/tq_rj_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        mkdir((dir_ + "/out").c_str(), 0700);
        mkdir((dir_ + "/in").c_str(), 0700);
    }
    void TearDown() override {
        setRemoteJobSendHost(nullptr);
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
        ScheddModelTest::TearDown();
    }
    // Alpha's job 7 under queue key 5 (its spool files are named by the
    // key), bound for beta: one executable and its command file.
    ScheddJob* alphasJob() {
        ZmJob* j = makeJob("a1", 7, {0});
        j->jobQueueKey = 5;
        j->executables.insert(string("/home/carol/prog"));
        std::ofstream(ScheddRecovery::executablePath(dir_ + "/out", 5, 0)) << "program";
        std::ofstream(ScheddRecovery::jcfPath(dir_ + "/out", 5)) << "executable = /home/carol/prog\nqueue\n";
        auto* ci = new ClusterInfo;
        ci->clusterList.insert(string("beta"));
        j->clusterInfo(ci);
        auto* sj = new ScheddJob(j);
        sj->get_ref("test");
        j->rel_ref("test");
        return sj;
    }

    std::string dir_;
};

} // namespace remote_job_test
