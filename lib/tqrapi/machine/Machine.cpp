/*
 * Keeps the process's machine records in an index by canonical host name, each with a reference
 * count, a protocol version and its outgoing queues by port and socket type. A name is first
 * lower-cased and resolved, through a fixed map if one is set, else through a cache and the
 * system's lookup; get_machine then finds or creates the record. queueTransaction picks or creates
 * the queue and passes the transaction on. Index, resolver, queues and version have separate
 * locks. Name lookups are done before the index lock is taken, and queues and records are released
 * after their maps are unlocked.
 */
#include "tqrapi/machine/Machine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/texthelpers.h"
#include "tqrapi/trans/MachineQueue.h"
#include "tqrapi/trans/ProtocolVersion.h"

// The factory get_machine uses for new records; a null pointer here falls back to defaultAlloc.
Machine::AllocFcn Machine::_allocFcn = &Machine::defaultAlloc;

namespace {

// The keys are results of canonicalName(). An entry holds one reference to its record, taken in
// get_machine and given up in clearIndex.
struct Index {
    std::shared_mutex lock; // "MachineSync"
    std::map<std::string, Machine*> byName;
};

Index& theIndex() {
    // Allocated and not destroyed, so code that runs during the exit of the process can still use
    // it.
    static Index* idx = new Index; // lives for the process
    return *idx;
}

// While testMap is set it is the only source of names, and neither the cache nor the system is
// asked. `lock` guards all three maps.
struct Resolver {
    std::mutex lock;
    std::optional<std::map<std::string, std::string>> testMap;
    std::optional<std::map<std::string, std::string>> hostsMap; // what clearTestResolver restores
    std::unordered_map<std::string, std::string> cache;
};

Resolver& theResolver() {
    static Resolver* r = new Resolver;
    return *r;
}

bool qualified(const std::string& s) { return s.find('.') != std::string::npos; }

// The resolved canonical name, or empty when no lookup answered.
std::string resolve(const std::string& name) {
    Resolver& r = theResolver();
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (r.testMap) {
            // A name missing from the map counts as unanswered; there is no fallback to the
            // system's lookup.
            auto it = r.testMap->find(name);
            return it == r.testMap->end() ? std::string() : tq_lower(it->second);
        }
        auto it = r.cache.find(name);
        if (it != r.cache.end()) return it->second;
    }
    // The lock is not held during the lookup, so a slow name server does not block other names.
    // Two threads may then look up the same name, and the later one overwrites the entry.
    std::string canon;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res) {
        // AI_CANONNAME puts the canonical name into the first result only, so the rest of the list
        // is not searched.
        if (res->ai_canonname) canon = tq_lower(res->ai_canonname);
        freeaddrinfo(res);
    }
    std::lock_guard<std::mutex> g(r.lock);
    // An entry does not expire. A name that failed once stays unanswered, as an empty string,
    // until the cache is cleared.
    r.cache[name] = canon; // failures are cached too
    return canon;
}

// The domain of this host's canonical name ("" when it has none).
std::string localDomain() {
    char host[256] = {0};
    // The buffer starts zeroed and its last byte is kept out of the call, so a name that was cut
    // is still terminated.
    if (gethostname(host, sizeof host - 1) != 0) return std::string();
    std::string l = tq_lower(host), c = resolve(l);
    const std::string& n = c.empty() ? l : c;
    const size_t dot = n.find('.');
    // For node1.b.c this gives b.c, the part after the first dot.
    return dot == std::string::npos ? std::string() : n.substr(dot + 1);
}

} // namespace

Machine::Machine(const char* name) : name_(name ? name : "") {}

Machine::~Machine() { deleteQueues(); }

int Machine::getServicePort(const char* service, SocketType type) {
    if (!service || !*service) return -1;
    struct servent se;
    struct servent* res = nullptr;
    char buf[1024];
    // getservbyname_r returns 0 with a null result when the service is unknown, so both have to be
    // checked.
    if (getservbyname_r(service, type == TQ_SOCK_DGRAM ? "udp" : "tcp", &se, buf, sizeof buf, &res) != 0 || !res)
        return -1;
    // s_port is in network byte order inside an int. On a little-endian machine port 80 arrives as
    // 20480 and ntohs turns it back into 80.
    return ntohs(static_cast<uint16_t>(res->s_port));
}

