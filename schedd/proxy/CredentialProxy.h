// The credential proxy of a step: a tquserproxy child that has taken on the
// step owner's identity on this machine and stays ready for as long as the
// step record holds it.  SendCredentials (81) gives a credential that asks
// for a proxy to the step's starters only once one runs; the step record
// ends it (SIGTERM) when it goes.  The child waits, as the owner, for a
// delete list that never comes: it holds nothing but the identity, and
// touches no file.
#pragma once

#include <mutex>

#include "schedd/model/ScheddRecords.h"
#include "tqrapi/text/tqstring.h"

class UserProxyProcess;
class ZmJob;
class ZmStep;

class CredentialProxy : public StepProxyProcess {
public:
    // Starts the proxy of the step's job owner: one reference for the
    // caller, or null (the reason logged) when the child did not start or
    // did not become the user.  The starter seam of ScheddStep.
    static StepProxyProcess* start(ZmJob* job, ZmStep* step);

    int get_ref(const char* tag) override;
    int rel_ref(const char* tag) override;
    // Ends the child (any signal asked for: SIGTERM and the wait of the
    // user proxy); later calls do nothing.
    int kill(int sig) override;

    UserProxyProcess* process() const { return proxy_; }
    // What the child wrote to its standard error when it ended.
    const string& text() const { return text_; }

private:
    CredentialProxy() = default;
    ~CredentialProxy() override;

    std::mutex lock_;
    int refs_ = 0;
    bool ended_ = false;
    string text_;
    UserProxyProcess* proxy_ = nullptr;
};
