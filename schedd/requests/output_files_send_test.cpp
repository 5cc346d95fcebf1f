// The output-file copy's way over its targets and the job end's first step,
// with a scripted daemon side: the attempts per target, the move to the next
// target's queue, the give-up with the user told and the job ended once; and
// which road a job's end takes for its cluster output files.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "schedd/model/schedd_test_util.h"
#include "schedd/multicluster/OutputFilesSend.h"
#include "schedd/requests/moved_jobs.h"
#include "schedd/requests/multicluster_outbound.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"

namespace {

struct Mail {
    std::string user, host, subject, text, cluster;
};

class ScriptedHost : public OutputFilesHost {
public:
    std::string localClusterName() override { return "beta"; }
    int sendClusterOutputFiles(ZmJob&, TqStream&, string& message) override {
        if (transfer != 0) message = "7288-890 The file was declined.\n";
        return transfer;
    }
    void mail(const std::string& user, const std::string& host, const std::string& subject, const std::string& text,
              const std::string& cluster) override {
        mails.push_back({user, host, subject, text, cluster});
    }
    void cleanupJob(ScheddJob*) override { ++cleanups; }
    // Takes the request as a queue would (the test releases what it keeps).
    int queueToSchedd(TqMachine* m, OutboundTransAction* tx) override {
        queuedOn.push_back(m ? m->name().c_str() : "");
        queued.push_back(tx);
        return 1;
    }
    int remoteSchedds(const std::string&, SimpleVector<TqMachine*>& list) override {
        for (TqMachine* m : schedds) list[list.size()] = m;
        return schedds.empty() ? 3 : 0;
    }
    int copyLocalOutputFiles(ZmJob&, string& message) override {
        ++localCopies;
        if (localCopyFails) message = "7288-879 The copy failed.\n";
        return localCopyFails ? -2 : 0;
    }
    void terminateWithHistory(ScheddJob*) override { ++terminations; }

    std::vector<TqMachine*> schedds;
    int transfer = 0;
    bool localCopyFails = false;
    std::vector<Mail> mails;
    std::vector<std::string> queuedOn;
    std::vector<OutboundTransAction*> queued;
    int cleanups = 0, localCopies = 0, terminations = 0;
};

class OutputFilesSend : public ScheddModelTest {
protected:
    // A job of alpha's user carol, run here, with one output file.
    ZmJob* remoteJob(int number, const char* submitting = "alpha") {
        ZmJob* j = makeJob("h", number);
        auto* ci = new ClusterInfo;
        ci->submittingCluster = submitting;
        ci->submittingUser = "carol";
        j->clusterInfo(ci);
        j->owner = "carol";
        j->clusterOutputFrom.insert(string("/run/out"));
        j->clusterOutputTo.insert(string("/home/carol/out"));
        return j;
    }
    static TqMachine* machine(const char* name) { return dynamic_cast<TqMachine*>(Machine::get_machine(name)); }
    static void release(OutboundTransAction* tx) {
        tx->get_ref("test");
        tx->rel_ref("test");
    }
};

} // namespace