// Creates the queue if there is none yet. The caller gets no reference, so the pointer can go
// stale once takeQueue or deleteQueues removes the queue.
MachineQueue* Machine::getQueue(int port, SocketType type) {
    if (port <= 0 || port > 65535) return nullptr;
    std::lock_guard<std::mutex> g(queueLock_);
    return queueLocked(port, type);
}

// The caller must hold queueLock_, otherwise two threads could both miss the entry and create a
// queue each. The type is part of the key, so the stream and datagram queues of one port are
// separate.
MachineQueue* Machine::queueLocked(int port, SocketType type) {
    auto key = std::make_pair(port, static_cast<int>(type));
    auto it = queues_.find(key);
    if (it != queues_.end()) return it->second;
    MachineQueue* q = new MachineQueue(name_.c_str(), port, type);
    // The queue asks for the version when it needs it, so a later setLastKnownVersion takes
    // effect. The callback holds a bare `this` and needs the machine alive whenever it is called.
    q->setVersionSource([this] { return getLastKnownVersion(); });
    queues_.emplace(key, q);
    return q;
}

int Machine::queueTransaction(const char* service, int port, OutboundTransAction* tx, SocketType type, int) {
    if (!tx) return 0;
    // A port of zero or less means look it up by service. If that fails, the -1 is caught by the
    // range check below, `q` stays null, and the transaction is reported and not sent.
    if (port <= 0) port = getServicePort(service, type);
    MachineQueue* q = nullptr;
    if (port > 0 && port <= 65535) {
        // A reference of our own for the hand-over: the queue may be taken
        // out of the machine and released meanwhile (takeQueue).
        std::lock_guard<std::mutex> g(queueLock_);
        q = queueLocked(port, type);
        q->get_ref(TQ_FUNC);
    }
    if (!q) {
        dprintfx(D_ALWAYS, "Machine::queueTransaction: No port for service %s on %s; transaction %d not sent.\n",
                 service ? service : "(none)", name_.c_str(), tx->command());
        return 0;
    }
    // Done without queueLock_, so other threads can reach the machine's queues during the
    // hand-over; the reference taken above keeps `q` alive meanwhile.
    const int rc = q->enQueue(tx);
    q->rel_ref(TQ_FUNC);
    return rc;
}

// The machine's hold on the queue passes to the caller, since the entry is erased without a
// rel_ref. A later getQueue for the same key makes a new queue.
MachineQueue* Machine::takeQueue(int port, SocketType type) {
    std::lock_guard<std::mutex> g(queueLock_);
    auto it = queues_.find(std::make_pair(port, static_cast<int>(type)));
    if (it == queues_.end()) return nullptr;
    MachineQueue* q = it->second;
    queues_.erase(it);
    return q;
}

bool Machine::hasQueue(int port, SocketType type) {
    std::lock_guard<std::mutex> g(queueLock_);
    return queues_.count(std::make_pair(port, static_cast<int>(type))) != 0;
}

void Machine::deleteQueues() {
    std::map<std::pair<int, int>, MachineQueue*> old;
    {
        std::lock_guard<std::mutex> g(queueLock_);
        // The map is emptied under the lock and the queues are released after it. A queue
        // destroyed by rel_ref thus does not run its destructor with queueLock_ held.
        old.swap(queues_);
    }
    for (auto& [k, q] : old) q->rel_ref(TQ_FUNC);
}

Machine* Machine::defaultAlloc(const char* name) { return new Machine(name); }

namespace {
// Both the reference-count and the machine categories must be on.
bool machine_ref_trace() { return dprintf_flag_is_set(D_REFCOUNT) && dprintf_flag_is_set(D_MACHINE); }
} // namespace

int Machine::get_ref(const char* tag) {
    std::string name = name_.c_str();
    // fetch_add returns the value before the addition, so `n` is the count this very call
    // produced, even if other threads change it at once.
    int n = refs_.fetch_add(1) + 1;
    if (machine_ref_trace())
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name.c_str(), n,
                 tag ? tag : "NULL");
    return n;
}

int Machine::rel_ref(const char* tag) {
    // The name is copied first: the record may be gone when the line is
    // written.
    std::string name = name_.c_str();
    int n = refs_.fetch_sub(1) - 1;
    // More releases than references: the record may have been deleted already, so the process
    // stops here.
    if (n < 0) std::abort();
    // Exactly one caller sees 0 and deletes. After this only the locals and `tag` may be used, no
    // member.
    if (n == 0) delete this;
    if (machine_ref_trace())
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", name.c_str(), n,
                 tag ? tag : "NULL");
    return n;
}

