// One file over a record stream: the bytes arrive whole, a size above the
// receiver's limit and a body cut short fail, and only regular files go.
#include "tqrapi/stream/NetFile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Two connected streams, each with a time limit so that a lost byte fails a test instead of
// hanging it. Both pointers stay null when no socket pair could be made.
struct Pair {
    TqStream* a = nullptr;
    TqStream* b = nullptr;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        auto* da = new FileDesc(sv[0]);
        auto* db = new FileDesc(sv[1]);
        da->set_timeout(3);
        db->set_timeout(3);
        a = new TqStream(da);
        b = new TqStream(db);
    }
    ~Pair() {
        delete a;
        delete b;
    }
};

// Makes a new file with the given content and returns its path, which the caller unlinks. An empty
// string means that it failed.
std::string tempFile(const std::string& content) {
    char name[] = "/tmp/tq-netfile-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return {};
    if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        close(fd);
        return {};
    }
    close(fd);
    return name;
}

std::string contents(int fd) {
    std::string out;
    // The offset stands behind the bytes just received, so the file is read again from its start.
    lseek(fd, 0, SEEK_SET);
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(NetFile, TheBytesArriveWholeAndTheNextRecordFollows) {
    // Two full chunks and a partial one of three bytes.
    std::string body(2 * NetFile::CHUNK + 3, 'x');
    // As 7 is odd, the pattern runs through all 256 byte values, zero included, before it repeats.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    std::string src = tempFile(body), dst = tempFile("");
    ASSERT_FALSE(src.empty());
    Pair p;
    // Sending needs its own thread: the socket may not hold the whole body, and the sender would
    // then wait for a reader.
    std::thread sender([&] {
        FileDesc* in = FileDesc::open(src.c_str(), O_RDONLY);
        ASSERT_NE(in, nullptr);
        NetFile nf(string(src.c_str()), in, *p.a);
        EXPECT_EQ(nf.sendFile(), 0);
        EXPECT_EQ(nf.bytes(), body.size());
        delete in;
        p.a->encode();
        int after = 77;
        p.a->route(after);
        p.a->endofrecord(TRUE);
    });
    FileDesc* out = FileDesc::open(dst.c_str(), O_RDWR);
    ASSERT_NE(out, nullptr);
    NetFile nf(string(dst.c_str()), out, *p.b);
    EXPECT_EQ(nf.receiveFile(), 0);
    EXPECT_EQ(nf.bytes(), body.size());
    // The int 77 travels in a record of its own. Reading it after the skip shows that the file
    // left the stream in step.
    p.b->skiprecord();
    int after = 0;
    EXPECT_TRUE(p.b->route(after));
    EXPECT_EQ(after, 77);
    sender.join();
    EXPECT_EQ(contents(out->fd()), body);
    delete out;
    unlink(src.c_str());
    unlink(dst.c_str());
}

TEST(NetFile, ASizeAboveTheLimitOrABodyCutShortFails) {
    // In the first case 1000 bytes are announced against a limit of 999 and none follow, so the
    // size alone must cause the refusal. In the second only 100 of 10000 announced bytes come
    // before the record ends.
    struct Case {
        const char* what;
        unsigned long long size; // announced
        unsigned sent;           // bytes that follow
        uint64_t limit;
        int err;
    } cases[] = {
        {"above the limit", 1000, 0, 999, EFBIG},
        {"cut short", 10000, 100, NetFile::DEFAULT_LIMIT, EPROTO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dst = tempFile("");
        Pair p;
        std::thread sender([&] {
            p.a->encode();
            unsigned long long size = c.size;
            std::string part(c.sent, 'y');
            p.a->route(size);
            if (c.sent) p.a->route_opaque(part.data(), c.sent);
            p.a->endofrecord(TRUE); // the record ends before the announced bytes
            delete p.a;             // the peer is gone
            // Keeps the destructor of the pair from deleting the stream a second time.
            p.a = nullptr;
        });
        FileDesc* out = FileDesc::open(dst.c_str(), O_RDWR);
        ASSERT_NE(out, nullptr);
        NetFile nf(string(dst.c_str()), out, *p.b);
        // Cleared so that the code checked below cannot be left over from an earlier call.
        errno = 0;
        EXPECT_EQ(nf.receiveFile(c.limit), -1);
        EXPECT_EQ(errno, c.err);
        sender.join();
        delete out;
        unlink(dst.c_str());
    }
}

TEST(NetFile, OnlyARegularFileIsSent) {
    Pair p;
    // Opening a directory for reading succeeds, so the refusal with EINVAL has to come from the
    // sending itself.
    FileDesc* dir = FileDesc::open("/tmp", O_RDONLY);
    ASSERT_NE(dir, nullptr);
    NetFile nf(string("/tmp"), dir, *p.a);
    EXPECT_EQ(nf.sendFile(), -1);
    EXPECT_EQ(errno, EINVAL);
    delete dir;
}

} // namespace
