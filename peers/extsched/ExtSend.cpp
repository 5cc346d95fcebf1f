// tq_ext_scheduler --send: one request of a test script to a schedd.
//
//   tq_ext_scheduler --send CODE --to HOST[:PORT] [--answers N] [--flag N] ITEM...
//
// CODE is 204, 205, 217, 220, 221 or 222; HOST may be a path of the
// schedd's Unix socket; the port is 9605 by default.  ITEM is s:TEXT (a
// string) or i:N (an int), in the request's order; for 217 the first
// s: is the step id, each m:NAME[:COUNT[:ID=CPU+CPU,...]] one machine of
// the assignment (none: an empty one) and --flag the start flag (1).  Up to
// N integers are read back, each in a record of its own (1 by default;
// 220 answers once per step).  Prints them ("int:1 int:-2") or "closed";
// exits 0 when at least one came, 1 when none did, 2 for bad usage.  Run
// by root it proves itself with the cluster key.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peers/extsched/ExtRequests.h"
#include "peers/lib/PeerOptions.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/RmStartParms.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TransWire.h"

int extSchedulerSend(int argc, char** argv) {
    auto usage = [] {
        std::fprintf(stderr,
                     "usage: tq_ext_scheduler --send 204|205|217|220|221|222 --to HOST[:PORT] [--answers N] "
                     "[--flag N] [s:TEXT|i:N|m:NAME[:COUNT[:ID=CPU+CPU,...]] ...]\n");
        return 2;
    };
    TqNetProcess::loadClusterKey(nullptr);
    tq_job_model_init();
    int code = 0, answers = 1, flag = 1, port = 9605;
    std::string host;
    struct Item {
        bool isInt;
        std::string text;
        int value;
    };
    std::vector<Item> items;
    std::vector<ExtMachine> machines;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        std::string v;
        int n = 0;
        if (a == "--send") {
            if (!next(&v) || !parsePeerInt(v, &code)) return usage();
        } else if (a == "--to") {
            if (!next(&v) || v.empty()) return usage();
            if (v[0] == '/')
                host = v;
            else if (!parsePeerTarget(v, &host, &port))
                return usage();
        } else if (a == "--answers") {
            if (!next(&v) || !parsePeerInt(v, &answers) || answers < 1) return usage();
        } else if (a == "--flag") {
            if (!next(&v) || !parsePeerInt(v, &flag)) return usage();
        } else if (a.rfind("s:", 0) == 0) {
            items.push_back({false, a.substr(2), 0});
        } else if (a.rfind("i:", 0) == 0 && parsePeerInt(a.substr(2), &n)) {
            items.push_back({true, "", n});
        } else if (a.rfind("m:", 0) == 0) {
            ExtMachine m;
            if (code != 217 || !extParseMachine(a.substr(2), &m)) return usage();
            machines.push_back(m);
        } else {
            return usage();
        }
    }
    const bool known = code == 204 || code == 205 || code == 217 || code == 220 || code == 221 || code == 222;
    if (!known || host.empty()) return usage();
    std::function<bool(TqStream&)> body;
    RmStartJobStepParms* parms = nullptr;
    if (code == 217) {
        if (items.empty() || items[0].isInt) return usage();
        parms = extStartParms(items[0].text, machines, flag);
        body = [parms](TqStream& s) {
            Element* e = parms;
            return tq_route_item(s, e) != 0;
        };
    } else {
        body = [items](TqStream& s) {
            for (const Item& it : items) {
                if (it.isInt) {
                    int v = it.value;
                    if (!tqwire::routeInt(s, v)) return false;
                } else {
                    string t(it.text.c_str());
                    if (!s.route(t)) return false;
                }
            }
            return true;
        };
    }
    ExtAnswers got = extSendRequest(host, port, code, body, answers, 10000);
    if (parms) parms->rel_ref("extStartParms");
    if (got.ints.empty()) {
        std::printf("closed\n");
        return 1;
    }
    std::string line;
    for (int v : got.ints) line += (line.empty() ? "" : " ") + std::string("int:") + std::to_string(v);
    std::printf("%s\n", line.c_str());
    return 0;
}
