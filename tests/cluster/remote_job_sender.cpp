// tq_remote_job_sender: the sending schedd's side of RemoteJobCmd (137), as
// a test tool: it builds alpha's job from a job command file as USER's
// submission, connects to another cluster's schedd on its SSL port with
// this host's certificate and carries the job through the remote job
// exchange, its input files through the installed user proxy as USER.
//
//   tq_remote_job_sender BIN SECDIR HOST PORT JCF USER NUMBER [OPTION...]
//     --no-cluster        the job has no cluster record
//     --sending CLUSTER   the sending cluster it names (default alpha)
//     --output            the running schedd's side of CopyOutputFilesCmd
//                         (58) instead: the job, then its cluster output
//                         files (read through the installed user proxy as
//                         USER) back to the submitting cluster's schedd
//     --submitting-user NAME  the submitting user the cluster record names
//                         (default USER)
//
// Prints "ack1=N ack2=N ack3=N" (-1: not read) and the submitter's view of
// each step (with --output: "ack1=N ack2=N"); exit 0 once the exchange ran,
// 1 when it could not start.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "schedd/model/ZmJobModel.h"
#include "schedd/multicluster/RemoteJobExchange.h"
#include "schedd/proxy/ClusterFiles.h"
#include "schedd/proxy/UserProxyProcess.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/JobCommandFile.h"
#include "tqrapi/security/SslFileDesc.h"
#include "tqrapi/security/SslSecurity.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: tq_remote_job_sender BIN SECDIR HOST PORT JCF USER NUMBER [OPTION...]\n");
        return 2;
    }
    const std::string bin = argv[1], secdir = argv[2], host = argv[3], jcfPath = argv[5], user = argv[6];
    const int port = std::atoi(argv[4]);
    const int number = std::atoi(argv[7]);
    bool noCluster = false, output = false;
    std::string sending = "alpha", submitting = user;
    for (int i = 8; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-cluster")
            noCluster = true;
        else if (a == "--sending" && i + 1 < argc)
            sending = argv[++i];
        else if (a == "--output")
            output = true;
        else if (a == "--submitting-user" && i + 1 < argc)
            submitting = argv[++i];
    }
    install_schedd_allocators();
    UserProxySettings ps;
    ps.bin = bin;
    char me[256] = {};
    ps.localHost = gethostname(me, sizeof me - 1) == 0 ? me : "a1";
    UserProxyProcess::configure(ps);

    // The job as alpha's schedd holds it after its submission.
    Credential* cred = Credential::ofLocalUser(user.c_str());
    if (!cred) {
        std::printf("no user %s\n", user.c_str());
        return 1;
    }
    const std::string text = slurp(jcfPath);
    TqJcf jcf;
    std::string err;
    if (tqparseM(text, &jcf, &err) != 0) {
        std::printf("bad job command file: %s\n", err.c_str());
        return 1;
    }
    TqJcfContext ctx;
    ctx.jcfPath = jcfPath;
    ctx.submitDir = jcfPath.substr(0, jcfPath.rfind('/'));
    ctx.submitHost = "a1";
    ctx.scheddHost = "a1";
    ctx.jobNumber = number;
    ctx.user = user;
    ctx.uid = cred->uid;
    ctx.gid = cred->gid;
    ctx.remote = 1;
    auto* job = static_cast<ZmJob*>(Job::allocate());
    job->get_ref("sender");
    if (tqparseV(jcf, ctx, job, &err) != 0) {
        std::printf("bad job command file: %s\n", err.c_str());
        return 1;
    }
    job->credential(*cred);
    job->submittingCredential(*cred);
    if (!noCluster) {
        auto* ci = job->clusterInfo() ? job->clusterInfo() : new ClusterInfo;
        ci->submittingCluster = "alpha";
        ci->sendingCluster = sending.c_str();
        ci->requestedCluster = "beta";
        ci->submittingUser = submitting.c_str();
        ci->sendingScheddHosts.insert(string("a1"));
        if (!job->clusterInfo()) job->clusterInfo(ci);
    } else if (job->clusterInfo()) {
        job->clusterInfo(nullptr);
    }
    // Its spool: the executables and the command file under its key.
    char tmpl[] = "/tmp/tq_sender_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string spool = tmpl;
    for (int i = 0; i < job->executables.size(); ++i)
        std::ofstream(ScheddRecovery::executablePath(spool, number, i), std::ios::binary)
            << slurp(job->executables[i].c_str());
    std::ofstream(ScheddRecovery::jcfPath(spool, number), std::ios::binary) << text;

    SslSecurity sec;
    std::string why;
    const int fd = sec.initializeSsl(secdir.c_str(), "") == 0
                       ? tqsock::connectInet(host.c_str(), port, TQ_SOCK_STREAM, 5000, &why)
                       : -1;
    if (fd < 0) {
        std::printf("handshake failed\n");
        return 1;
    }
    auto* d = new SslFileDesc(fd, &sec, true);
    if (d->sslConnect(10) != 0) {
        std::printf("handshake failed\n");
        return 1;
    }
    TqStream s(d);
    tqwire::setTimeoutMs(s, 30000);
    if (output) {
        // 58: the job, an answer (1 go on, 2 not a job of that cluster),
        // the files, the answer 1 once they are stored.
        const uint32_t r58 = tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD, 58);
        tqwire::setRouteWord(s, r58);
        int ack1 = -1, ack2 = -1;
        Element* e = job;
        RemoteJobExchange x(s, 204);
        if (tqwire::writeHeader(s, r58, 204) && tq_route_item(s, e) && tqwire::endRecord(s) && x.readAck(ack1) &&
            ack1 == 1) {
            string message;
            const int rc = cluster_files::sendClusterOutputFiles(*job, s, message, [](ZmJob&) { return 0; });
            if (rc != 0) std::printf("output files: %d %s", rc, message.c_str());
            if (rc == 0) x.readAck(ack2);
        }
        std::printf("ack1=%d ack2=%d\n", ack1, ack2);
        std::system(("rm -rf '" + spool + "'").c_str());
        job->rel_ref("sender");
        return 0;
    }
    const uint32_t route = tqRouteWord(TQ_KIND_SCHEDD, TQ_KIND_SCHEDD, RemoteJobExchange::CODE);
    tqwire::setRouteWord(s, route);
    RemoteJobExchange x(s, 204);
    int ack1 = -1, ack2 = -1, ack3 = -1;
    if (tqwire::writeHeader(s, route, 204) && x.sendJob(*job, false) && x.readAck(ack1) &&
        ack1 == REMOTE_JOB_ACCEPTED) {
        x.sendFiles(*job, spool, &why);
        if (x.readAck(ack2) && ack2 == 1) {
            string message;
            const int rc = cluster_files::sendClusterInputFiles(*job, s, message);
            if (rc != 0) std::printf("input files: %d %s", rc, message.c_str());
            if (rc == 0) x.readThirdAck(ack3);
        }
    }
    std::printf("ack1=%d ack2=%d ack3=%d\n", ack1, ack2, ack3);
    std::system(("rm -rf '" + spool + "'").c_str());
    job->rel_ref("sender");
    return 0;
}