int Machine::getLastKnownVersion() {
    // The states and counts in these trace lines are fixed texts; they are not read from the lock.
    dprintfx(D_LOCK, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             "int Machine::getLastKnownVersion()", "protocol lock", "Unknown", 0);
    std::shared_lock<std::shared_mutex> g(protocolLock_);
    dprintfx(D_LOCK, "%s : Got %s read lock.  state = %s, %d shared locks\n", TQ_FUNC, "protocol lock", "Shared Lock",
             1);
    // A negative value means that no version has been announced, and the peer is then taken to
    // speak the current protocol.
    int v = lastKnownVersion_ < 0 ? TQ_PROTOCOL_CURRENT : lastKnownVersion_;
    dprintfx(D_LOCK, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
             "int Machine::getLastKnownVersion()", "protocol lock", "Shared Lock", 1);
    return v;
}

void Machine::setLastKnownVersion(int version) {
    dprintfx(D_LOCK, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             "void Machine::setLastKnownVersion(int)", "protocol lock", "Unknown", 0);
    std::unique_lock<std::shared_mutex> g(protocolLock_);
    dprintfx(D_LOCK, "%s : Got %s write lock.  state = %s, %d shared locks\n", TQ_FUNC, "protocol lock",
             "Locked Exclusive", 0);
    // Stored as given; a negative version puts the machine back to not announced.
    lastKnownVersion_ = version;
    dprintfx(D_LOCK, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
             "void Machine::setLastKnownVersion(int)", "protocol lock", "Locked Exclusive", 0);
}

// Tells a version that was really set from the default that getLastKnownVersion gives in its
// place.
bool Machine::hasAnnouncedVersion() {
    std::shared_lock<std::shared_mutex> g(protocolLock_);
    return lastKnownVersion_ >= 0;
}

// The index lock itself, for callers that need several steps under it. It is not recursive:
// whoever holds it must not call get_machine, find_machine, machineNamePath or clearIndex.
std::shared_mutex& Machine::MachineSync() { return theIndex().lock; }

Machine* Machine::get_machine(const char* name) {
    if (!name || !*name) return nullptr;
    // Done before any lock is taken, as it may wait for a name server.
    std::string key = canonicalName(name);
    Index& idx = theIndex();
    {
        std::shared_lock<std::shared_mutex> g(idx.lock);
        auto it = idx.byName.find(key);
        if (it != idx.byName.end()) return it->second;
    }
    std::unique_lock<std::shared_mutex> g(idx.lock);
    // A second search is needed: the shared lock cannot be upgraded, and another thread may have
    // added the machine between the two locks. Without it that caller would get a different record
    // for the same host.
    auto it = idx.byName.find(key);
    if (it != idx.byName.end()) return it->second;
    // Called with the index locked exclusively, so an allocator must not come back to the index.
    Machine* m = (_allocFcn ? _allocFcn : &defaultAlloc)(key.c_str());
    if (!m) return nullptr;
    // This reference belongs to the index. The caller gets none and must take its own to keep the
    // record beyond a clearIndex().
    m->get_ref(TQ_FUNC);
    idx.byName.emplace(key, m);
    return m;
}

// Does not create a record: an unknown name gives null.
Machine* Machine::find_machine(const char* name, int withRef) {
    if (!name || !*name) return nullptr;
    std::string key = canonicalName(name);
    Index& idx = theIndex();
    std::shared_lock<std::shared_mutex> g(idx.lock);
    auto it = idx.byName.find(key);
    if (it == idx.byName.end()) return nullptr;
    // Taken while the index is still locked, so clearIndex cannot release the record in between.
    // The caller must give it back with rel_ref.
    if (withRef) it->second->get_ref(TQ_FUNC);
    return it->second;
}

void Machine::machineNamePath(const std::function<void(Machine*)>& visit) {
    Index& idx = theIndex();
    std::shared_lock<std::shared_mutex> g(idx.lock);
    // The visitor runs under the shared lock, in the order of the names. It must not call what
    // locks the index again, such as get_machine or clearIndex.
    for (auto& [k, m] : idx.byName) visit(m);
}