// Three targets that never answer: each gets the first attempt and five
// retries (eighteen failed attempts in all), in list order; then the user is
// told through the submitting cluster and the job ends, once.
TEST_F(OutputFilesSend, EveryTargetSpentThenTheUserIsToldAndTheJobEnds) {
    ZmJob* j = remoteJob(5);
    auto* sj = new ScheddJob(j);
    sj->get_ref("test");
    SimpleVector<TqMachine*> targets(0, 5);
    for (const char* n : {"tgt-a", "tgt-b", "tgt-c"}) targets[targets.size()] = machine(n);
    auto* tx = new CopyOutputFilesOutboundTx(sj, targets);
    tx->get_ref("test");
    ScriptedHost host;
    int failed = 1; // the first attempt
    int retries = 0, letGo = 0, answer = 0;
    while ((answer = copyOutputFilesReInit(*tx, host)) != OutboundTransAction::GIVE_UP) {
        if (answer == OutboundTransAction::RETRY) ++retries;
        if (answer == OutboundTransAction::LET_GO) ++letGo;
        ++failed; // the attempt on the same or the next target
        ASSERT_LT(failed, 30) << "the request never gave up";
    }
    EXPECT_EQ(failed, 18);
    EXPECT_EQ(retries, 15);
    EXPECT_EQ(letGo, 2);
    EXPECT_EQ(host.queuedOn, (std::vector<std::string>{"tgt-b", "tgt-c"}));
    for (const char* n : {"tgt-a", "tgt-b", "tgt-c"})
        EXPECT_EQ(logged(std::string("Failed to send transction for job h.5 to Schedd on ") + n + ", 6 times."), 1)
            << n;
    ASSERT_EQ(host.mails.size(), 1u);
    EXPECT_EQ(host.mails[0].user, "carol");
    EXPECT_EQ(host.mails[0].host, "h");
    EXPECT_EQ(host.mails[0].subject, "h.5");
    EXPECT_EQ(host.mails[0].cluster, "alpha");
    EXPECT_EQ(host.mails[0].text,
              "The transaction to copy output files for job h.5 failed to connect to a remote Schedd for cluster "
              "alpha.\n");
    EXPECT_EQ(host.cleanups, 1);
    // A finished request is not retried, nor its job ended a second time.
    EXPECT_EQ(copyOutputFilesReInit(*tx, host), OutboundTransAction::GIVE_UP);
    EXPECT_EQ(host.cleanups, 1);
    EXPECT_EQ(host.mails.size(), 1u);
    tx->rel_ref("test");
    EXPECT_EQ(sj->display_ref(), 1); // the request's job reference went back
    sj->rel_ref("test");
    j->rel_ref("test");
}

