// Test tool of the configurator's cluster tests (never installed).
//
//   serve PORT MODE MASTERFILE LOG   a configuration server's master port:
//                                    answers RawCfgCmd (79) by MODE and logs
//                                    every request code to LOG
//        MODE: ok | nodb (ack -1) | nostats (ack -2) | count7 | broken
//   master LOG                       a stand-in master daemon (run it as a
//                                    copy named Talvo_master): logs HUP, INT
//                                    and TERM, ends on TERM
//   decode                           reads "-r" output on stdin and prints
//                                    what the eight buffers hold
//   readshm                          reads the configuration segment the way
//                                    every program does and prints it
//   startup CONFIGURATOR             a program's start-up: TqConfig::read
//                                    with the configurator at that path
//   foreign KEY                      makes a segment of another application
//   hold KEY                         keeps the segment of KEY attached until
//                                    it is signalled (a daemon that reads it)
//   plant KEY                        makes a semaphore set under KEY and
//                                    never raises it (run it as another user)
//   semstate KEY                     prints the value and last-operation time
//                                    of the semaphore set of KEY
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/TqConfig.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/trans/TransProof.h"
#include "tqrapi/trans/TransWire.h"

namespace {

void log_line(const char* path, const std::string& line) {
    if (FILE* f = fopen(path, "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

void print_config(TqConfig& cfg) {
    for (int type : {2, 9, 5, 3}) {
        for (TqStanza* s : cfg.stanzas().of(type)) {
            printf("stanza %d %s", type, s->name().c_str());
            for (int i = 0; i < s->count(); ++i) printf(" %s=%s", s->keys()[i].c_str(), s->values()[i].c_str());
            printf("\n");
        }
    }
    for (TqStanza* s : cfg.stanzas().of(TQ_STANZA_MACHINE_GROUP)) {
        auto* g = dynamic_cast<TqMachineGroup*>(s);
        if (!g) continue;
        printf("machine_group %s", g->name().c_str());
        for (TqMachine* m : g->machines()) printf(" %s", m->name().c_str());
        printf("\n");
    }
    for (TqStanza* s : cfg.stanzas().of(TQ_STANZA_MCLUSTER))
        if (auto* m = dynamic_cast<TqMCluster*>(s)) printf("mcluster %s flags %d\n", m->name().c_str(), m->flags());
    TqCluster* c = TqConfig::thisCluster();
    printf("this_cluster %s\n", c ? c->name().c_str() : "(none)");
    if (c) {
        for (TqStanza* r : c->members()) {
            if (auto* region = dynamic_cast<TqRegion*>(r)) {
                std::vector<std::string> mgrs;
                region->get_region_mgr_list(mgrs);
                printf("region %s interval %d managers", region->name().c_str(),
                       region->get_adapterHeartbeatInterval());
                for (const std::string& m : mgrs) printf(" %s", m.c_str());
                printf("\n");
            }
        }
        TqMCluster* mine = c->getMCluster();
        printf("local mcluster %s main %d\n", mine ? mine->name().c_str() : "(none)", c->isScaleAcrossMain());
        if (mine) mine->rel_ref("testsrv");
        c->rel_ref("testsrv");
    }
    printf("strings %d %d\n", cfg.globalNonExpandableConfigStrings.count(), cfg.globalExpandableConfigStrings.count());
}

int serve(int port, const std::string& mode, const char* masterFile, const char* logPath) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<datum> buffers;
    if (mode == "ok" || mode == "broken") {
        MasterConfigData m;
        std::string err;
        if (!read_master_config(masterFile, &m, &err)) {
            fprintf(stderr, "testsrv: %s\n", err.c_str());
            return 1;
        }
        TqConfig cfg;
        cfg.setMasterConfig(std::make_shared<MasterConfigData>(m));
        try {
            cfg.getRawConfigFromFiles();
            cfg.prepareRawBuffers(&buffers, 79, true);
        } catch (TqError* e) {
            fprintf(stderr, "testsrv: %s\n", e->explain().c_str());
            delete e;
            return 1;
        }
    }
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 16) != 0) {
        perror("testsrv: bind");
        return 1;
    }
    for (;;) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) continue;
        TqStream* s = tqwire::openStream(fd);
        if (!s) continue;
        tqwire::setTimeoutMs(*s, 10000);
        uint32_t route = 0;
        int version = 0;
        // As a master reads them: whole, the challenge answered and the
        // configurator's seal checked.
        for (;;) {
            std::string why;
            const int got = tqwire::readRequest(*s, tqwire::RequestLimits{}, &route, &version, &why);
            if (got == tqwire::REQUEST_CHALLENGED) continue;
            if (got != tqwire::REQUEST_OK) break;
            int code = tqRouteCode(route);
            char line[96];
            snprintf(line, sizeof line, "%d route=0x%08x version=%d", code, route, version);
            log_line(logPath, line);
            if (code != 79) continue;
            tqwire::encode(*s);
            int ack = mode == "nodb" ? -1 : mode == "nostats" ? -2 : 0;
            s->route(ack);
            if (ack == 0) {
                int count = mode == "count7" ? 7 : 8;
                s->route(count);
                if (mode == "ok") {
                    for (datum& d : buffers) s->route(d);
                } else if (mode == "broken") {
                    s->route(buffers[0]);
                    s->route(buffers[1]);
                    s->endofrecord(TRUE);
                    break; // and hang up in the middle of the buffers
                }
            }
            s->endofrecord(TRUE);
        }
        tqwire::closeStream(s);
    }
}

