// tq_submit_raw: a submitter that sends what no submit command builds, for
// the cluster tests (a test tool only).
//
//   tq_submit_raw SOCKET STEPS
//       asks the schedd on its Unix socket SOCKET for a job number and sends
//       a job of STEPS Idle steps as JobArrived; prints "ack N" with the
//       schedd's first answer, or "closed" when none came.
//   tq_submit_raw SOCKET STEPS API_HOST
//       the same job as an interactive job of the invoking user whose
//       submitting host is API_HOST (whatever machine it comes from).
#include <cstdio>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>
#include <ctime>
#include <string>

#include "tqrapi/job/Job.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: tq_submit_raw SOCKET STEPS [API_HOST]\n");
        return 2;
    }
    const int steps = std::atoi(argv[2]);
    std::string why;
    int fd = tqsock::connectUnix(argv[1], TQ_SOCK_STREAM, 10000, &why);
    if (fd < 0) {
        std::printf("failed: connect: %s\n", why.c_str());
        return 1;
    }
    auto* desc = new FileDesc(fd);
    desc->set_timeout(30);
    TqStream s(desc);
    string host;
    int number = -1;
    if (!tqwire::writeHeader(s, tqRouteWord(TQ_KIND_API, TQ_KIND_SCHEDD, 30), TQ_PROTOCOL_CURRENT) ||
        !s.endofrecord(TRUE)) {
        std::printf("failed: job number\n");
        return 1;
    }
    s.decode();
    if (!s.route(host) || !s.route(number) || !s.skiprecord() || number < 0) {
        std::printf("failed: job number\n");
        return 1;
    }
    Job* job = Job::allocate();
    job->get_ref("tq_submit_raw");
    job->id(string((std::string(host.c_str()) + "." + std::to_string(number)).c_str()));
    job->number = number;
    job->jobQueueKey = number;
    if (argc == 4) {
        const struct passwd* pw = getpwuid(getuid());
        if (pw) {
            job->owner = pw->pw_name;
            job->uid = static_cast<int>(pw->pw_uid);
            job->gid = static_cast<int>(pw->pw_gid);
        }
        job->kind = 1;
        job->apiFlag = 1;
        job->apiPort = 1;
        job->submitHost = argv[3];
        job->submitTime = time(nullptr);
    }
    for (int i = 0; i < steps; ++i) {
        Step* st = Step::allocate();
        st->number = i;
        job->addStep(st);
    }
    // The schedd may stop reading part-way: a failed send still reads its
    // answer.
    if (tqwire::writeHeader(s, TQ_ROUTE_SUBMIT, TQ_PROTOCOL_CURRENT)) {
        Element* e = job;
        if (tq_route_item(s, e)) s.endofrecord(TRUE);
    }
    int ack = -1;
    s.decode();
    if (s.route(ack))
        std::printf("ack %d\n", ack);
    else
        std::printf("closed\n");
    job->rel_ref("tq_submit_raw");
    return 0;
}
