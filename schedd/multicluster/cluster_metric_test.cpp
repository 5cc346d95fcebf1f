// The cluster metric: the test exit of tests/cluster/exits in its settings,
// run as the schedd runs it, and what each outcome does to the job.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/ClusterMetric.h"
#include "tqrapi/job/Job.h"

namespace {

// The exits never run as root: a test run as root runs them as nobody.
std::string me() {
    if (geteuid() == 0) return "nobody";
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

class FakeHost : public ClusterMetricHost {
public:
    std::string path;
    bool outbound = true;
    std::vector<std::string> outboundHosts;
    int sendResult = 0;
    bool threadStarts = true;

    std::vector<std::string> returns;
    int ended = 0, sent = 0;
    std::vector<std::string> forwardedTo;

    std::string metricPath() override { return path; }
    std::string exitUser() override { return me(); }
    int exitTimeoutSeconds() override { return 3; }
    std::string localClusterName() override { return "alpha"; }
    void submitReturn(ScheddJob*, int dataType, int code, int rc, const std::string& text) override {
        returns.push_back(std::to_string(dataType) + "/" + std::to_string(code) + "/" + std::to_string(rc) + " " +
                          text);
    }
    void endJob(ScheddJob*) override { ++ended; }
    // The body runs at once, on the caller's thread.
    int startThread(const char*, std::function<void()> body) override {
        if (!threadStarts) return -1;
        body();
        return 4;
    }
    bool amIOutbound(const std::string&) override { return outbound; }
    int sendRemoteJob(ScheddJob*, const std::string&) override {
        ++sent;
        return sendResult;
    }
    int localOutboundSchedds(const std::string&, std::vector<std::string>& hosts) override {
        hosts = outboundHosts;
        return hosts.empty() ? 3 : 0;
    }
    void forwardJob(ScheddJob*, const std::vector<std::string>& hosts, const std::string&) override {
        forwardedTo = hosts;
    }
};

class ClusterMetricTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tq_metric_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        exit_ = dir_ + "/cluster_metric";
        std::ifstream in(TQ_METRIC_EXIT, std::ios::binary);
        ASSERT_TRUE(in.good()) << TQ_METRIC_EXIT;
        std::ofstream(exit_, std::ios::binary) << in.rdbuf();
        chmod(exit_.c_str(), 0755);
        host_.path = exit_;
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    void mode(const std::string& m) { std::ofstream(dir_ + "/metric_mode") << m << "\n"; }
    // A job of alpha asking for the metric among `clusters`, with one
    // reference for the test.
    ScheddJob* metricJob(const std::vector<std::string>& clusters) {
        auto* j = new ZmJob;
        j->get_ref("test");
        j->number = 7;
        j->id(string("a1.7"));
        auto* ci = new ClusterInfo;
        ci->metricRequest = 1;
        for (const std::string& c : clusters) ci->clusterList.insert(string(c.c_str()));
        j->clusterInfo(ci);
        auto* sj = new ScheddJob(j);
        sj->get_ref("test");
        j->rel_ref("test");
        return sj;
    }
    std::string calls() {
        std::ifstream in(dir_ + "/metric_calls");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_, exit_;
    FakeHost host_;
};

// Every outcome of one run of the exit: the answer it gives, or the text
// the submitter receives when the job is ended instead.
TEST_F(ClusterMetricTest, TheExitsOutcomes) {
    struct Case {
        const char* mode;
        bool outbound;
        const char* chosen; // the cluster the job goes to, or null: ended
        const char* text;   // a piece of the submitter's text when ended
    } cases[] = {
        {"", true, "beta", nullptr},            // the first of the list
        {"name B", true, "B", nullptr},         // one line naming B
        {"noeol B", true, "B", nullptr},        // no newline after the name
        {"twolines", true, "A", nullptr},       // the second line is not read
        {"flood B", true, "B", nullptr},        // much standard error blocks nothing
        {"name gamma", true, "gamma", nullptr}, // outside the candidates: used all the same
        {"emptyline", true, nullptr, "tqsubmit:  The cluster_metric installation exit returned NULL cluster name."},
        {"silent", true, nullptr, "tqsubmit:  The cluster_metric installation exit returned NULL cluster name."},
        {"rc1 B", true, nullptr, "7288-827 The job a1.7 requested cluster_metric decision"},
        {"rc255 B", true, nullptr, "7288-827"},
        {"signal B", true, nullptr, "7288-827"}, // killed: its output is no answer
        {"hang", true, nullptr, "7288-827"},     // killed at the time limit
        {"name A B", false, nullptr, "tqsubmit: 7261-256 An outbound schedd for cluster \"A B\" is not configured."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        host_ = FakeHost();
        host_.path = exit_;
        host_.outbound = c.outbound;
        ScheddJob* sj = metricJob({"beta", "gamma"});
        std::string message;
        ASSERT_EQ(cluster_metric::processClusterMetric(host_, sj, message), 0) << message;
        ClusterInfo* ci = sj->job->clusterInfo();
        if (c.chosen) {
            EXPECT_EQ(host_.ended, 0);
            EXPECT_EQ(host_.sent, 1);
            EXPECT_TRUE(host_.returns.empty()) << host_.returns.front();
            EXPECT_EQ(ci->metricRequest, 0);
            ASSERT_EQ(ci->clusterList.size(), 1);
            EXPECT_STREQ(ci->clusterList[0].c_str(), c.chosen);
            EXPECT_STREQ(ci->schedulingCluster.c_str(), c.chosen);
            EXPECT_STREQ(ci->submittingCluster.c_str(), "alpha");
            EXPECT_STREQ(ci->sendingCluster.c_str(), "alpha");
        } else {
            EXPECT_EQ(host_.ended, 1);
            EXPECT_EQ(host_.sent, 0);
            ASSERT_EQ(host_.returns.size(), 1u);
            EXPECT_EQ(host_.returns[0].rfind("1/-1/-1 ", 0), 0u) << host_.returns[0];
            EXPECT_NE(host_.returns[0].find(c.text), std::string::npos) << host_.returns[0];
        }
        EXPECT_EQ(sj->rel_ref("test"), 0); // the thread gave its reference back
    }
}

// The exit's arguments: path, job id, count, the clusters, each one
// argument; an empty list sends the count 0 alone.
TEST_F(ClusterMetricTest, TheExitsArguments) {
    std::ofstream(dir_ + "/metric_calls").close();
    chmod((dir_ + "/metric_calls").c_str(), 0666);
    mode("name beta");
    for (auto clusters : {std::vector<std::string>{"beta", "two words", "$(id)"}, std::vector<std::string>{}}) {
        ScheddJob* sj = metricJob(clusters);
        std::string message;
        ASSERT_EQ(cluster_metric::processClusterMetric(host_, sj, message), 0);
        sj->rel_ref("test");
    }
    EXPECT_EQ(calls(), "argc=5 [a1.7] [3] [beta] [two words] [$(id)]\nargc=2 [a1.7] [0]\n");
}

// Not forwarded from an outbound schedd; forwarded, to the first outbound
// schedd of this cluster, from one that is not; and a failed send ends the
// job with 7261-374.
TEST_F(ClusterMetricTest, TheJobGoesOnTowardsItsCluster) {
    mode("name beta");
    host_.outbound = false;
    host_.outboundHosts = {"a2", "a3"};
    ScheddJob* sj = metricJob({"beta"});
    std::string message;
    ASSERT_EQ(cluster_metric::processClusterMetric(host_, sj, message), 0);
    EXPECT_EQ(host_.sent, 0);
    EXPECT_EQ(host_.forwardedTo, (std::vector<std::string>{"a2", "a3"}));
    EXPECT_EQ(host_.ended, 0);
    sj->rel_ref("test");

    host_ = FakeHost();
    host_.path = exit_;
    host_.sendResult = 1;
    sj = metricJob({"beta"});
    ASSERT_EQ(cluster_metric::processClusterMetric(host_, sj, message), 0);
    EXPECT_EQ(host_.sent, 1);
    EXPECT_EQ(host_.ended, 1);
    ASSERT_EQ(host_.returns.size(), 1u);
    EXPECT_NE(host_.returns[0].find("tqsubmit: 7261-374 Error occured processing remote job a1.7."), std::string::npos);
    sj->rel_ref("test");
}

// The refusals before any thread: no exit configured, one that is not
// there, one that cannot be run, a thread that does not start.
TEST_F(ClusterMetricTest, RefusedBeforeTheThread) {
    struct Case {
        std::string path;
        bool threadStarts;
        const char* text;
    } cases[] = {
        {"", true,
         "tqsubmit: 7288-828 The job a1.7 requested cluster_metric decision, but the cluster is not "
         "configured for CLUSTER_METRIC."},
        {dir_ + "/missing", true, "tqsubmit: 7288-826 The Schedd cannot access the cluster_metric installation exit"},
        {dir_ + "/plain", true, "errno=13"},
        {dir_, true, "errno=13"},
        {exit_, false, "tqsubmit: 7288-827 The job a1.7 requested cluster_metric decision"},
    };
    std::ofstream(dir_ + "/plain") << "not a program\n";
    chmod((dir_ + "/plain").c_str(), 0644);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        host_ = FakeHost();
        host_.path = c.path;
        host_.threadStarts = c.threadStarts;
        ScheddJob* sj = metricJob({"beta"});
        std::string message;
        EXPECT_EQ(cluster_metric::processClusterMetric(host_, sj, message), 3);
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
        EXPECT_EQ(host_.ended, 0); // the caller ends the job
        EXPECT_EQ(sj->rel_ref("test"), 0);
    }
}

} // namespace
