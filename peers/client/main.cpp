// tq_peer_client: sends one request the way a daemon or command of ours
// would, for the cluster tests.
//
//   tq_peer_client HOST PORT CODE SENDER RECEIVER [--answer | --reply SHAPE]
//                  [--repeat N [--until-int V]] [--munge-socket PATH] [ITEM...]
//
// ITEM is i:N (XDR int), s:TEXT (string), e:N (integer element), or
// ckpt:STEP:TYPE:JOBID:DIR:USER[:LIMITABORT] (a startd's checkpoint order
// to its master), ctl:COMMAND:UID:USER:HOST[,HOST...] (the control command's parameters,
// claiming that uid and user) and sctl:... (the same with a MUNGE
// credential of the client's real user, from munged at PATH).  The
// answer is one integer with --answer, or the items of SHAPE ("s,i": a
// string, then an integer) read from one record.  Prints the answer
// ("int:N", "string:\"TEXT\" int:N"), "-" when none was due, or "closed";
// with --repeat, sends the request up to N times, one line each, stopping
// after an answer whose last integer is V.  Exits 0 when every exchange went
// through, 1 at the first that did not (after its "closed" line), 2 for bad
// usage.  Run by root it proves itself with the cluster key as a daemon
// does; run by another user it proves nothing.
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "peers/lib/PeerOptions.h"
#include "peers/lib/PeerRequest.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/security/UserIdentity.h"

int main(int argc, char** argv) {
    // As a daemon would: with the cluster key when this user can read it
    // (root in the tests), else as a user who proves nothing.
    TqNetProcess::loadClusterKey(nullptr);
    auto usage = [] {
        std::fprintf(
            stderr,
            "usage: tq_peer_client HOST PORT CODE SENDER RECEIVER [--answer | --reply s,i,...] "
            "[--repeat N [--until-int V]] [--munge-socket PATH] [i:N|s:TEXT|e:N|ctl:C:UID:USER:HOSTS|sctl:... ...]\n");
        return 2;
    };
    if (argc < 6) return usage();
    int port = 0, code = 0, sender = 0, receiver = 0;
    if (!parsePeerInt(argv[2], &port) || port <= 0 || port > 65535 || !parsePeerInt(argv[3], &code) || code < 0 ||
        !parsePeerInt(argv[4], &sender) || !parsePeerInt(argv[5], &receiver))
        return usage();
    std::optional<std::vector<PeerItem::Kind>> reply;
    int repeat = 1;
    std::optional<int> until;
    std::vector<PeerItem> items;
    for (int i = 6; i < argc; ++i) {
        std::string a = argv[i];
        int v = 0;
        if (a == "--answer") {
            if (reply) return usage();
            reply = std::vector<PeerItem::Kind>{PeerItem::INT};
        } else if (a == "--reply") {
            std::vector<PeerItem::Kind> shape;
            if (reply || i + 1 >= argc || !parsePeerReplyShape(argv[i + 1], &shape)) return usage();
            reply = shape;
            ++i;
        } else if (a == "--repeat") {
            if (i + 1 >= argc || !parsePeerInt(argv[i + 1], &repeat) || repeat < 1) return usage();
            ++i;
        } else if (a == "--until-int") {
            if (i + 1 >= argc || !parsePeerInt(argv[i + 1], &v)) return usage();
            until = v;
            ++i;
        } else if (a.rfind("s:", 0) == 0) {
            items.push_back(PeerItem::str(a.substr(2)));
        } else if (a.rfind("i:", 0) == 0 && parsePeerInt(a.substr(2), &v)) {
            items.push_back(PeerItem::integer(v));
        } else if (a.rfind("e:", 0) == 0 && parsePeerInt(a.substr(2), &v)) {
            items.push_back(PeerItem::element(v));
        } else if (a == "--munge-socket") {
            if (i + 1 >= argc) return usage();
            tq_munge_set_socket(argv[++i]);
        } else if (a.rfind("ckpt:", 0) == 0) {
            // STEP:TYPE:JOBID:DIR:USER[:LIMITABORT]
            std::vector<std::string> f;
            std::string field;
            for (std::istringstream in(a.substr(5)); std::getline(in, field, ':');) f.push_back(field);
            if (f.size() < 5 || f.size() > 6) return usage();
            items.push_back(PeerItem::list(PeerItem::CKPT_ORDER, f));
        } else if (a.rfind("ctl:", 0) == 0 || a.rfind("sctl:", 0) == 0) {
            // COMMAND:UID:USER:HOSTS
            std::vector<std::string> f;
            std::string rest = a.substr(a.find(':') + 1);
            for (size_t at; f.size() < 3 && (at = rest.find(':')) != std::string::npos; rest.erase(0, at + 1))
                f.push_back(rest.substr(0, at));
            int command = 0, uid = 0;
            if (f.size() != 3 || !parsePeerInt(f[0], &command) || !parsePeerInt(f[1], &uid)) return usage();
            std::vector<std::string> hosts;
            std::string host;
            for (std::istringstream in(rest); std::getline(in, host, ',');) hosts.push_back(host);
            items.push_back(PeerItem::control(command, uid, f[2], hosts, a[0] == 's'));
        } else {
            return usage();
        }
    }
    // Stopping on an integer needs an answer that holds one.
    if (until && !reply) return usage();
    const std::vector<PeerItem::Kind> shape = reply.value_or(std::vector<PeerItem::Kind>{});
    for (int n = 0; n < repeat; ++n) {
        auto r = sendPeerRequest(argv[1], port, code, sender, receiver, items, shape, 5000);
        std::lock_guard<std::mutex> g(r->lock);
        if (!r->ok) {
            std::printf("closed\n");
            std::fflush(stdout);
            return 1;
        }
        std::printf("%s\n", shape.empty() ? "-" : renderPeerReply(r->reply).c_str());
        std::fflush(stdout);
        if (until && r->answer == until) break;
    }
    return 0;
}
