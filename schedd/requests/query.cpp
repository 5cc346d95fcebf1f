/*
 * Answers a question about the schedd's jobs on the connection that asked it. The handler decodes
 * the parameters, holds the claimed uid and user name against the user the connection proves, and
 * then picks one of three walks by the flag bits. Each walk gathers its jobs with a reference
 * apiece, lets sendJobs route them and give the references back, and closes with the ending
 * integer. While a job is being encoded, enableRoute decides which of its steps go, so
 * scheddQueryIds has to fill stepFilter and adjust the flags before it sends.
 */
#include "schedd/requests/query.h"

#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "schedd/ScheddOutbound.h"
#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ScheddTrees.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/JobFields.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/Step.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tquser.h"

namespace {

constexpr const char* kQueryTag = "QueryInboundTransaction";

// The answer's end; a failure is logged by the sender.
void endAnswer(TqStream& s) {
    s.encode();
    scheddSendEndingInteger(s);
}

// Routes the chosen jobs, each under its own shared lock, and gives their
// references back; a job that cannot be routed is passed over.
int sendJobs(TqStream& s, const std::vector<ScheddJob*>& jobs) {
    static const char* fn = TQ_FUNC;
    s.encode();
    int sent = 0;
    for (ScheddJob* sj : jobs) {
        sj->ShareLock(fn);
        s.setRouteFlag(TQ_ROUTE_QUERY_ANSWER);
        Element* e = sj->job;
        // A job without a record, or one that fails to route, only misses the count: the unlock
        // and the release below still run, so lock and reference stay balanced.
        if (e && tq_route_item(s, e)) ++sent;
        sj->UnLock(fn);
        sj->rel_ref(fn);
    }
    return sent;
}

// The owner's user name: the job's credential, else its owner field.
std::string ownerOf(ScheddJob* sj) {
    if (!sj->job) return "";
    // A credential decides even when its name is empty; the owner field is used only when the job
    // has no Credential.
    if (auto* c = dynamic_cast<Credential*>(sj->job->credential())) return c->userName.c_str();
    return sj->job->owner.c_str();
}

bool contains(const Vector<string>& list, const string& v) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == v) return true;
    return false;
}

// Looks each id up under one exclusive hold of the tree lock; the found
// jobs come with a reference each, once each.
std::vector<ScheddJob*> findJobs(ScheddTrees& trees, const std::vector<string>& ids, const char* looking) {
    std::vector<ScheddJob*> found;
    ScheddTreeHold h(trees.globalScheddTreeLock, "QUERY", true);
    for (const string& id : ids) {
        dprintfx(D_PROGRESS, looking, id.c_str());
        ScheddJob* sj = trees.doFindJob(id);
        if (!sj) continue;
        // Compared by job rather than by id text, so two ids that lead to the same job send it
        // once.
        if (std::find(found.begin(), found.end(), sj) != found.end()) {
            // The lookup gave this second hit a reference too. sendJobs releases one per entry, so
            // the surplus has to go here or the job would never be freed.
            sj->rel_ref(nullptr);
            continue;
        }
        dprintfx(D_PROGRESS, "QUERY: Found job %s.\n", id.c_str());
        found.push_back(sj);
    }
    return found;
}

// The user the request proves, as uid: the Unix socket's peer, else the
// MUNGE credential of the parameters.  False, with the reason, when
// nothing proves one.
bool provenUser(TqStream& s, QueryParms* parms, uid_t* uid, std::string* why) {
    const long peer = s.peerUid();
    // Zero is a real uid (root), so only a negative value means that the socket proves nobody.
    if (peer >= 0) {
        *uid = static_cast<uid_t>(peer);
        return true;
    }
    return tq_cmdparms_user(parms, uid, why) == 0;
}

} // namespace

// Gives back the reference do_command took under the same tag. parms is null when no parameters
// were decoded.
QueryInboundTransaction::~QueryInboundTransaction() {
    if (parms) parms->rel_ref(kQueryTag);
}

