// The starter's requests to the schedd that ordered a step: SendJobStep
// (88), SendExecutable (59) and SendCredentials (81), any number of them on
// one connection (the schedd serves one request after the other).
#pragma once

#include <string>

class Element;
class Job;
class TqStream;

class StarterConnection {
public:
    StarterConnection() = default;
    ~StarterConnection();
    StarterConnection(const StarterConnection&) = delete;
    StarterConnection& operator=(const StarterConnection&) = delete;

    // Connects to the schedd's port; false with the reason.
    bool open(const std::string& host, int port, std::string* why);
    void close();
    TqStream* stream() { return s_; }
    // Sends the header of request `code` as `sender` (a daemon kind).
    bool header(int sender, int code);

    // 88: the schedd's answer (1 the job follows, 0 unknown step), -99 when
    // none came within `ms`.  After 1 *job holds the job (release it with
    // tq_release_element) and the starter's acknowledgement is sent.
    int jobStep(const std::string& stepId, Job** job, int ms = 30000);
    // 59: the answer (1 the file follows, 0 none), -99 when none came.
    // After 1 the bytes land in a new file `out` (mode 0700, never through
    // a link, synced; removed when they do not arrive whole: *bytes = -1).
    int executable(const std::string& stepId, const std::string& out, long long* bytes, int ms = 30000);
    // 81: the job's credential record (release it with tq_release_element)
    // or null when the schedd sent none.  With `last` the connection's end
    // follows the request, so that a schedd without a credential to send
    // ends the connection instead of leaving the starter to wait.
    Element* credentials(const std::string& stepId, bool last, int ms = 3000);

private:
    bool answered(int ms);
    bool readInt(int* v);
    TqStream* s_ = nullptr;
};
