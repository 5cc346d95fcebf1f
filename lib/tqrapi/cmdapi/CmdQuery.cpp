// The command interface's queries of the resource manager.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/ConfigStanzas.h"
#include "config/TqConfig.h"
#include "tqrapi/cmdapi/ApiProcess.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/cmdapi/CmdApiInternal.h"
#include "tqrapi/cmdapi/QueryWire.h"
#include "tqrapi/cmdapi/WlmStat.h"
#include "tqrapi/cmdapi/WlmWire.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/JobParms.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/security/UserIdentity.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tquser.h"
#include "tqrapi/trans/ProtocolVersion.h"
#include "tqrapi/trans/TqSocket.h"
#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

namespace {

// The resource manager's own name in messages.
constexpr const char* kResMgrName = "Talvo_resource_mgr";
constexpr const char* kUnixStreamName = "resource_mgr_stream";
constexpr int kDefaultPort = 9618;
// How long the command waits for the resource manager, per read or write.
constexpr int kTimeoutMs = 120000;
// Counts per connection attempt, not per query: each manager tried gets its own 10 s, and the
// local one can use it twice, on the Unix socket and then on the port.
constexpr int kConnectMs = 10000;
// How long the interface's opening waits for each resource manager.
constexpr int kProbeMs = 2000;

// Deletes an error already held in *error, so the caller's pointer must be null or a live error on
// entry, not uninitialized. Takes ownership of e in both branches.
void setError(TqError** error, TqError* e) {
    if (error) {
        delete *error;
        *error = e;
    } else {
        delete e;
    }
}

int fail(TqError** error, int rc, TqError* e) {
    setError(error, e);
    return rc;
}

// Takes the reference that tq_release_query_objects later gives back under the same name; elements
// that are not contexts carry no reference.
void holdRecord(Element* e) {
    if (e && e->type() == TQ_ELEM_CONTEXT) static_cast<Context*>(e)->get_ref("tqr_query");
}

} // namespace

// Owns all that a run brought. The entries of answer are bare pointers to objects kept alive by
// records or machines, so they are valid only until clearAnswer runs. For a machine answer records
// stays empty and machines holds the references.
struct TqrQuery {
    int kind = 0;
    QueryParms* parms = nullptr;      // one reference held
    std::vector<Element*> records;    // what the answer brought, held
    std::vector<TqMachine*> machines; // the machines of a machine answer, held
    std::vector<void*> answer;        // null-terminated once answered
    int admin = -1;

    ~TqrQuery() {
        clearAnswer();
        if (parms) parms->rel_ref("tqr_query");
    }
    // Ends the life of the pointers handed out by the last run. It also resets admin to -1, so a
    // new flag has to be stored after this call, not before it.
    void clearAnswer() {
        for (TqMachine* m : machines) m->rel_ref("tqr_query");
        machines.clear();
        tq_release_query_objects(&records);
        answer.clear();
        admin = -1;
    }
};

// ---- the wire -----------------------------------------------------------------------

unsigned tq_query_answer_route(int code) {
    // Workload queries have no route here, as their answers come through tq_wlm_exchange; they get
    // 0 like an unknown code.
    switch (code) {
        case TQ_QUERY_JOBS_CODE: return TQ_ROUTE_RM_JOB_ANSWER;
        case TQ_QUERY_MACHINES_CODE: return TQ_ROUTE_RM_MACHINE_ANSWER;
        case TQ_QUERY_REGIONS_CODE: return TQ_ROUTE_RM_REGION_ANSWER;
        default: return 0;
    }
}

// Expects each context in the list to carry a "tqr_query" reference. Null entries are skipped, and
// the list ends empty, so a second call on it does nothing.
void tq_release_query_objects(std::vector<Element*>* objects) {
    for (Element* e : *objects) {
        if (!e) continue;
        if (e->type() == TQ_ELEM_CONTEXT)
            static_cast<Context*>(e)->rel_ref("tqr_query");
        else
            e->deallocate();
    }
    objects->clear();
}

int tq_read_query_answer(TqStream& s, int code, int objectType, std::vector<Element*>* objects, int* ending,
                         int maxObjects) {
    return tq_read_routed_answer(s, tq_query_answer_route(code), objectType, objects, ending, maxObjects);
}

