// tq_user_client: a user's query (31) or reservation request (123) to a
// schedd, for the cluster tests.
//
//   tq_user_client query [-s HOST] [-p PORT] [-c COMM] [-m MUNGE] [-t MS] [--uid N] [--user NAME]
//                  [--flags N] [--jobs ID,...] [--steps ID,...] [--owners NAME,...]
//   tq_user_client reserve [-s HOST] [-p PORT] [-c COMM] [-m MUNGE] [--start T] [--duration S]
//                  [--machines M,...] [--period S] [--end T] [--step ID] [--bind]
//
// Without -s the request goes to the schedd's Unix socket in COMM (default
// /tmp); with -s over TCP, signed through munged.  The uid and user name
// claimed default to the caller's own; -t is the time-out of every read and
// write in milliseconds (default 10000).  A query prints one line per job
// ("ID owner=NAME steps=ID,ID@RESERVATION") and then "end:N"; a reservation request
// prints "rc:N(NAME) number:N host:HOST".  Exits 0 when the exchange went
// through, 1 when it did not, 2 for bad usage.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "peers/lib/UserRequests.h"

namespace {

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

void fill(Vector<string>& v, const std::string& text) {
    for (const std::string& s : splitList(text)) v.insert(string(s.c_str()));
}

int usage() {
    std::fprintf(stderr, "usage: tq_user_client query|reserve [-s HOST] [-p PORT] [-c COMM] [-m MUNGE] [options]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode != "query" && mode != "reserve") return usage();
    PeerUserTarget t;
    int uid = static_cast<int>(getuid());
    std::string user;
    if (struct passwd* pw = getpwuid(getuid())) user = pw->pw_name;
    QueryParms q;
    TqMakeReservationParms r;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool flag = a == "--bind";
        if (flag) {
            r.bind = 1;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "-s") {
            t.host = v;
        } else if (a == "-p") {
            t.port = std::atoi(v.c_str());
        } else if (a == "-c") {
            t.comm = v;
        } else if (a == "-t") {
            t.timeoutMs = std::atoi(v.c_str());
        } else if (a == "-m") {
            t.mungeSocket = v;
        } else if (a == "--uid") {
            uid = std::atoi(v.c_str());
        } else if (a == "--user") {
            user = v;
        } else if (mode == "query" && a == "--flags") {
            q.queryFlags = std::atoi(v.c_str());
        } else if (mode == "query" && a == "--jobs") {
            fill(q.jobIds, v);
        } else if (mode == "query" && a == "--steps") {
            fill(q.stepIds, v);
        } else if (mode == "query" && a == "--owners") {
            fill(q.owners, v);
        } else if (mode == "reserve" && a == "--start") {
            r.startTime = std::atoll(v.c_str());
        } else if (mode == "reserve" && a == "--duration") {
            r.duration = std::atoi(v.c_str());
        } else if (mode == "reserve" && a == "--machines") {
            fill(r.machines, v);
        } else if (mode == "reserve" && a == "--period") {
            r.period = std::atoi(v.c_str());
        } else if (mode == "reserve" && a == "--end") {
            r.endTime = std::atoll(v.c_str());
        } else if (mode == "reserve" && a == "--step") {
            r.stepId = string(v.c_str());
            r.kind = TqMakeReservationParms::KIND_JOBSTEP;
        } else {
            return usage();
        }
    }
    std::string why;
    if (mode == "query") {
        q.uid = uid;
        q.userName = string(user.c_str());
        std::vector<PeerQueriedJob> jobs;
        const int end = peerQuery(t, q, &jobs, &why);
        for (const PeerQueriedJob& j : jobs) {
            std::string steps;
            for (size_t i = 0; i < j.steps.size(); ++i) {
                if (i) steps += ',';
                steps += j.steps[i];
                if (i < j.reservations.size() && !j.reservations[i].empty()) steps += "@" + j.reservations[i];
            }
            std::printf("%s owner=%s steps=%s\n", j.id.c_str(), j.owner.c_str(), steps.c_str());
        }
        if (end < 0) {
            std::printf("closed: %s\n", why.c_str());
            return 1;
        }
        std::printf("end:%d\n", end);
        return 0;
    }
    r.uid = uid;
    r.userName = string(user.c_str());
    PeerReservationAnswer a;
    if (!peerMakeReservation(t, r, &a, &why)) {
        std::printf("closed: %s\n", why.c_str());
        return 1;
    }
    std::printf("rc:%d(%s) number:%d host:%s\n", a.rc, reservation_rc(a.rc), a.number, a.host.c_str());
    return 0;
}