// One attempt against a scripted receiver: every way it ends.  The user
// hears of every copy that did not succeed (a declined file, a schedd that
// could not store the files), and of a success; a transport failure before
// the second acknowledgement leaves the job alone for the retry.
TEST_F(OutputFilesSend, AnAttemptTellsTheUserOfEveryOutcome) {
    struct Case {
        const char* what;
        bool firstAck; // the receiver answers the job
        int transfer;  // the output files' answer on this side
        int secondAck; // -1: none (the receiver closes)
        int status;    // of the request
        int cleanups;
        const char* mailStart; // null: no mail
        const char* mailHas;
    };
    const Case cases[] = {
        {"stored", true, 0, 1, 1, 1,
         "The output files for job h.9 have been successfully copied from cluster beta to cluster alpha Schedd a1.\n",
         ""},
        {"the receiver could not store them", true, 0, 0, 1, 1,
         "All output files for job h.9 have not been copied from cluster beta to cluster alpha Schedd a1.\n",
         "was not able to store them"},
        {"a file declined", true, -1, -1, 1, 1,
         "All output files for job h.9 have not been copied from cluster beta to cluster alpha Schedd a1.\n",
         "7288-890 The file was declined."},
        {"the transfer broke", true, -2, -1, 1, 1,
         "All output files for job h.9 have not been copied from cluster beta to cluster alpha Schedd a1.\n",
         "7288-890 The file was declined."},
        {"no first acknowledgement", false, 0, -1, 0, 0, nullptr, ""},
        {"no second acknowledgement", true, 0, -1, 0, 0, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZmJob* j = remoteJob(9);
        auto* sj = new ScheddJob(j);
        sj->get_ref("test");
        SimpleVector<TqMachine*> targets(0, 5);
        targets[0] = machine("a1");
        auto* tx = new CopyOutputFilesOutboundTx(sj, targets);
        tx->get_ref("test");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string received;
        std::thread peer([&] {
            TqStream p(new FileDesc(sv[1]));
            p.decode();
            Element* e = nullptr;
            if (Element::route_decode(p, e) && e) {
                if (auto* got = dynamic_cast<Job*>(e)) received = got->id().c_str();
                tq_release_element(e);
            }
            auto ack = [&](int v) {
                p.encode();
                return p.route(v) && p.endofrecord(TRUE);
            };
            if (c.firstAck && ack(1) && c.transfer == 0 && c.secondAck >= 0) ack(c.secondAck);
            // Then the receiver's end of the connection goes.
        });
        {
            TqStream s(new FileDesc(sv[0]));
            ScriptedHost host;
            host.transfer = c.transfer;
            copyOutputFilesAttempt(*tx, s, host);
            EXPECT_EQ(tx->getStatus(), c.status);
            EXPECT_EQ(host.cleanups, c.cleanups);
            if (c.mailStart) {
                ASSERT_EQ(host.mails.size(), 1u);
                EXPECT_EQ(host.mails[0].text.rfind(c.mailStart, 0), 0u) << host.mails[0].text;
                EXPECT_NE(host.mails[0].text.find(c.mailHas), std::string::npos) << host.mails[0].text;
                EXPECT_EQ(host.mails[0].cluster, "alpha");
                EXPECT_EQ(host.mails[0].user, "carol");
            } else {
                EXPECT_TRUE(host.mails.empty());
            }
            peer.join();
        }
        EXPECT_EQ(received, "h.9");
        tx->rel_ref("test");
        sj->rel_ref("test");
        j->rel_ref("test");
    }
}

// The job end's first step: which road a job with (or without) cluster
// output files takes.
TEST_F(OutputFilesSend, TheJobEndsRoadForItsOutputFiles) {
    struct Case {
        const char* what;
        const char* submitting; // null: no cluster record
        bool outputFiles;
        bool schedds;
        bool copyFails;
        int notification; // of the step: 3 never
        bool endsHere;    // the job end goes no further
        int queued, mails, terminations, localCopies;
        const char* mailText;
    };
    const Case cases[] = {
        {"no output files", "alpha", false, true, false, 0, false, 0, 0, 0, 0, ""},
        {"back to alpha", "alpha", true, true, false, 0, true, 1, 0, 0, 0, ""},
        {"no schedd of alpha", "alpha", true, false, false, 0, true, 0, 1, 1, 0,
         "Talvoren cannot copy output files from cluster beta to cluster alpha for job h.7 because a machine could "
         "not be found to send the CopyOutput transaction to in cluster alpha.\nOutput files for job h.7 have not "
         "been removed from cluster beta.\n"},
        {"a job of this cluster", nullptr, true, true, false, 0, false, 0, 1, 0, 1,
         "All output files specified in the cluster_output_file statements have been copied.\n"},
        {"submitted here, no mail asked", "beta", true, true, false, 3, false, 0, 0, 0, 1, ""},
        {"the local copy fails", "beta", true, true, true, 3, false, 0, 1, 0, 1, "7288-879 The copy failed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZmJob* j = c.submitting ? remoteJob(7, c.submitting) : makeJob("h", 7);
        if (!c.submitting) {
            j->owner = "carol";
            j->clusterOutputFrom.insert(string("/run/out"));
            j->clusterOutputTo.insert(string("/home/carol/out"));
        }
        if (!c.outputFiles) {
            j->clusterOutputFrom.clear();
            j->clusterOutputTo.clear();
        }
        j->stepAt(0)->stepVars().notification = c.notification;
        auto* sj = new ScheddJob(j);
        sj->get_ref("test");
        ScriptedHost host;
        if (c.schedds) host.schedds = {machine("a1"), machine("a2")};
        host.localCopyFails = c.copyFails;
        EXPECT_EQ(jobEndOutputFiles(sj, host), c.endsHere);
        EXPECT_EQ(static_cast<int>(host.queued.size()), c.queued);
        if (c.queued) {
            EXPECT_EQ(host.queuedOn[0], "a1");
        }
        EXPECT_EQ(static_cast<int>(host.mails.size()), c.mails);
        if (c.mails) {
            EXPECT_EQ(host.mails[0].text, c.mailText);
            EXPECT_EQ(host.mails[0].user, "carol");
        }
        EXPECT_EQ(host.terminations, c.terminations);
        EXPECT_EQ(host.localCopies, c.localCopies);
        for (OutboundTransAction* tx : host.queued) release(tx);
        sj->rel_ref("test");
        j->rel_ref("test");
    }
}

// A job's name goes into the mail's subject: no control character of it
// reaches the header.
TEST(MovedJobMail, TheSubjectHoldsNoLineBreak) {
    EXPECT_EQ(movedJobMailSubject("plain name"), "plain name");
    EXPECT_EQ(movedJobMailSubject("job\r\nBcc: x@y"), "job  Bcc: x@y");
    EXPECT_EQ(movedJobMailSubject(std::string("a\tb\x7f"
                                              "c")),
              "a b c");
}