// Collects objects until an integer element ends the answer. Two jobs followed by the integer 1
// give two held objects, *ending 1 and the result 1. On the result 0 the list is empty and *ending
// is untouched, so a caller never sees part of an answer.
int tq_read_routed_answer(TqStream& s, unsigned route, int objectType, std::vector<Element*>* objects, int* ending,
                          int maxObjects) {
    // This drops pointers without releasing them, so the list must not hold references when it is
    // passed in.
    objects->clear();
    s.setRouteFlag(route);
    tqwire::decode(s);
    if (!tqwire::skipRecord(s)) return 0;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            if (e) tq_release_element(e);
            tq_release_query_objects(objects);
            return 0;
        }
        // The integer is the end mark, and it is tested before the object limit so that a list
        // filled exactly to maxObjects can still end normally.
        if (e->type() == TQ_ELEM_INT) {
            int v = 0;
            e->to_int(v);
            e->deallocate();
            *ending = v;
            // The result is ignored because the answer is complete once its integer has been read.
            tqwire::skipRecord(s);
            return 1;
        }
        // An object of another type or one too many spoils the whole answer: with maxObjects 2, a
        // third object releases the two already held and gives 0.
        if (e->type() != TQ_ELEM_CONTEXT || e->sub_type() != objectType ||
            static_cast<int>(objects->size()) >= maxObjects) {
            tq_release_element(e);
            tq_release_query_objects(objects);
            return 0;
        }
        // Held only after the checks above, which is why the refusals there release e by
        // tq_release_element and not by a named reference.
        holdRecord(e);
        objects->push_back(e);
    }
}

// ---- preparing --------------------------------------------------------------------------

namespace {

// The 0 for an unknown kind is not reached from tqr_query_set, which checks the range first. A new
// kind needs an entry here, in objectTypeOf and in takes.
int queryCode(int kind) {
    switch (kind) {
        case TQR_QUERY_REGIONS: return TQ_QUERY_REGIONS_CODE;
        case TQR_QUERY_JOBS: return TQ_QUERY_JOBS_CODE;
        case TQR_QUERY_MACHINES: return TQ_QUERY_MACHINES_CODE;
        case TQR_QUERY_WLM: return TQ_QUERY_WLM_CODE;
        default: return 0;
    }
}

// The sub_type that the objects of an answer must have; tq_read_routed_answer refuses the answer
// at the first one that differs.
int objectTypeOf(int kind) {
    switch (kind) {
        case TQR_QUERY_REGIONS: return TQ_STANZA_REGION;
        case TQR_QUERY_JOBS: return TQ_TYPE_JOB;
        case TQR_QUERY_MACHINES: return TQ_TYPE_MACHINE;
        case TQR_QUERY_WLM: return TQ_TYPE_WLM_STAT;
        default: return 0;
    }
}

// Whether the kind takes the filter type.
bool takes(int kind, int type) {
    switch (kind) {
        case TQR_QUERY_JOBS:
            return type == TQR_FILTER_USERS || type == TQR_FILTER_JOBS || type == TQR_FILTER_STEPS ||
                   type == TQR_FILTER_HOSTS;
        case TQR_QUERY_MACHINES: return type == TQR_FILTER_HOSTS;
        case TQR_QUERY_WLM: return type == TQR_FILTER_STEPS;
        default: return false;
    }
}

void appendTexts(Vector<string>& to, char** list) {
    for (char** p = list; *p; ++p) to.insert(string(*p));
}

void fillRequester(QueryParms& q) {
    q.uid = static_cast<int>(getuid());
    struct passwd pw;
    char* buf = static_cast<char*>(std::malloc(128));
    // A user without a password entry is no failure: userName is left as it was and the query goes
    // out with the uid and host name.
    if (buf && getpwuid_tq(getuid(), &pw, &buf, 128) == 0 && pw.pw_name) q.userName = pw.pw_name;
    std::free(buf);
    q.hostName = tqsock::localHostName().c_str();
}

} // namespace