volatile sig_atomic_t g_sig = 0;
extern "C" void on_signal(int sig) { g_sig = sig; }

int stand_in_master(const char* logPath) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaction(s, &sa, nullptr);
    log_line(logPath, "started");
    for (;;) {
        pause();
        int sig = g_sig;
        g_sig = 0;
        if (sig == SIGHUP) log_line(logPath, "HUP");
        if (sig == SIGINT) log_line(logPath, "INT");
        if (sig == SIGTERM) {
            log_line(logPath, "TERM");
            return 0;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "serve" && argc == 6) {
        // A master holds the cluster key (root reads it here).
        unsigned char key[tqwire::CLUSTER_KEY_SIZE];
        FILE* f = fopen("/etc/talvoren/security/cluster.key", "rb");
        if (f && fread(key, 1, sizeof key, f) == sizeof key) tqwire::installClusterKey(key);
        if (f) fclose(f);
        return serve(atoi(argv[2]), argv[3], argv[4], argv[5]);
    }
    if (cmd == "master" && argc == 3) return stand_in_master(argv[2]);
    if (cmd == "decode") {
        std::vector<datum> buffers;
        std::string err;
        if (!tq_read_raw_records(0, 10, &buffers, &err)) {
            printf("error %s\n", err.c_str());
            return 1;
        }
        printf("buffers %d\n", static_cast<int>(buffers.size()));
        TqConfig cfg;
        bool ok = cfg.readRawBuffers(buffers, &err);
        tq_free_raw_buffers(buffers);
        if (!ok) {
            printf("error %s\n", err.c_str());
            return 1;
        }
        print_config(cfg);
        return 0;
    }
    if (cmd == "readshm") {
        TqConfig cfg;
        TqShmConfig* seg = cfg.getShm(1);
        if (!seg) return 1;
        printf("key 0x%08x mode %o\n", static_cast<unsigned>(seg->key()), seg->getShmPerm());
        int ok = cfg.readFromShm(seg);
        cfg.releaseShm(seg);
        if (!ok) return 1;
        print_config(cfg);
        return 0;
    }
    if (cmd == "startup" && argc == 3) {
        TqConfig::setConfiguratorPath(argv[2]);
        TqConfig::setConfiguratorTimeout(30000);
        TqConfig cfg;
        try {
            cfg.read();
        } catch (TqError* e) {
            printf("error %s\n", e->explain().c_str());
            delete e;
            return 1;
        }
        print_config(cfg);
        return 0;
    }
    if (cmd == "foreign" && argc == 3) {
        int id = shmget(static_cast<key_t>(strtoul(argv[2], nullptr, 0)), 4096, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) {
            perror("testsrv: shmget");
            return 1;
        }
        printf("%d\n", id);
        return 0;
    }
    if (cmd == "hold" && argc == 3) {
        int id = shmget(static_cast<key_t>(strtoul(argv[2], nullptr, 0)), 0, 0);
        void* at = id >= 0 ? shmat(id, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
        if (at == reinterpret_cast<void*>(-1)) {
            perror("testsrv: shmat");
            return 1;
        }
        printf("attached\n");
        fflush(stdout);
        pause();
        return 0;
    }
    if (cmd == "plant" && argc == 3) {
        // A set made and never raised, as anyone may make one under a key.
        int id = semget(static_cast<key_t>(strtoul(argv[2], nullptr, 0)), 1, IPC_CREAT | IPC_EXCL | 0666);
        if (id < 0) {
            perror("testsrv: semget");
            return 1;
        }
        printf("%d\n", id);
        return 0;
    }
    if (cmd == "semstate" && argc == 3) {
        int id = semget(static_cast<key_t>(strtoul(argv[2], nullptr, 0)), 0, 0);
        struct semid_ds ds;
        union {
            int val;
            struct semid_ds* buf;
        } arg;
        arg.buf = &ds;
        if (id < 0 || semctl(id, 0, IPC_STAT, arg) != 0) {
            printf("none\n");
            return 0;
        }
        printf("value %d otime %ld\n", semctl(id, 0, GETVAL), static_cast<long>(ds.sem_otime));
        return 0;
    }
    fprintf(stderr, "usage: %s serve|master|decode|readshm|startup|foreign|hold|plant|semstate ...\n", argv[0]);
    return 2;
}
