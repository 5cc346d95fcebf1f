// The job command file: what the parser refuses (with the line) and the job
// built from what it takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobCommandFile.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/record/StreamOps.h"

namespace {

// The error is only the start of the expected message, so the text after it, such as a list of
// choices, may change freely.
struct BadCase {
    const char* what;
    std::string text;
    const char* error;
};

std::string manySteps(int n) {
    std::string t = "executable = /bin/true\n";
    // A bare queue is enough because each step copies the settings of the one before it, the
    // executable included.
    for (int i = 0; i < n; ++i) t += "queue\n";
    return t;
}

TEST(JobCommandFile, EachErrorNamesItsLine) {
    const BadCase cases[] = {
        {"unknown keyword", "executable = /bin/true\ncolour = red\nqueue\n", "line 2: unknown keyword colour"},
        {"keyword with a digit", "exe2 = x\nqueue\n", "line 1: unknown keyword exe2"},
        {"twice in one step", "arguments = 1\nexecutable = /bin/a\nARGUMENTS = 2\nqueue\n",
         "line 3: arguments is given twice in one step"},
        {"not a setting", "executable = /bin/a\nrun it\nqueue\n", "line 2: not \"keyword = value\": run it"},
        {"bad choice", "executable = /bin/a\nnotification = loud\nqueue\n", "line 2: notification = loud: one of"},
        {"bad yes/no", "executable = /bin/a\nrestart = maybe\nqueue\n", "line 2: restart = maybe: yes or no"},
        {"bad number", "executable = /bin/a\nuser_priority = high\nqueue\n",
         "line 2: user_priority = high is not a number"},
        {"bad limit", "executable = /bin/a\nwall_clock_limit = 1:2:3:4\nqueue\n", "line 2: wall_clock_limit = 1:2:3:4"},
        {"unknown limit kind", "executable = /bin/a\nbogus_limit = 5\nqueue\n", "line 2: unknown keyword bogus_limit"},
        {"bad nodes", "executable = /bin/a\nnode = 3,2\nqueue\n", "line 2: node = 3,2: min[,max] nodes"},
        {"settings after the last queue", "executable = /bin/a\nqueue\narguments = 1\n",
         "line 3: settings after the last queue"},
        {"no queue", "executable = /bin/a\n", "line 1: no queue"},
        {"empty file", "", "line 0: no queue"},
        {"line too long", "executable = /bin/" + std::string(4090, 'a') + "\nqueue\n",
         "line 1: longer than 4095 bytes"},
        {"control character", "executable = /bin/a\x01\nqueue\n", "line 1: not printable text"},
        {"1,025 steps", manySteps(1025), "line 1026: more than 1024 steps"},
        {"a step without executable", "arguments = 1\nqueue\n", "line 2: the step has no executable"},
        {"unclosed quote in the arguments", "executable = /bin/a\narguments = \"one two\nqueue\n",
         "line 2: arguments: a double quote is not closed"},
        {"escaped closing quote in the arguments", "executable = /bin/a\narguments = \"one\\\"\nqueue\n",
         "line 2: arguments: a double quote is not closed"},
        {"unclosed quote in the environment", "executable = /bin/a\nenvironment = A=\"x;y\nqueue\n",
         "line 2: environment: a double quote is not closed"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh parse result for each case keeps one refused file from affecting the next.
        TqJcf jcf;
        std::string err;
        int rc = tqparseM(c.text, &jcf, &err);
        // A file the parser takes must still fail in the second stage, so rc is overwritten there
        // and checked once for both.
        if (rc == 0) {
            // Some errors only show when the job is built.
            Job* j = Job::allocate();
            j->get_ref("test");
            TqJcfContext ctx;
            rc = tqparseV(jcf, ctx, j, &err);
            // The test's reference is dropped whether or not the build succeeded; a refused build
            // does not release the job itself.
            j->rel_ref("test");
        }
        EXPECT_NE(rc, 0);
        // rfind with position 0 can match only at the very start, which makes this a test for a
        // prefix.
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    }
}

struct SplitCase {
    const char* what;
    const char* text;
    std::vector<std::string> want;
};

TEST(JobCommandFile, ArgumentsAreWordsThatDoubleQuotesGroup) {
    // Inside double quotes a backslash escapes only a quote or another backslash; before any other
    // character, and outside quotes, it stays in the word. Quotes join with the text they touch,
    // so pre"fix suf"fix is one word, and "" alone gives an empty one.
    const SplitCase cases[] = {
        {"blanks and tabs separate", " one\ttwo   three ", {"one", "two", "three"}},
        {"nothing at all", " \t ", {}},
        {"a quoted part is one word", "\"two words\" x", {"two words", "x"}},
        {"quotes keep tabs and single quotes", "\"a\tb 'c'\"", {"a\tb 'c'"}},
        {"single quotes group nothing", "'x y'", {"'x", "y'"}},
        {"a quoted part joins its neighbours", "pre\"fix suf\"fix", {"prefix suffix"}},
        {"an empty quoted word", "a \"\" b", {"a", "", "b"}},
        {"escaped quote and backslash inside quotes", "\"say \\\"hi\\\" \\\\ \"", {"say \"hi\" \\ "}},
        {"other backslashes stay", "\"a\\nb\" c\\d", {"a\\nb", "c\\d"}},
        {"nothing is expanded", "$HOME $(user) ~ * ;", {"$HOME", "$(user)", "~", "*", ";"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The old entry must be gone afterwards: a successful split replaces the list and does not
        // append to it.
        std::vector<std::string> words{"stale"};
        std::string why;
        ASSERT_TRUE(tqJcfSplitArguments(c.text, &words, &why)) << why;
        EXPECT_EQ(words, c.want);
    }
}

TEST(JobCommandFile, EnvironmentEntriesMayQuoteSemicolonsAndBlanks) {
    // Blanks around an entry are dropped unless quoted, while those after the equals sign stay: "
    // B= x y " gives "B= x y". An entry needs a name before its equals sign; one without is
    // skipped and is not an error.
    const SplitCase cases[] = {
        {"entries separated by semicolons", "A=1; B=2 ;C=3", {"A=1", "B=2", "C=3"}},
        {"a quoted semicolon stays in the value", "A=\"x;y\";B=2", {"A=x;y", "B=2"}},
        {"quoted blanks at the ends stay", "A=\" padded \" ; B= x y ", {"A= padded ", "B= x y"}},
        {"a quote inside a value", "PATH=/bin:\"/opt/my dir\"/bin", {"PATH=/bin:/opt/my dir/bin"}},
        {"escapes inside quotes", "A=\"say \\\"hi\\\"\"", {"A=say \"hi\""}},
        {"empty value", "D=; E=\"\"", {"D=", "E="}},
        {"entries without a name or an equals sign are left out", ";;=bad; noequals ; =\"x\"", {}},
        {"a blank name is no name", "  =1", {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> entries{"stale"};
        std::string why;
        ASSERT_TRUE(tqJcfSplitEnvironment(c.text, &entries, &why)) << why;
        EXPECT_EQ(entries, c.want);
    }
    // On failure the list must stay as it was. The open quote swallows the semicolon too, so not
    // even A is delivered.
    std::vector<std::string> untouched{"kept"};
    std::string why;
    EXPECT_FALSE(tqJcfSplitEnvironment("A=\"open; B=2", &untouched, &why));
    EXPECT_EQ(why, "a double quote is not closed");
    EXPECT_EQ(untouched, std::vector<std::string>{"kept"});
}

TEST(JobCommandFile, StepsCopyTheirPredecessorAndFillTheJob) {
    // The backslash joins the two argument lines into one setting. The second step sets only its
    // arguments and its hold; everything else it has comes from the first.
    const std::string text =
        "# a comment\n"
        "job_name   = demo\n"
        "executable = ./work.sh\n"
        "arguments  = 5 \\\n"
        "             6\n"
        "output     = demo.$(jobid).$(stepid).out\n"
        "\n"
        "notification = NEVER\n"
        "requirements = n2  n3\n"
        "queue\n"
        "arguments  = 10\n"
        "hold = user\n"
        "queue\n";
    TqJcf jcf;
    std::string err;
    ASSERT_EQ(tqparseM(text, &jcf, &err), 0) << err;
    // One step for each queue line.
    ASSERT_EQ(jcf.steps.size(), 2u);
    // A first line that is only a comment does not make the file a script; compare the script test
    // below, which starts with #!.
    EXPECT_FALSE(jcf.script);
    // The parsed file knows nothing of where it was submitted. The context supplies that: the host
    // and number make the job id n1.7, a step adds its index as in n1.7.0, and the submit
    // directory completes relative paths.
    TqJcfContext ctx;
    ctx.jcfPath = "/home/u/demo.jcf";
    ctx.submitDir = "/home/u";
    ctx.scheddHost = "n1";
    ctx.jobNumber = 7;
    ctx.user = "u";
    ctx.uid = 1000;
    Job* j = Job::allocate();
    j->get_ref("test");
    ASSERT_EQ(tqparseV(jcf, ctx, j, &err), 0) << err;
    EXPECT_STREQ(j->id().c_str(), "n1.7");
    EXPECT_EQ(j->number, 7);
    EXPECT_EQ(j->jobQueueKey, 7);
    EXPECT_STREQ(j->name.c_str(), "demo");
    EXPECT_STREQ(j->owner.c_str(), "u");
    // One entry for each step, even though the file names the executable once.
    ASSERT_EQ(j->executables.size(), 2);
    // The leading ./ is dropped when the path is made absolute.
    EXPECT_STREQ(j->executables[0].c_str(), "/home/u/work.sh");
    Step* s0 = j->stepAt(0);
    Step* s1 = j->stepAt(1);
    ASSERT_TRUE(s0 && s1);
    EXPECT_STREQ(s0->id().c_str(), "n1.7.0");
    EXPECT_STREQ(s1->id().c_str(), "n1.7.1");
    // $(jobid) becomes the job number 7 and $(stepid) the index of the step. The pattern is what
    // gets copied to the next step, not the finished name, or both steps would write to
    // demo.7.0.out.
    EXPECT_STREQ(s0->stepVars().output.c_str(), "/home/u/demo.7.0.out");
    EXPECT_STREQ(s1->stepVars().output.c_str(), "/home/u/demo.7.1.out"); // copied, substituted anew
    EXPECT_EQ(s0->stepVars().notification, 3);
    EXPECT_EQ(s1->stepVars().notification, 3);
    // The file sets no input, so this is the default.
    EXPECT_STREQ(s0->stepVars().input.c_str(), "/dev/null");
    EXPECT_FALSE(s0->isHeld());
    // The hold stands after the first queue and therefore touches only the second step.
    EXPECT_TRUE(s1->flags & Step::FLAG_USER_HOLD);
    EXPECT_EQ(s1->holdType, 1);
    // The two blanks between the names are kept: the value is stored as written, not split into
    // words.
    EXPECT_STREQ(s0->stepVars().requirements.c_str(), "n2  n3");
    EXPECT_STREQ(s1->stepVars().requirements.c_str(), "n2  n3"); // copied
    // The requirements reach the central manager with the new job and in
    // the schedd's job list, and are stored in the job queue.
    for (unsigned route : {0x23000007u, TQ_ROUTE_CM_JOB_LIST, TQ_ROUTE_JOB_QUEUE}) {
        // Each route gets its own buffer, freed at the end of the round.
        datum d{nullptr, 0};
        {
            TqStream w(&d, XDR_ENCODE);
            w.setRouteFlag(route);
            Element* e = s0;
            ASSERT_TRUE(tq_route_item(w, e)) << std::hex << route;
            ASSERT_EQ(w.xdrbuf_flush(), 1);
        }
        TqStream r(&d, XDR_DECODE);
        // The reader is given the same route word as the writer, so that both handle the record
        // under the same route.
        r.setRouteFlag(route);
        Element* got = nullptr;
        ASSERT_TRUE(Element::route_decode(r, got)) << std::hex << route;
        auto* st = dynamic_cast<Step*>(got);
        ASSERT_NE(st, nullptr);
        EXPECT_STREQ(st->stepVars().requirements.c_str(), "n2  n3") << std::hex << route;
        // The decoded step was never given a reference, so it is released directly.
        tq_release_element(got);
        std::free(d.dptr);
    }
    j->rel_ref("test");
}

TEST(JobCommandFile, ScriptFormTakesOnlyItsSettingLinesAndIsItsOwnExecutable) {
    const std::string text =
        "#!/bin/sh\n"
        "#TQ job_name = s\n"
        "#TQ queue\n"
        "colour = red is script text here\n"
        "echo done\n";
    // Only the lines that begin with #TQ are settings. The colour line would be refused as an
    // unknown keyword in a plain command file, as the first error case shows; here it has to pass
    // unread.
    TqJcf jcf;
    std::string err;
    ASSERT_EQ(tqparseM(text, &jcf, &err), 0) << err;
    EXPECT_TRUE(jcf.script);
    TqJcfContext ctx;
    // No executable is set, so the path of the file itself takes its place, where a plain file
    // would be refused.
    ctx.jcfPath = "/home/u/s.sh";
    ctx.submitDir = "/home/u";
    Job* j = Job::allocate();
    j->get_ref("test");
    ASSERT_EQ(tqparseV(jcf, ctx, j, &err), 0) << err;
    ASSERT_EQ(j->executables.size(), 1);
    EXPECT_STREQ(j->executables[0].c_str(), "/home/u/s.sh");
    j->rel_ref("test");
}

TEST(JobCommandFile, ClusterListNeedsAMultiClusterSubmission) {
    TqJcf jcf;
    std::string err;
    // The parser accepts the keyword, because only the context given to the build tells whether
    // the submission is multi-cluster.
    ASSERT_EQ(tqparseM("executable = /bin/a\ncluster_list = any\nqueue\n", &jcf, &err), 0);
    Job* j = Job::allocate();
    j->get_ref("test");
    TqJcfContext ctx;
    EXPECT_NE(tqparseV(jcf, ctx, j, &err), 0);
    EXPECT_EQ(err, "line 2: cluster_list needs multi-cluster submission");
    ctx.remote = 1;
    // A second job is used so that nothing the refused build may have left in the first can count.
    Job* k = Job::allocate();
    k->get_ref("test");
    ASSERT_EQ(tqparseV(jcf, ctx, k, &err), 0) << err;
    ASSERT_NE(k->clusterInfo(), nullptr);
    EXPECT_EQ(k->clusterInfo()->metricRequest, 1);
    k->rel_ref("test");
    j->rel_ref("test");
}

} // namespace

// Cluster files belong to the job: each pair once, both paths absolute, an
// input file from the local path to the remote one and an output file back;
// a step's checkpoint setting is kept as its kind.
TEST(JobCommandFile, ClusterFilesAndTheCheckpointKind) {
    // The first path of a pair is the local one and the second the remote one, for input and
    // output alike; only the direction of the copy differs. The steps set their checkpoint anew,
    // while the files named before the first queue are copied along.
    const char* text =
        "executable = /bin/true\n"
        "cluster_input_file = in/a /r/a\n"
        "cluster_output_file = /l/out r/out\n"
        "checkpoint = interval\n"
        "queue\n"
        "checkpoint = no\n"
        "queue\n"
        "cluster_input_file = /l/b /r/b\n"
        "checkpoint = yes\n"
        "queue\n";
    TqJcf jcf;
    std::string err;
    ASSERT_EQ(tqparseM(text, &jcf, &err), 0) << err;
    TqJcfContext ctx;
    ctx.jcfPath = "/home/u/cf.jcf";
    ctx.submitDir = "/home/u";
    ctx.scheddHost = "n1";
    ctx.jobNumber = 8;
    ctx.user = "u";
    Job* j = Job::allocate();
    j->get_ref("test");
    ASSERT_EQ(tqparseV(jcf, ctx, j, &err), 0) << err;
    // Two, not four: in/a reaches all three steps by copying but is listed once, and /l/b comes
    // from the third.
    ASSERT_EQ(j->clusterInputCount(), 2);
    EXPECT_STREQ(j->clusterInputFrom[0].c_str(), "/home/u/in/a");
    EXPECT_STREQ(j->clusterInputTo[0].c_str(), "/r/a");
    EXPECT_STREQ(j->clusterInputFrom[1].c_str(), "/l/b");
    EXPECT_STREQ(j->clusterInputTo[1].c_str(), "/r/b");
    ASSERT_EQ(j->clusterOutputCount(), 1);
    // The remote path r/out is relative and is completed with the submit directory too, giving
    // /home/u/r/out.
    EXPECT_STREQ(j->clusterOutputFrom[0].c_str(), "/home/u/r/out");
    EXPECT_STREQ(j->clusterOutputTo[0].c_str(), "/l/out");
    // The kinds are kept as numbers: interval is 5, no is 2 and yes is 3.
    EXPECT_EQ(j->stepAt(0)->stepVars().checkpoint, 5);
    EXPECT_EQ(j->stepAt(1)->stepVars().checkpoint, 2);
    EXPECT_EQ(j->stepAt(2)->stepVars().checkpoint, 3);
    j->rel_ref("test");
}