// Checks the plain arguments before making anything. After that the parameters live by one
// reference, which a bad filter gives back and which success passes on to the TqrQuery, whose
// destructor releases it. *query is written only on success.
int tqr_query_set(TqrResmgrHandle* handle, TqrQuery** query, int kind, int count, TqrQueryFilter* filters,
                  TqError** error) {
    const char* me = dprintf_command();
    if (!tqr_handle_open(handle))
        return fail(error, -1, new TqError(-1, 1, nullptr, "%s: The command interface is not open.\n", me));
    if (!query) return fail(error, -1, new TqError(-1, 1, nullptr, "%s: No query handle was given.\n", me));
    // Relies on the kinds being numbered without gaps, from TQR_QUERY_REGIONS (0) to TQR_QUERY_WLM
    // (3).
    if (kind < TQR_QUERY_REGIONS || kind > TQR_QUERY_WLM)
        return fail(error, -1, new TqError(-1, 1, nullptr, "%s: The query object kind %d is not known.\n", me, kind));
    // A null filter array is accepted as long as count is 0.
    if (count < 0 || count > TQR_MAX_FILTERS || (count > 0 && !filters))
        return fail(error, -1,
                    new TqError(-1, 1, nullptr, "%s: A query takes at most %d filters (%d given).\n", me,
                                TQR_MAX_FILTERS, count));
    auto* q = new QueryParms(queryCode(kind));
    q->get_ref("tqr_query");
    q->objectKind = kind;
    for (int i = 0; i < count; ++i) {
        const TqrQueryFilter& f = filters[i];
        if (!takes(kind, f.type) || !f.list) {
            q->rel_ref("tqr_query");
            return fail(
                error, -1,
                new TqError(-1, 1, nullptr, "%s: The query filter of type %d does not suit a query of kind %d.\n", me,
                            f.type, kind));
        }
        // Each filter adds its flag to those already set, so users plus hosts send QUERY_USER and
        // QUERY_HOST together; two filters of the same type extend one list.
        switch (f.type) {
            case TQR_FILTER_USERS:
                appendTexts(q->owners, f.list);
                q->queryFlags |= QUERY_USER;
                break;
            case TQR_FILTER_JOBS:
                appendTexts(q->jobIds, f.list);
                q->queryFlags |= QUERY_JOBID;
                break;
            case TQR_FILTER_STEPS:
                appendTexts(q->stepIds, f.list);
                q->queryFlags |= QUERY_STEPID;
                break;
            case TQR_FILTER_HOSTS:
                appendTexts(q->hosts, f.list);
                q->queryFlags |= QUERY_HOST;
                break;
        }
    }
    // Set only when no filter left a flag, so QUERY_ALL is not mixed with a narrower selection
    // here.
    if (q->queryFlags == 0) q->queryFlags = QUERY_ALL;
    fillRequester(*q);
    auto* tq = new TqrQuery;
    tq->kind = kind;
    tq->parms = q;
    *query = tq;
    return 0;
}

// ---- running ------------------------------------------------------------------------------

namespace {

// The outcome of one exchange with one resource manager.
enum Exchange { EX_DONE, EX_NO_CONNECTION, EX_BROKEN };

// Sends the request and reads the answer on one connection. The query's earlier answer is replaced
// only once the new one has been read to its end; a broken exchange leaves it in place.
Exchange exchange(int fd, TqrQuery& q, std::string* why) {
    TqStream* s = tqwire::openStream(fd);
    if (!s) return EX_NO_CONNECTION;
    tqwire::setTimeoutMs(*s, kTimeoutMs);
    const int code = queryCode(q.kind);
    Element* parms = q.parms;
    int ok = tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_RESMGR, code), TQ_PROTOCOL_CURRENT) &&
             tq_route_item(*s, parms) && tqwire::endRecord(*s);
    std::vector<Element*> objects;
    int ending = 0;
    if (ok) ok = tq_read_query_answer(*s, code, objectTypeOf(q.kind), &objects, &ending);
    // Closed before the outcome is looked at, so that success and failure both end the connection
    // here.
    tqwire::closeStream(s);
    if (!ok) {
        *why = "the answer broke off or could not be read";
        return EX_BROKEN;
    }
    // Has to come before admin is set, because it resets the flag to -1.
    q.clearAnswer();
    q.admin = ending;
    for (Element* e : objects) {
        if (q.kind == TQR_QUERY_MACHINES) {
            TqMachine* m = static_cast<TqMachineRecord*>(static_cast<Context*>(e))->machine();
            if (m) {
                // This reference of its own lets the machine outlive the record it came in, which
                // is released further down.
                m->get_ref("tqr_query");
                q.machines.push_back(m);
                q.answer.push_back(m);
            }
        } else {
            q.answer.push_back(static_cast<Context*>(e));
        }
    }
    if (q.kind == TQR_QUERY_MACHINES)
        tq_release_query_objects(&objects); // the machines are held on their own
    else
        q.records = std::move(objects);
    // The null is added only behind real entries: two machines make an array of three, while no
    // machines leave it empty, which the caller turns into a null answer.
    if (!q.answer.empty()) q.answer.push_back(nullptr);
    return EX_DONE;
}

