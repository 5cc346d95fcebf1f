// The proxy's second stage driven over its two pipes, as an ordinary user
// (nobody when the tests run as root), and its command line; the first
// stage's refusals as root.  The whole two-stage road runs in the cluster
// test cluster.userproxy.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "programs/tquserproxy/UserProxy.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/PipedNetFile.h"

namespace {

// When root runs the tests, the child takes on this id and owner() gives it the test's files, so
// the child meets them as their owner. For an ordinary user nothing is switched: child and files
// belong to that user already.
constexpr uid_t kNobody = 65534;

// One started child and the test's ends of its three pipes, filled in by start(). A test talks
// through the streams, then calls wait() for the exit code and reads standard error after that. If
// an ASSERT leaves the test early, the destructor still kills and reaps the child.
struct Proxy {
    // Positive only while there is a child to reap. wait() sets it back to -1, so the destructor
    // does not signal a number that the system may have given to another process by then.
    pid_t pid = -1;
    TqStream* to = nullptr;   // its standard input
    TqStream* from = nullptr; // its standard output
    int err = -1;             // its standard error
    ~Proxy() {
        delete to;
        delete from;
        if (err >= 0) close(err);
        // The guard matters: kill() with -1 would signal every process the caller may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit code (128 + signal for a signal).
    int wait() {
        // Must come before waitpid: a child still reading its input ends only when it sees the end
        // of it.
        delete to; // the end of its input
        // The destructor deletes this pointer too; null makes that a no-op.
        to = nullptr;
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        // Only the low eight bits of an exit status arrive, so a child that exits with -1 shows as
        // 255. A child killed by SIGKILL gives 128 + 9 = 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Reads to end of file, which comes when the child's end is closed. After wait() that is the
    // complete text; on a child still running it blocks until the child ends or closes the stream.
    // The text is consumed, so a second call returns nothing.
    std::string stderrText() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(err, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // Reads the integer that opens a reply. By default it first skips what is left of the previous
    // record; the child's very first reply has no record before it and is read with false. A
    // failed read gives -99, which no test expects as a flag.
    int readInt(bool skipFirst = true) {
        from->decode();
        if (skipFirst) from->skiprecord();
        int v = -99;
        if (!from->route(v)) return -99;
        return v;
    }
    // Does not skip a record: the message follows the flag in the same reply, so this is called
    // directly after readInt(). The marker for a failed read then shows up in the test's failure
    // output.
    std::string readString() {
        string s;
        if (!from->route(s)) return "<unread>";
        return s.c_str();
    }
    // Writes each inner vector as one list, all in a single record. {{a, b}} is the one list of a
    // delete, send or receive; {{s1, s2}, {d1, d2}} gives a local copy its sources and then its
    // destinations, paired by position.
    void sendLists(std::vector<std::vector<std::string>> lists) {
        to->encode();
        for (auto& l : lists) {
            Vector<string> v(0, 5);
            for (auto& n : l) v.insert(string(n.c_str()));
            ASSERT_TRUE(tq_route_item(*to, v));
        }
        // Ends the record and pushes it out; names left in the buffer would keep the child waiting
        // while the test waits for its answer.
        ASSERT_TRUE(to->endofrecord(TRUE));
    }
};

bool asRoot() { return geteuid() == 0; }

// The program as the tests run it. An ordinary user may not reach a build
// tree under a private directory, so it runs a copy in a directory of its
// own that everyone may read (the program needs no library of ours), removed
// when the tests end.
struct ProgramCopy {
    std::string dir, path;
    ProgramCopy() {
        char tmpl[] = "/tmp/tq_userproxy_test.XXXXXX";
        // Without a directory of its own the program runs from the build tree; dir stays empty, so
        // the destructor removes nothing.
        if (!mkdtemp(tmpl)) {
            path = TQ_USERPROXY_BIN;
            return;
        }
        dir = tmpl;
        path = dir + "/tquserproxy";
        std::error_code ec;
        std::filesystem::copy_file(TQ_USERPROXY_BIN, path, ec);
        // mkdtemp makes the directory with mode 0700, which would keep the unprivileged child from
        // reaching the copy. If the copy or either chmod fails, the built program is used instead,
        // while dir stays set so that the directory is still removed.
        if (ec || chmod(dir.c_str(), 0755) != 0 || chmod(path.c_str(), 0755) != 0) path = TQ_USERPROXY_BIN;
    }
    ~ProgramCopy() {
        std::error_code ec;
        // The error_code form reports a failed removal through ec instead of throwing out of a
        // destructor.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

const char* programPath() {
    // Built on the first call and shared by all tests until the test process exits, so the
    // returned pointer stays valid throughout.
    static ProgramCopy copy;
    return copy.path.c_str();
}

// Starts the program with the arguments; as nobody when `drop` and root.
void start(Proxy& p, std::vector<std::string> args, bool drop = true, std::vector<std::string> env = {}) {
    int in[2], out[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    std::vector<char*> argv;
    // Evaluated before the fork, so the shared copy is made in the parent. Made in the child, it
    // would be a new directory each time that nobody removes.
    argv.push_back(const_cast<char*>(programPath()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must not keep the original pipe ends. With its own copy of in[1] open it would
        // never see the end of its input, and it would also hold open the pipes of any other
        // running Proxy.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        if (drop && getuid() == 0) {
            // The groups and the group id go first, as they can no longer be changed once the user
            // id is given up. Setting the real, effective and saved ids together leaves no way
            // back to root.
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0)
                _exit(120);
        }
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the destructors of the test process; a plain exit here would run the one of
        // ProgramCopy and delete the program the other tests still need. The codes 120 and 121
        // tell a failed change of user and a failed execve from the proxy's own results.
        _exit(121);
    }
    // The parent gives up the child's ends. If it kept out[1] or err[1], its own reads would never
    // reach end of file after the child is gone.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    p.pid = pid;
    p.to = new TqStream(new FileDesc(in[1], true), true);
    p.from = new TqStream(new FileDesc(out[0], true), true);
    // A limit on both directions, so that a child that never answers fails the test instead of
    // hanging it.
    p.to->set_timeout(20);
    p.from->set_timeout(20);
    p.to->encode();
    p.from->decode();
    p.err = err[0];
}

// Gives each test a fresh directory that belongs to the child's user, so the child can create,
// rename and delete in it. The tests also check its complete list of entries, so anything a test
// puts there itself counts too.
class ProxyDir : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/tq_userproxy_test.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
        // mkdtemp leaves the directory private to the caller, which under root would shut the
        // child out.
        owner(dir_, 0755);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Gives the path to the proxy's user.
    void owner(const std::string& path, mode_t mode) {
        // Only root may give a file away; for an ordinary user the owner is right as it stands.
        if (asRoot()) {
            ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::string file(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string p = dir_ + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before its owner and mode are set. The explicit mode also makes the result independent
        // of the umask.
        std::ofstream(p) << text;
        owner(p, mode);
        return p;
    }
    // A missing or unreadable file yields an empty string, so comparing with a non-empty text also
    // proves that the file is there.
    static std::string content(const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    // The directory's entries.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        std::string cmd = "ls -A '" + dir_ + "'";
        FILE* f = popen(cmd.c_str(), "r");
        char line[1024];
        while (f && fgets(line, sizeof line, f)) {
            std::string l = line;
            if (!l.empty() && l.back() == '\n') l.pop_back();
            out.push_back(l);
        }
        if (f) pclose(f);
        return out;
    }
    // Starts the second stage with `op` and reads its ready flag.
    void second(Proxy& p, const std::string& op) {
        // The ready flag is the child's first output, hence readInt(false). On return the child
        // waits for its lists.
        start(p, {"-f", op});
        ASSERT_EQ(p.readInt(false), 1) << p.stderrText();
    }
    std::string dir_;
};

// ---- the command line -------------------------------------------------------------

TEST(UserProxyCommandLine, UsageErrorsEndWithTwo) {
    // Each row is a command line the program must refuse on its arguments alone: none at all, both
    // stages, two operations, or an unknown word. Nothing is sent to the child.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-i", "-f"}, {"-f", "-i"}, {"-r", "-w"}, {"-w", "-d"}, {"-d", "-p"}, {"-rx"}, {"-x"}, {"-f", "-d", "-w"},
    };
    for (const auto& c : cases) {
        Proxy p;
        start(p, c);
        EXPECT_EQ(p.wait(), 2) << ::testing::PrintToString(c);
        std::string e = p.stderrText();
        EXPECT_NE(e.find("This binary should only ever be invoked by the Talvo_schedd daemon."), std::string::npos);
    }
}

TEST(UserProxyCommandLine, VersionLineEndsWithZero) {
    Proxy p;
    start(p, {"-v"});
    p.from->decode();
    EXPECT_EQ(p.wait(), 0);
}

TEST(UserProxyFields, ReparseStringTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* op;
    };
    // FIELD_MAX is 1023, so 1024 and 1023 bytes test both sides of the limit. The strings are
    // named variables because the table keeps only pointers into them.
    const std::string longField(1024, 'a');
    const std::string tooLong = "-p /d 1 h 1 " + longField + " 140";
    const std::string justFits = "-p /d 1 h 1 " + std::string(1023, 'a') + " 140";
    // In the row with a blank in the directory, the words after "-p" are /home/my, dir, 12 and so
    // on, so "dir" stands where the job number must be. The form with separate words, tested
    // below, accepts such a directory.
    const Case cases[] = {
        {"-p /home/u 12 sh1 2 /bin/x 140", true, ""},
        {"-p /home/u 12 sh1 2 /bin/x 100 -w", true, "-w"},
        {"-p /home/u 12 sh1 2 /bin/x 140 -rw", true, "-rw"},
        {"-p /home/my dir 12 sh1 2 /bin/x 140", false, ""}, // a blank in the directory
        {"-p /home/u 12 sh1 2 /bin/x", false, ""},
        {"-p /home/u x12 sh1 2 /bin/x 140", false, ""},
        {"-p /home/u 12 sh1 2 /bin/x 140 -w extra", false, ""},
        {"-p  /home/u 12 sh1 2 /bin/x 140", false, ""}, // two blanks: an empty field
        {"-q /home/u 12 sh1 2 /bin/x 140", false, ""},
        {tooLong.c_str(), false, ""},
        {justFits.c_str(), true, ""},
    };
    for (const Case& c : cases) {
        TqReparseFields f;
        string why;
        EXPECT_EQ(tq_userproxy_parse_fields(c.text, &f, &why), c.ok) << c.text << ": " << why.c_str();
        if (c.ok) {
            EXPECT_STREQ(f.operation.c_str(), c.op);
        }
    }
    // The three numbers differ from one another, so fields stored in the wrong place would show.
    // The null reason pointer checks that a caller may do without the text.
    TqReparseFields f;
    ASSERT_TRUE(tq_userproxy_parse_fields("-p /s 42 host.x 3 exe 100 -w", &f, nullptr));
    EXPECT_STREQ(f.submitCwd.c_str(), "/s");
    EXPECT_EQ(f.jobid, 42);
    EXPECT_STREQ(f.scheddHost.c_str(), "host.x");
    EXPECT_EQ(f.steps, 3);
    EXPECT_STREQ(f.executable.c_str(), "exe");
    EXPECT_EQ(f.code, 100);
}

// The fields as arguments of their own: a blank or a shell character stays
// inside its field.
TEST(UserProxyFields, TheFieldsAsSeparateArguments) {
    using W = std::vector<std::string>;
    // Each refused row spoils one thing in a good request: an empty field, a number with a letter,
    // a missing code, an operation other than -w or -rw, a newline, a number beyond int
    // (99999999999 against 2147483647), or a field one byte too long.
    struct Case {
        W words;
        bool ok;
        const char* cwd;
        const char* op;
    } cases[] = {
        {{"-p", "/home/my dir", "42", "hostA", "2", "a.out", "140", "-w"}, true, "/home/my dir", "-w"},
        {{"-p", "/h;rm -rf x", "42", "hostA", "2", "$(x)", "100"}, true, "/h;rm -rf x", ""},
        {{"-p", "/h", "42", "hostA", "2", "a.out", "140", "-rw"}, true, "/h", "-rw"},
        {{"-p", "", "42", "hostA", "2", "a.out", "140"}, false, "", ""},
        {{"-p", "/h", "4x", "hostA", "2", "a.out", "140"}, false, "", ""},
        {{"-p", "/h", "42", "hostA", "2", "a.out"}, false, "", ""},
        {{"-p", "/h", "42", "hostA", "2", "a.out", "140", "-d"}, false, "", ""},
        {{"-p", "/h\nx", "42", "hostA", "2", "a.out", "140"}, false, "", ""},
        {{"-p", "/h", "99999999999", "hostA", "2", "a.out", "140"}, false, "", ""},
        {{"-p", std::string(1024, 'a'), "42", "hostA", "2", "a.out", "140"}, false, "", ""},
    };
    for (const Case& c : cases) {
        TqReparseFields f;
        string why;
        EXPECT_EQ(tq_userproxy_parse_words(c.words, &f, &why), c.ok) << c.words[1] << ": " << why.c_str();
        if (c.ok) {
            EXPECT_STREQ(f.submitCwd.c_str(), c.cwd);
            EXPECT_STREQ(f.operation.c_str(), c.op);
            EXPECT_EQ(f.jobid, 42);
        }
    }
}

TEST(UserProxyFields, DebugFlags) {
    EXPECT_EQ(tq_userproxy_debug_flags(nullptr), 0u);
    // Bit 35 is 0x800000000; together with 1 it gives 0x800000001.
    EXPECT_EQ(tq_userproxy_debug_flags("0x800000000, 1"), 0x800000001ull);
    // Only D_ALWAYS counts, giving 1. "99x" is dropped as a whole and not read as 99, which would
    // set further bits.
    EXPECT_EQ(tq_userproxy_debug_flags("D_ALWAYS junk 99x"), 1u);
    EXPECT_EQ(tq_userproxy_debug_flags("D_FULLDEBUG"), ~0ull);
}

// ---- delete -------------------------------------------------------------------------

TEST_F(ProxyDir, DeleteGoesOnAfterAFailureAndSaysWhich) {
    // The missing file stands in the middle: that c is gone at the end proves the loop went on
    // after the failure. errno 2 is ENOENT, and the message must not name a, which was deleted.
    std::string a = file("a", "1"), c = file("c", "3");
    std::string missing = dir_ + "/b";
    Proxy p;
    second(p, "-d");
    p.sendLists({{a, missing, c}});
    EXPECT_EQ(p.readInt(), 0);
    std::string msg = p.readString();
    EXPECT_NE(msg.find("7288-865 The unlink of file " + missing + " failed, errno=2"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(a), std::string::npos);
    EXPECT_EQ(p.wait(), 16);
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(c));
}

TEST_F(ProxyDir, DeleteOfAnEmptyListSucceeds) {
    Proxy p;
    second(p, "-d");
    // The double braces send one list with no names in it, which is not the same as sending no
    // list.
    p.sendLists({{}});
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(ProxyDir, ListsThatCannotBeReadEndWithEight) {
    Proxy p;
    second(p, "-d");
    p.to->encode();
    // A negative number where the length of the list belongs makes the list unreadable. The child
    // still answers with a flag and a reason, and ends with 8 and not with the 16 of a failed
    // delete.
    int count = -5;
    ASSERT_TRUE(p.to->route(count));
    ASSERT_TRUE(p.to->endofrecord(TRUE));
    EXPECT_EQ(p.readInt(), 0);
    EXPECT_NE(p.readString().find("7288-863 Cannot read vector of filenames from the Schedd."), std::string::npos);
    EXPECT_EQ(p.wait(), 8);
}

// ---- send ---------------------------------------------------------------------------

TEST_F(ProxyDir, SendStopsAtTheFirstFileItCannotOpen) {
    std::string a = file("a", "first file\n");
    std::string b = file("b", "secret", 0600);
    // Both ways of denying access lead to errno 13 (EACCES): root hands the file with mode 0600 to
    // itself, while an ordinary user, who owns the file, has to take away his own read permission.
    if (asRoot())
        ASSERT_EQ(chown(b.c_str(), 0, 0), 0); // not the proxy user's
    else
        ASSERT_EQ(chmod(b.c_str(), 0), 0);
    std::string c = file("c", "third");
    Proxy p;
    second(p, "-r");
    p.sendLists({{a, b, c}});
    EXPECT_EQ(p.readInt(), 1);
    std::string got = dir_ + "/got";
    {
        FileDesc* f = FileDesc::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_NE(f, nullptr);
        // Moves past the record of the ready flag, so that receiveFile() starts at the file's
        // body.
        p.from->skiprecord();
        PipedNetFile pf(string(a.c_str()), f, nullptr, p.from, p.to);
        EXPECT_NO_THROW(pf.receiveFile());
        delete f;
    }
    EXPECT_EQ(content(got), "first file\n");
    // After the refusal of b the next reply is already the final acknowledgement with the reason;
    // c is never offered.
    EXPECT_EQ(p.readInt(), 0); // ready to send file 2: no
    EXPECT_EQ(p.readInt(), 0); // the acknowledgement
    std::string msg = p.readString();
    EXPECT_NE(msg.find("7288-868 Cannot open the input file " + b + ", errno = 13"), std::string::npos) << msg;
    EXPECT_EQ(p.wait(), 12);
}

TEST_F(ProxyDir, SendOfAnEmptyListSucceeds) {
    Proxy p;
    second(p, "-r");
    p.sendLists({{}});
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.wait(), 0);
}

// ---- receive ------------------------------------------------------------------------

TEST_F(ProxyDir, ReceiveWritesEachFileWholeAndLeavesNoTemporary) {
    std::string src = dir_ + "/source";
    std::string big(100000, 'x');
    // Varying letters make a lost or shifted piece visible: offset 0 gets 'a', 97 gets 't' (97 %
    // 26 = 19) and 194 gets 'm' (194 % 26 = 12).
    for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    std::ofstream(src) << big;
    std::string d1 = dir_ + "/d1", d2 = dir_ + "/d2";
    Proxy p;
    second(p, "-w");
    p.sendLists({{d1, d2}});
    // For each file the child says it is ready, takes the body and acknowledges it; one more flag
    // for the whole operation follows after the loop. Reading these in another order would pair a
    // flag with the wrong step.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(p.readInt(), 1) << p.stderrText();
        FileDesc* f = FileDesc::open(src.c_str(), O_RDONLY);
        ASSERT_NE(f, nullptr);
        PipedNetFile pf(string(src.c_str()), f, nullptr, p.from, p.to);
        EXPECT_NO_THROW(pf.sendFile());
        delete f;
        EXPECT_EQ(p.readInt(), 1); // that file's acknowledgement
    }
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(content(d1), big);
    EXPECT_EQ(content(d2), big);
    struct stat sb;
    ASSERT_EQ(stat(d1.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, asRoot() ? kNobody : getuid());
    // The complete listing shows that no temporary file is left beside the two results and the
    // source.
    EXPECT_EQ(entries(), (std::vector<std::string>{"d1", "d2", "source"}));
}

TEST_F(ProxyDir, ReceiveThatFailsLeavesNoFileAndNoTemporary) {
    std::string d1 = dir_ + "/d1";
    Proxy p;
    second(p, "-w");
    p.sendLists({{d1}});
    ASSERT_EQ(p.readInt(), 1);
    // Part of a body, then the sender's failure.
    p.to->encode();
    // A body travels as pieces, each a length followed by its bytes. A length of -1 says that the
    // sender failed, and its error number follows; here that is EIO, the 5 in the expected
    // message.
    int n = 5, failed = -1, err = EIO;
    char bytes[] = "hello";
    ASSERT_TRUE(p.to->route(n) && p.to->route_opaque(bytes, 5) && p.to->route(failed) && p.to->route(err));
    ASSERT_TRUE(p.to->endofrecord(TRUE));
    EXPECT_EQ(p.readInt(), 1); // the file's acknowledgement: no rename failed
    EXPECT_EQ(p.readInt(), 0);
    std::string msg = p.readString();
    EXPECT_NE(msg.find("errno = 5"), std::string::npos) << msg;
    EXPECT_EQ(p.wait(), 14);
    EXPECT_TRUE(entries().empty()) << ::testing::PrintToString(entries());
}

TEST_F(ProxyDir, ReceiveIntoADirectoryTheUserMayNotWriteIsRefused) {
    std::string locked = dir_ + "/locked";
    // A directory made by root with mode 0755 is closed to the child's writes. An ordinary user
    // owns the directory, so there the write permission must be removed.
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    if (!asRoot()) { // root's otherwise
        ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    }
    Proxy p;
    second(p, "-w");
    p.sendLists({{locked + "/d"}});
    // With this answer the child does not wait for a body, so the test sends none and goes
    // straight on to the acknowledgements.
    EXPECT_EQ(p.readInt(), 0); // not ready to receive
    EXPECT_EQ(p.readInt(), 1); // the file's acknowledgement
    EXPECT_EQ(p.readInt(), 0);
    std::string msg = p.readString();
    EXPECT_NE(msg.find("7288-866 Cannot open output file " + locked + "/"), std::string::npos) << msg;
    EXPECT_NE(msg.find("(temporary for " + locked + "/d), errno = 13"), std::string::npos) << msg;
    EXPECT_EQ(p.wait(), 14);
    EXPECT_FALSE(exists(locked + "/d"));
}

TEST_F(ProxyDir, SigtermDuringAReceiveRemovesTheTemporaryAndEndsWithFifteen) {
    std::string d1 = dir_ + "/d1";
    Proxy p;
    second(p, "-w");
    p.sendLists({{d1}});
    ASSERT_EQ(p.readInt(), 1);
    // Part of a body, without its end: what fills the stream's buffer goes
    // out, and the proxy waits for the rest.
    p.to->encode();
    std::vector<char> chunk(4096, 'z');
    // Three pieces, 12288 bytes besides their lengths, and no end of record, which leaves the
    // child in the middle of the body.
    for (int i = 0; i < 3; ++i) {
        int n = 4096;
        ASSERT_TRUE(p.to->route(n) && p.to->route_opaque(chunk.data(), 4096));
    }
    // The temporary exists while the body comes.
    for (int i = 0; i < 200 && entries().empty(); ++i) usleep(10000);
    ASSERT_EQ(entries().size(), 1u) << p.stderrText();
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    // 15 and not 143 (128 + 15): the child caught the signal and exited by itself instead of being
    // killed by it.
    EXPECT_EQ(p.wait(), 15);
    EXPECT_NE(p.stderrText().find("Received SIGTERM, exiting..."), std::string::npos);
    EXPECT_TRUE(entries().empty()) << ::testing::PrintToString(entries());
}

TEST_F(ProxyDir, SigtermWhileWaitingForTheListsEndsWithFifteen) {
    Proxy p;
    // Returns only after the ready flag, which comes from startThreads, after set_sigs in the main
    // sequence, so the handler is in place when the signal is sent.
    second(p, "-d");
    ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    EXPECT_EQ(p.wait(), 15);
}

// ---- local copy ---------------------------------------------------------------------

TEST_F(ProxyDir, CopyKeepsTheModeBitsButNotTheStickyBit) {
    std::string s = file("s", "#!/bin/sh\n", 0644);
    // The source has mode 03755: set-group-id, sticky and 0755. The copy is expected with 02755,
    // so only the sticky bit is lost.
    ASSERT_EQ(chmod(s.c_str(), 01755 | S_ISGID), 0);
    std::string d = dir_ + "/d";
    Proxy p;
    second(p, "-rw");
    p.sendLists({{s, s}, {d, s}}); // the second pair copies a file onto itself: skipped
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.wait(), 0);
    struct stat sb;
    ASSERT_EQ(stat(d.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, static_cast<mode_t>(0755 | S_ISGID));
    EXPECT_EQ(content(d), "#!/bin/sh\n");
}

TEST_F(ProxyDir, CopyRollbackRemovesOnlyWhatItWrote) {
    // The pairs are s1 to d1, which works, missing to d2, which fails, and s3 to d3, which works.
    // The failure takes back d1, written before it, and the copying then goes on with d3. d2
    // exists beforehand to show that a failed copy leaves an older file alone.
    std::string s1 = file("s1", "one"), s3 = file("s3", "three");
    std::string d1 = dir_ + "/d1", d3 = dir_ + "/d3";
    std::string d2 = file("d2", "kept: its copy failed");
    Proxy p;
    second(p, "-rw");
    p.sendLists({{s1, dir_ + "/missing", s3}, {d1, d2, d3}});
    EXPECT_EQ(p.readInt(), 0);
    std::string msg = p.readString();
    EXPECT_NE(msg.find("is unable to open input file " + dir_ + "/missing, errno = 2"), std::string::npos) << msg;
    EXPECT_EQ(p.wait(), 10);
    EXPECT_FALSE(exists(d1));                        // written, then taken back
    EXPECT_EQ(content(d2), "kept: its copy failed"); // never replaced
    EXPECT_EQ(content(d3), "three");                 // after the last failure: stays
}

TEST_F(ProxyDir, CopyOfListsOfUnequalLengthIsRefused) {
    Proxy p;
    second(p, "-rw");
    // None of these paths needs to exist, as the lengths are compared before a file is touched.
    p.sendLists({{"/a", "/b"}, {"/c"}});
    EXPECT_EQ(p.readInt(), 0);
    EXPECT_EQ(p.readString(),
              "7288-864 The number of source files 2 does not match the number of destination files 1.\n");
    EXPECT_EQ(p.wait(), 10);
}

// ---- the re-parse -------------------------------------------------------------------

class ProxyParse : public ProxyDir {
protected:
    // Runs "-p" with the file and the step count; answers the job flag.
    int parse(const std::string& jcf, int steps, Job** job, int* exitCode) {
        std::string src = file("job.jcf", jcf);
        Proxy p;
        std::string op = "-p " + dir_ + " 7 schedd.host " + std::to_string(steps) + " /bin/true 140";
        start(p, {"-f", op});
        EXPECT_EQ(p.readInt(false), 1);
        EXPECT_EQ(p.readInt(), 1); // ready to receive the file
        FileDesc* f = FileDesc::open(src.c_str(), O_RDONLY);
        PipedNetFile pf(string(src.c_str()), f, nullptr, p.from, p.to);
        EXPECT_NO_THROW(pf.sendFile());
        delete f;
        int flag = p.readInt();
        // A job is on the stream only after flag 1; otherwise *job keeps the caller's value. The
        // caller releases a job it gets.
        if (flag == 1) {
            // The low byte 0x8c is 140, the code in the request above; the follow-up test likewise
            // pairs 0x64 with 100. Change the two together, and set the flag before decoding.
            p.from->setRouteFlag(0x8200008c);
            p.from->skiprecord();
            Element* e = nullptr;
            EXPECT_TRUE(Element::route_decode(*p.from, e));
            *job = dynamic_cast<Job*>(e);
        }
        *exitCode = p.wait();
        stderr_ = p.stderrText();
        return flag;
    }
    std::string stderr_;
};

TEST_F(ProxyParse, AJobWithTheRightStepCountComesBack) {
    tq_job_model_init();
    Job* job = nullptr;
    int code = -1;
    // Each "queue" line makes one step, so the two lines agree with the count of 2.
    EXPECT_EQ(parse("executable = /bin/true\nqueue\nqueue\n", 2, &job, &code), 1);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->steps().size(), 2);
    EXPECT_EQ(job->number, 7);
    EXPECT_EQ(code, 0);
    tq_release_element(job);
}

TEST_F(ProxyParse, AStepCountThatDiffersGivesThreeAndNoJob) {
    Job* job = nullptr;
    int code = -1;
    EXPECT_EQ(parse("executable = /bin/true\nqueue\nqueue\n", 1, &job, &code), 3);
    EXPECT_EQ(job, nullptr);
    // The status is cut to eight bits: -1 arrives as 255.
    EXPECT_EQ(code, 255);
}

TEST_F(ProxyParse, AFileTheParserRefusesGivesTwoAndItsReasonOnStandardError) {
    Job* job = nullptr;
    int code = -1;
    EXPECT_EQ(parse("no_such_keyword = 1\nqueue\n", 1, &job, &code), 2);
    EXPECT_EQ(code, 255);
    EXPECT_NE(stderr_.find("line 1"), std::string::npos) << stderr_;
}

TEST_F(ProxyParse, AReparseWithAFollowUpReceivesTheFilesAfterTheJob) {
    tq_job_model_init();
    std::string src = file("job.jcf", "executable = /bin/true\nqueue\n");
    std::string input = file("input", "the input\n");
    std::string dest = dir_ + "/received";
    Proxy p;
    // The trailing -w makes the child go on to a receive after the job, over the same two streams.
    // The order is the job file in, the job out, then the list of destinations and the file
    // bodies.
    start(p, {"-f", "-p " + dir_ + " 7 schedd.host 1 /bin/true 100 -w"});
    ASSERT_EQ(p.readInt(false), 1);
    ASSERT_EQ(p.readInt(), 1);
    {
        FileDesc* f = FileDesc::open(src.c_str(), O_RDONLY);
        PipedNetFile pf(string(src.c_str()), f, nullptr, p.from, p.to);
        EXPECT_NO_THROW(pf.sendFile());
        delete f;
    }
    ASSERT_EQ(p.readInt(), 1);
    p.from->setRouteFlag(0x82000064);
    p.from->skiprecord();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(*p.from, e));
    ASSERT_NE(dynamic_cast<Job*>(e), nullptr);
    tq_release_element(e);
    p.sendLists({{dest}});
    ASSERT_EQ(p.readInt(), 1);
    {
        FileDesc* f = FileDesc::open(input.c_str(), O_RDONLY);
        PipedNetFile pf(string(input.c_str()), f, nullptr, p.from, p.to);
        EXPECT_NO_THROW(pf.sendFile());
        delete f;
    }
    // First the acknowledgement of the one file, then that of the whole receive.
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.readInt(), 1);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(content(dest), "the input\n");
}

// ---- refusals as root -------------------------------------------------------------

TEST(UserProxyRoot, TheSecondStageDoesNotRunAsRoot) {
    if (!asRoot()) GTEST_SKIP() << "needs root";
    Proxy p;
    // false keeps the child root. The refusal then comes in place of the ready flag, with 0 and a
    // reason.
    start(p, {"-f", "-d"}, false);
    EXPECT_EQ(p.readInt(false), 0);
    EXPECT_NE(p.readString().find("7288-871"), std::string::npos);
    EXPECT_EQ(p.wait(), 1);
}

TEST(UserProxyRoot, TheFirstStageRefusesWhatIsNotAUsersCredential) {
    if (!asRoot()) GTEST_SKIP() << "needs root";
    struct Case {
        const char* what;
        Element* element;
        const char* message;
    };
    // The three elements reach two different refusals. A string is no credential, so reading it
    // fails with 7288-870; uid 0 and a name without an account can be read as credentials but are
    // refused with 7288-871 when the user is to be taken on.
    Credential* root = Credential::ofLocalUser(static_cast<uid_t>(0));
    auto* unknown = new Credential;
    unknown->userName = "tq_no_such_user_here";
    const Case cases[] = {
        {"a string", Element::allocate_string("nobody"), "7288-870 Cannot read the user credentials from the Schedd."},
        {"root", root, "7288-871 Cannot set the uid for the specified user on"},
        {"an unknown user", unknown, "7288-871 Cannot set the uid for the specified user on"},
    };
    for (const Case& c : cases) {
        Proxy p;
        start(p, {"-i", "-d"}, false);
        p.to->encode();
        Element* e = c.element;
        ASSERT_TRUE(tq_route_item(*p.to, e));
        ASSERT_TRUE(p.to->endofrecord(TRUE));
        EXPECT_EQ(p.readInt(false), 0) << c.what;
        std::string msg = p.readString();
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
        // find() must give 0: the message begins with the program's short name.
        EXPECT_EQ(msg.find("tquserproxy: "), 0u) << msg;
        EXPECT_EQ(p.wait(), 1) << c.what;
        tq_release_element(c.element);
    }
}

} // namespace
