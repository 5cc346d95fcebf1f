/*
 * Keeps a "-d" proxy child running under the job owner's identity behind a counted handle. start
 * spawns the child and hands it the credential; the last rel_ref runs the destructor, which ends
 * the child and drops the reference on its process object. lock_ guards both the count and the
 * ended_ mark.
 */
#include "schedd/proxy/CredentialProxy.h"

#include "schedd/model/ZmJobModel.h"
#include "schedd/proxy/UserProxyProcess.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/log/dprintf.h"

StepProxyProcess* CredentialProxy::start(ZmJob* job, ZmStep* step) {
    static const char* fn = TQ_FUNC;
    const string stepIdText = step ? step->id() : string();
    const char* stepId = stepIdText.c_str();
    if (!job || !dynamic_cast<Credential*>(job->credential())) {
        dprintfx(D_ALWAYS, "%s: Step %s has no credential to start a credential proxy for.\n", fn, stepId);
        return nullptr;
    }
    auto* cp = new CredentialProxy();
    cp->proxy_ = new UserProxyProcess("-d", job, cp->text_);
    int n = cp->proxy_->get_ref(fn);
    dprintfx(UserProxyProcess::D_REFS, "%s: User proxy process reference count incremented to %d\n", fn, n);
    int rc = cp->proxy_->spawnChild();
    if (rc == 0) rc = cp->proxy_->giveChildIdentity();
    if (rc != 0) {
        // Here -2 with a pid means the child runs but did not take on the identity. It is stopped
        // before text_ is logged because stopping can add its last error output.
        if (rc == -2 && cp->proxy_->childPid() > 0) cp->proxy_->childTermination();
        dprintfx(D_ALWAYS, "%s: The credential proxy of step %s did not start: %s", fn, stepId, cp->text_.c_str());
        // ended_ makes the destructor's kill return at once; dropping the single reference then
        // deletes cp and releases the proxy.
        cp->ended_ = true;
        cp->refs_ = 1;
        cp->rel_ref(fn);
        return nullptr;
    }
    dprintfx(UserProxyProcess::D_PROXY, "%s: Credential proxy of step %s runs as pid %d.\n", fn, stepId,
             static_cast<int>(cp->proxy_->childPid()));
    cp->refs_ = 1;
    return cp;
}

CredentialProxy::~CredentialProxy() {
    static const char* fn = TQ_FUNC;
    kill(15);
    if (proxy_) {
        int n = proxy_->rel_ref(fn);
        dprintfx(UserProxyProcess::D_REFS, "%s: User proxy process reference count decremented to %d\n", fn, n);
    }
}

int CredentialProxy::get_ref(const char*) {
    std::lock_guard<std::mutex> g(lock_);
    return ++refs_;
}

int CredentialProxy::rel_ref(const char*) {
    int n;
    {
        std::lock_guard<std::mutex> g(lock_);
        n = --refs_;
    }
    // Deleted outside the lock, because the destructor calls kill, which takes lock_ again.
    if (n == 0) delete this;
    return n;
}

int CredentialProxy::kill(int) {
    std::lock_guard<std::mutex> g(lock_);
    if (ended_ || !proxy_) return 0;
    ended_ = true;
    proxy_->childTermination();
    if (!text_.empty()) dprintfx(UserProxyProcess::D_PROXY, "%s: %s", TQ_FUNC, text_.c_str());
    return 0;
}