// Runs before each exchange, so that the job, machine and configuration record types are
// registered by the time an answer is decoded.
void registerAllocators() {
    tq_job_model_init();
    TqMachineRecord::registerAllocator();
    tq_register_config_records();
}

} // namespace

// Checks the arguments, prepares the credential and then takes one of two paths: a workload query
// goes to the named startd, any other to the first resource manager that can be reached. *answer
// is null from the start, so it stays null on each failure.
int tqr_query_get_data(TqrResmgrHandle* handle, TqrQuery* query, int source, const char* host, void*** answer,
                       TqError** error) {
    const char* me = dprintf_command();
    if (answer) *answer = nullptr;
    if (!tqr_handle_open(handle))
        return fail(error, -1, new TqError(-1, 1, nullptr, "%s: The command interface is not open.\n", me));
    if (!query || !answer) return fail(error, -1, new TqError(-1, 1, nullptr, "%s: No query was given.\n", me));
    const bool wlm = query->kind == TQR_QUERY_WLM;
    // The first test wants a workload kind and the startd source to come together, so kind 1 with
    // source 1 fails. Kind 1 with source 5 passes it, both sides being false, and is caught by the
    // second test.
    if (wlm != (source == TQR_SOURCE_STARTD) || (source != TQR_SOURCE_RESMGR && source != TQR_SOURCE_STARTD))
        return fail(error, -1,
                    new TqError(-1, 1, nullptr,
                                wlm ? "%s: The statistics of a startd are asked of the startd of a host.\n"
                                    : "%s: Only the statistics of a startd are asked of a startd.\n",
                                me));
    if (wlm && (!host || !*host))
        return fail(error, -1, new TqError(-1, 1, nullptr, "%s: No host was named for the statistics.\n", me));
    ResourceManagerApiProcess* p = handle->process;
    std::vector<std::string> managers = p ? p->resourceManagerList() : std::vector<std::string>();
    // A workload query skips this check because it contacts the host it was given and needs no
    // manager list.
    if (!wlm && (managers.empty() || managers.front().empty()))
        return fail(error, -1,
                    new TqError(-1, 1, nullptr,
                                "%s: The resource manager is not defined in the Talvoren configuration file.\n", me));
    registerAllocators();

    // The proof of the user; without munged the query is still answered,
    // the requester then counts as no administrator.  A startd makes no
    // use of it, so the user's credential is not handed to one.
    Vector<unsigned> auth{0, 5};
    // Emptied at each run, so a credential from an earlier run is not sent again when making a new
    // one fails.
    query->parms->authenticity.clear();
    if (!wlm && enCryptData(query->parms, auth) != 0)
        dprintfx(D_DAEMON, "%s: The query goes without a credential of the user.\n", me);

    std::string rm, why;
    if (wlm) {
        std::vector<Element*> objects;
        int ending = 0;
        const TqWlmExchange ex = tq_wlm_exchange(query->parms, host, kConnectMs, kTimeoutMs, &objects, &ending, &why);
        if (ex != TQ_WLM_DONE)
            return fail(error, 1,
                        new TqError(1, 1, nullptr, "%s: The Talvo_startd on %s: %s.\n", me, host, why.c_str()));
        // Same order as in exchange: the old answer goes first, then the flag is stored, then the
        // new objects are taken over.
        query->clearAnswer();
        query->admin = ending;
        for (Element* e : objects) query->answer.push_back(static_cast<WlmStat*>(static_cast<Context*>(e)));
        query->records = std::move(objects);
        // The terminator must be in place before data() is taken, since push_back can move the
        // array.
        if (!query->answer.empty()) query->answer.push_back(nullptr);
        *answer = query->answer.empty() ? nullptr : query->answer.data();
        return 0;
    }
    // Only connecting moves on through the list of managers. Once one has taken the connection, a
    // broken exchange is reported and not repeated with the next.
    int fd = tqr_connect_resmgr(p, kConnectMs, &rm, &why);
    if (fd < 0)
        return fail(error, 1,
                    new TqError(1, 1, nullptr, "%s: The %s cannot be reached: %s.\n", me, kResMgrName, why.c_str()));
    if (exchange(fd, *query, &why) == EX_DONE) {
        *answer = query->answer.empty() ? nullptr : query->answer.data();
        return 0;
    }
    return fail(
        error, 1,
        new TqError(1, 1, nullptr, "%s: The answer of the %s on %s: %s.\n", me, kResMgrName, rm.c_str(), why.c_str()));
}