int QueryInboundTransaction::validateFailure() {
    dprintfx(D_DAEMON, "QUERY: Validation check failed, returning ack. \n");
    TqStream* s = stream();
    // Stays 0 without a stream or when the integer does not go out, so status 1 means that the
    // whole ack record was sent.
    int ok = 0;
    if (s) {
        s->encode();
        int one = 1;
        if (!s->route(one)) {
            dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
        } else {
            ok = s->endofrecord(TRUE);
        }
    }
    setStatus(ok ? 1 : 0);
    return getStatus();
}

int QueryInboundTransaction::enableRoute(Element* e) {
    const int flags = parms ? parms->queryFlags : 0;
    // Any one of these bits switches the step filter off. With flags 4 | 8 = 12 the owners bit is
    // set, so whole jobs go although step ids were named.
    if (flags & (SCHEDD_QUERY_ALL | SCHEDD_QUERY_JOBID | SCHEDD_QUERY_OWNERS)) return 1;
    if (flags & SCHEDD_QUERY_STEPID) {
        // Only steps are filtered. The job itself and its other records must pass, or the named
        // steps would have nothing to arrive in.
        auto* st = e && e->sub_type() == TQ_TYPE_STEP ? dynamic_cast<Step*>(e) : nullptr;
        if (!st) return 1;
        const string id = st->id();
        return std::find(stepFilter.begin(), stepFilter.end(), id) != stepFilter.end() ? 1 : 0;
    }
    dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
    return 1;
}

void QueryInboundTransaction::do_command() {
    dprintfx(D_TRANSNAME, "@@@ Query\n");
    auto [s, d] = scheddOpenRequest<ScheddCommandHost>(*this, ScheddStreamTurn::Decode);
    if (!s) return;
    Element* e = nullptr;
    // parms is assigned only after a good decode, and a failed cast makes it null, so on both
    // failures the destructor has nothing to release.
    if (!Element::route_decode(*s, e) || !(parms = dynamic_cast<QueryParms*>(e))) {
        // What was read is not the query parameters, or not whole.
        tq_release_element(e);
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        endAnswer(*s);
        dprintfx(D_PROGRESS, "QUERY: Completed request from user %s.\n", "");
        setStatus(0);
        return;
    }
    // Held until the destructor runs; the user pointer below points into these parameters and
    // depends on it.
    parms->get_ref(kQueryTag);
    const int uid = parms->uid;
    const char* user = parms->userName.c_str();

    // The claims must agree with the user the connection proves.
    uid_t proven = 0;
    std::string why;
    if (!provenUser(*s, parms, &proven, &why)) {
        dprintfx(D_ALWAYS, "QUERY: The request of user %s (id %d) from %s proves no user: %s.\n", user, uid,
                 peer() ? peer()->name().c_str() : "an unknown address", why.c_str());
        endAnswer(*s);
        return;
    }
    // The sign is tested before the cast: uid_t is unsigned, so -1 would turn into a huge id
    // instead of failing.
    if (uid < 0 || static_cast<uid_t>(uid) != proven) {
        dprintfx(D_ALWAYS, "QUERY: The request claims user id %d but comes from user id %d; it is refused.\n", uid,
                 static_cast<int>(proven));
        endAnswer(*s);
        return;
    }
    struct passwd pw {};
    char* buf = nullptr;
    const int found = getpwuid_tq(proven, &pw, &buf, 0);
    // Copied before buf is freed, because the entry's strings may lie in that buffer.
    const std::string localName = found == 0 && pw.pw_name ? pw.pw_name : "";
    std::free(buf);
    if (found != 0) {
        dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for tqrq.\n", uid);
        endAnswer(*s);
        return;
    }
    if (localName != user) {
        dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n", user, localName.c_str(), uid);
        endAnswer(*s);
        return;
    }

    ScheddTrees& trees = d->trees();
    const int flags = parms->queryFlags;
    // The order of the tests settles mixed flags: 1 | 2 | 8 = 11 sends all jobs, and 4 | 8 = 12 is
    // a query by id whose owner list is not read.
    if (flags & SCHEDD_QUERY_ALL) {
        dprintfx(D_PROGRESS, "QUERY: Starting QUERY_ALL from user %d (%s).\n", uid, user);
        scheddQueryAll(trees, *s, *this);
    } else if (flags & (SCHEDD_QUERY_JOBID | SCHEDD_QUERY_STEPID)) {
        dprintfx(D_PROGRESS, "QUERY: Starting QUERY_ID from user %d (%s).\n", uid, user);
        scheddQueryIds(trees, *s, *this);
    } else if (flags & SCHEDD_QUERY_OWNERS) {
        dprintfx(D_PROGRESS, "QUERY: Starting QUERY from user %d (%s).\n", uid, user);
        scheddQueryOwners(trees, *s, *this);
    } else {
        dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
        endAnswer(*s);
    }
    dprintfx(D_PROGRESS, "QUERY: Completed request from user %s.\n", user);
}

