// tq_peer_client: sends one request the way a daemon of ours would, for the
// stand-ins' own tests.
//
//   tq_peer_client HOST PORT CODE SENDER RECEIVER [--answer] [ITEM...]
//
// ITEM is i:N (XDR int), s:TEXT (string) or e:N (integer element).  Prints
// the answer ("int:N"), "-" when none was due, or "closed"; exits 0 when
// the exchange went through, 1 when not, 2 for bad usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peers/lib/PeerOptions.h"
#include "peers/lib/PeerRequest.h"

int main(int argc, char** argv) {
    auto usage = [] {
        std::fprintf(stderr, "usage: tq_peer_client HOST PORT CODE SENDER RECEIVER [--answer] [i:N|s:TEXT|e:N ...]\n");
        return 2;
    };
    if (argc < 6) return usage();
    int port = 0, code = 0, sender = 0, receiver = 0;
    if (!parsePeerInt(argv[2], &port) || port <= 0 || port > 65535 || !parsePeerInt(argv[3], &code) || code < 0 ||
        !parsePeerInt(argv[4], &sender) || !parsePeerInt(argv[5], &receiver))
        return usage();
    bool answer = false;
    std::vector<PeerItem> items;
    for (int i = 6; i < argc; ++i) {
        std::string a = argv[i];
        int v = 0;
        if (a == "--answer") {
            answer = true;
        } else if (a.rfind("s:", 0) == 0) {
            items.push_back(PeerItem::str(a.substr(2)));
        } else if (a.rfind("i:", 0) == 0 && parsePeerInt(a.substr(2), &v)) {
            items.push_back(PeerItem::integer(v));
        } else if (a.rfind("e:", 0) == 0 && parsePeerInt(a.substr(2), &v)) {
            items.push_back(PeerItem::element(v));
        } else {
            return usage();
        }
    }
    auto r = sendPeerRequest(argv[1], port, code, sender, receiver, items, answer, 5000);
    std::lock_guard<std::mutex> g(r->lock);
    if (!r->ok) {
        std::printf("closed\n");
        return 1;
    }
    std::printf("%s\n", r->answer ? ("int:" + std::to_string(*r->answer)).c_str() : "-");
    return 0;
}
