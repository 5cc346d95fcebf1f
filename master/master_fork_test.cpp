// What the master does in a process of its own: the recycle's exec and the
// stops that end the process.  Each case runs the master in a forked child;
// the parent starts no threads, so the child inherits no held lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "master/Master.h"
#include "master/master_test_util.h"

using MasterProcessTest = MasterFixture;

// Recycle executes the MASTER program with the base name and "-r".  The
// MASTER here is a shell that reports its argument zero and its flags.
TEST_F(MasterProcessTest, RecycleExecutesTheMasterWithR) {
    std::string out = dir + "/recycled";
    std::string cmds = dir + "/commands";
    std::ofstream(cmds) << "printf '%s %s\\n' \"$0\" \"$-\"\n";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int in = open(cmds.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(o, 1);
        Master m(1);
        MasterParams p = baseParams();
        p.masterPath = "/bin/bash";
        m.setParams(p);
        m.setProgramPath("/opt/x/Talvo_master");
        m.restart_master();
        _exit(9); // not reached when the exec works
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    std::string got = readFile(out);
    ASSERT_EQ(got.rfind("Talvo_master ", 0), 0u) << got;
    EXPECT_NE(got.find('r', 13), std::string::npos) << "bash did not get -r: " << got;
}

// A recycle whose exec fails turns into a stop with exit code 1: whoever
// asked for it can tell that the master is gone.
TEST_F(MasterProcessTest, FailedRecycleStopsWithOne) {
    EXPECT_EQ(masterChildExit([&] {
                  auto* m = new Master(1); // as in the program: never deleted
                  MasterParams p = baseParams();
                  p.masterPath = dir + "/not-there";
                  m->setParams(p);
                  m->restart_master();
              }),
              1);
}

// A daemon to run whose program is missing stops the master with exit
// code 1; the daemons it did start are stopped with it.
TEST_F(MasterProcessTest, UnusableDaemonStopsTheMasterWithOne) {
    const std::string pidFile = dir + "/kbdd.pid";
    EXPECT_EQ(masterChildExit([&] {
                  auto* m = new Master(1);
                  MasterParams p = baseParams();
                  p.kbddRunsHere = true;
                  p.daemons[TQ_DAEMON_KBDD] = {stub("kbdd", "echo $$ >'" + pidFile + "'\nexec sleep 30"),
                                               dir + "/KbdLog", ""};
                  p.scheddRunsHere = true;
                  p.daemons[TQ_DAEMON_SCHEDD] = {dir + "/no-such-schedd", dir + "/SchedLog", ""};
                  m->setParams(p);
                  m->moveDaemons();
              }),
              1);
    // The keyboard daemon it started went with it.
    std::ifstream in(pidFile);
    int kbdd = 0;
    if (in >> kbdd && kbdd > 0) {
        EXPECT_TRUE(eventually([&] { return kill(kbdd, 0) != 0; }, 5000)) << "the keyboard daemon outlived its master";
    }
}