// Tries the managers in configured order and gives the caller the first open descriptor, to be
// closed by the caller. *host and the process object's host change only on success, so a failed
// search keeps the earlier choice.
int tqr_connect_resmgr(ResourceManagerApiProcess* p, int connectMs, std::string* host, std::string* why) {
    std::vector<std::string> managers = p ? p->resourceManagerList() : std::vector<std::string>();
    auto get = [](const std::string& k) { return TqConfig::clusterValue(k); };
    const std::string comm = TqConfig::clusterValue("COMM").empty() ? TQ_DEFAULT_COMM : TqConfig::clusterValue("COMM");
    const int port = tq_lookup_port(get, "RESOURCE_MGR_PORT", kDefaultPort);
    const std::string local = tqsock::localHostName();
    *why = "no resource manager is configured";
    for (const std::string& rm : managers) {
        // If every name is empty, no attempt is made and the reason set above is what the caller
        // gets.
        if (rm.empty()) continue;
        int fd = -1;
        if (Machine::nameCompare(rm.c_str(), local.c_str()) == 0) {
            std::string path = comm + "/" + kUnixStreamName;
            fd = tqsock::connectUnix(path.c_str(), TQ_SOCK_STREAM, connectMs, why);
        }
        // Also the second chance for the local machine when its Unix socket did not answer, as fd
        // is still negative then.
        if (fd < 0) fd = tqsock::connectInet(rm.c_str(), port, TQ_SOCK_STREAM, connectMs, why);
        if (fd < 0) {
            dprintfx(D_DAEMON, "%s: The %s on %s cannot be reached: %s.\n", dprintf_command(), kResMgrName, rm.c_str(),
                     why->c_str());
            continue;
        }
        *host = rm;
        if (p) p->setResourceManagerHost(rm);
        return fd;
    }
    return -1;
}

void tqr_reach_resmgr(ResourceManagerApiProcess* p) {
    std::string host, why;
    int fd = tqr_connect_resmgr(p, kProbeMs, &host, &why);
    // No error is reported, because opening the interface succeeds without a reachable manager;
    // the host stored by tqr_init_resmgr stays.
    if (fd < 0) return;
    // The end of a batch: the daemon closes the connection quietly.
    if (TqStream* s = tqwire::openStream(fd)) {
        tqwire::setTimeoutMs(*s, kProbeMs);
        if (tqwire::writeHeader(*s, tqRouteWord(TQ_KIND_API, TQ_KIND_RESMGR, 0), TQ_PROTOCOL_CURRENT))
            tqwire::endRecord(*s);
        tqwire::closeStream(s);
    }
}

// Needs the interface still open, so queries have to be freed before tqr_free_resmgr. A null
// query, or one freed already and set to null, gives 0.
int tqr_query_free_data(TqrResmgrHandle* handle, TqrQuery** query, TqError** error) {
    if (!tqr_handle_open(handle))
        return fail(error, -1,
                    new TqError(-1, 1, nullptr, "%s: The command interface is not open.\n", dprintf_command()));
    if (query && *query) {
        delete *query;
        *query = nullptr;
    }
    return 0;
}

int tqr_query_admin_flag(const TqrQuery* query) { return query ? query->admin : -1; }

// The query keeps its reference, so the pointer must not be released by the caller or used after
// the query is freed.
QueryParms* tqr_query_parms(TqrQuery* query) { return query ? query->parms : nullptr; }