void Machine::clearIndex() {
    std::map<std::string, Machine*> old;
    {
        std::unique_lock<std::shared_mutex> g(theIndex().lock);
        // Swapped out first and released after the unlock, so a record's destructor does not run
        // under the index lock. A record referenced elsewhere lives on but is no longer found, and
        // the next get_machine for its name makes a new one.
        old.swap(theIndex().byName);
    }
    for (auto& [k, m] : old) m->rel_ref(TQ_FUNC);
}

std::string Machine::canonicalName(const char* name) {
    std::string l = tq_lower(name ? name : "");
    if (l.empty()) return l;
    std::string c = resolve(l);
    // A name that cannot be resolved is used in lower case as written, so it still has a stable
    // key.
    return c.empty() ? l : c;
}

int Machine::nameCompare(const char* a, const char* b) {
    std::string la = tq_lower(a ? a : ""), lb = tq_lower(b ? b : "");
    // Equal spellings need no lookup, which also makes two unresolvable but equal names match.
    if (la == lb) return 0;
    std::string ca = resolve(la), cb = resolve(lb);
    // When both are resolved, the canonical names alone decide, and aliases of one host compare as
    // equal.
    if (!ca.empty() && !cb.empty()) return ca.compare(cb) < 0 ? -1 : (ca == cb ? 0 : 1);
    // A name that no lookup answered is taken as written.  Two names that
    // carry their domains are the same machine only when they are the same
    // name: a peer's name comes from its address's lookup, and a short name
    // that happens to match says nothing about a machine of another domain.
    // A name without a domain is one of this host's domain (a host without
    // one has no machine of that name in another domain either).
    std::string na = ca.empty() ? la : ca, nb = cb.empty() ? lb : cb;
    if (qualified(na) != qualified(nb)) {
        const std::string domain = localDomain();
        // Adds the domain to whichever name lacks one. With the local domain b.c, an unresolved
        // node1 becomes node1.b.c and equals a peer of that name; with the domain x.y it becomes
        // node1.x.y and differs. Two short or two qualified names are compared as they are.
        if (!domain.empty()) (qualified(na) ? nb : na) += "." + domain;
    }
    const int r = na.compare(nb);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

void Machine::setTestResolver(const std::map<std::string, std::string>& map) {
    Resolver& r = theResolver();
    std::lock_guard<std::mutex> g(r.lock);
    std::map<std::string, std::string> m;
    // resolve() searches with lower-case names, so the keys must be lower case; the values are
    // lowered when they are read.
    for (auto& [k, v] : map) m[tq_lower(k)] = v;
    r.testMap = std::move(m);
    r.cache.clear();
}

void Machine::clearTestResolver() {
    Resolver& r = theResolver();
    std::lock_guard<std::mutex> g(r.lock);
    // Returns to the hosts-file names if useHostsFileOnly was called before; otherwise the map is
    // unset and system lookups resume.
    r.testMap = r.hostsMap;
    r.cache.clear();
}

void Machine::useHostsFileOnly(const char* path) {
    std::map<std::string, std::string> m;
    // A file that cannot be opened leaves the map empty, and it is still installed: from then on
    // no name resolves, and names are compared as written.
    if (FILE* f = std::fopen(path, "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, f)) {
            if (char* hash = std::strchr(line, '#')) *hash = '\0';
            char* save = nullptr;
            char* addr = strtok_r(line, " \t\r\n", &save);
            // Skips blank lines and those that held only a comment. The address itself is not used
            // further.
            if (!addr) continue;
            std::string canon;
            for (char* n = strtok_r(nullptr, " \t\r\n", &save); n; n = strtok_r(nullptr, " \t\r\n", &save)) {
                std::string name = tq_lower(n);
                // The first name after the address is the canonical one for the whole line. A line
                // with node1.b.c and node1 maps both to node1.b.c.
                if (canon.empty()) canon = name;
                m.emplace(name, canon); // the first line naming it wins
            }
        }
        std::fclose(f);
    }
    Resolver& r = theResolver();
    std::lock_guard<std::mutex> g(r.lock);
    // Copied before the move on the next line empties `m`. This copy is what clearTestResolver
    // goes back to.
    r.hostsMap = m;
    r.testMap = std::move(m);
    r.cache.clear();
}

extern "C" void tq_machine_names_from_hosts_file() { Machine::useHostsFileOnly(); }

// Lets names that failed or changed be looked up afresh. The fixed maps stay, so this has no
// effect on results while one is in use.
void Machine::clearResolverCache() {
    Resolver& r = theResolver();
    std::lock_guard<std::mutex> g(r.lock);
    r.cache.clear();
}