int scheddQueryAll(ScheddTrees& trees, TqStream& s, QueryInboundTransaction&) {
    const int n = sendJobs(s, trees.collectJobs({}, "QUERY_ALL"));
    endAnswer(s);
    return n;
}

int scheddQueryOwners(ScheddTrees& trees, TqStream& s, QueryInboundTransaction& tx) {
    int n = 0;
    // An empty owner list chooses nobody rather than everybody; the answer is then the ending
    // integer alone.
    if (tx.parms && tx.parms->owners.size() > 0) {
        const Vector<string>& owners = tx.parms->owners;
        n = sendJobs(s, trees.collectJobs([&](ScheddJob* sj) { return contains(owners, string(ownerOf(sj).c_str())); },
                                          "QUERY"));
    }
    endAnswer(s);
    return n;
}

int scheddQueryIds(ScheddTrees& trees, TqStream& s, QueryInboundTransaction& tx) {
    QueryParms& p = *tx.parms;
    int n = 0;
    // The jobs the job-id part sent whole: the step-id part leaves them out.
    std::vector<string> sentWhole;
    if (p.queryFlags & SCHEDD_QUERY_JOBID) {
        dprintfx(D_PROGRESS, "QUERY: Starting QUERY_JOBID.\n");
        std::vector<string> ids;
        for (int i = 0; i < p.jobIds.size(); ++i) ids.push_back(p.jobIds[i]);
        std::vector<ScheddJob*> jobs = findJobs(trees, ids, "QUERY: Looking for jobid %s.\n");
        // The ids are copied before sendJobs, which gives up the references; the job pointers must
        // not be used after it.
        for (ScheddJob* sj : jobs) sentWhole.push_back(string(sj->jobId().c_str()));
        n += sendJobs(s, jobs);
    }
    for (int i = 0; i < p.stepIds.size(); ++i) tx.stepFilter.push_back(p.stepIds[i]);
    if (p.queryFlags & SCHEDD_QUERY_STEPID) {
        // With flags 2 | 4 = 6 the job-id part is done by now. Left set, its bit would make
        // enableRoute pass every step; cleared, the flags are 4 and the filter applies.
        p.queryFlags &= ~SCHEDD_QUERY_JOBID;
        dprintfx(D_PROGRESS, "QUERY: Starting QUERY_STEPID.\n");
        std::vector<string> jobIds;
        for (int i = 0; i < p.stepIds.size(); ++i) {
            string id = p.stepIds[i];
            // Leaves the job's id: "node1.1.2" becomes "node1.1". Several steps of one job thus
            // give one lookup, and jobs already sent whole are skipped.
            id.strtrunc('.');
            if (std::find(sentWhole.begin(), sentWhole.end(), id) != sentWhole.end()) continue;
            if (std::find(jobIds.begin(), jobIds.end(), id) != jobIds.end()) continue;
            jobIds.push_back(id);
        }
        n += sendJobs(s, findJobs(trees, jobIds, "QUERY: Looking for stepid %s.\n"));
    }
    endAnswer(s);
    return n;
}
