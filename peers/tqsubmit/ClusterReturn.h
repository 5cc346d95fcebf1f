// The return data of a job sent to another cluster: tqsubmit listens on a
// port of its own, sends it with the job, and after printing the job id
// waits for the records the schedds send there (RemoteReturnCmd, 136): the
// assignment to the local outbound schedd and to the remote inbound one,
// and the other cluster's answer, which its schedd passes back through the
// schedd the job was submitted to.  Records are taken only from that schedd
// and only for the job.
//
// The wait ends with the other cluster's answer to the submission, with an
// error record (data type 1, negative result: exit 1) or an undecodable one
// (exit 1), or after TQSUBMIT_RETURN_WAIT seconds (default 60; 0 waits not
// at all).
#pragma once

#include <string>

class TqClusterReturn {
public:
    TqClusterReturn() = default;
    TqClusterReturn(const TqClusterReturn&) = delete;
    TqClusterReturn& operator=(const TqClusterReturn&) = delete;
    ~TqClusterReturn();

    // Listens on a port of any address; false with the reason.
    bool open(std::string* why);
    int port() const { return port_; }
    // Prints the text of each record for `jobId` from `schedd` as it comes;
    // the program's exit code.
    int wait(const std::string& jobId, const std::string& schedd);

private:
    // The records of one connection; false once the wait is over (`rc` set).
    bool serve(int fd, const std::string& jobId, const std::string& schedd, int* rc);

    int listener_ = -1;
    int port_ = 0;
};
