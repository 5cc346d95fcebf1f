/*
 * Loads the cluster configuration into an object's stanza set, from the shared memory segment, the
 * configuration files or a set of raw buffers. A normal read uses the segment when it is present
 * and current; otherwise it runs the configurator as a child process and attaches the segment
 * afterwards. The segment and raw buffer routes also publish the local cluster as a process-wide,
 * reference-counted record, which keyword lookups use. Reading, running the configurator and
 * loading from files report failure by throwing a heap-allocated TqError pointer, which the
 * catcher must delete.
 */
#include "config/TqConfig.h"

#include <errno.h>
#include <strings.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/ConfigDatabase.h"
#include "config/ConfigFileReader.h"
#include "config/ConfigKeywords.h"
#include "tq_build_info.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/TqProcess.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// Guards both configurator settings below, the path and the timeout.
std::mutex g_pathLock;
std::string g_configuratorPath = TQ_CONFIGURATOR_PATH;
int g_configuratorTimeoutMs = 300000;

// Held while this_cluster is read and its reference is taken, as one step. Otherwise another
// thread could replace the record and drop its last reference in between.
std::mutex g_clusterLock;

const char* program() { return dprintf_command(); }

const char* raw_type_name(int index) {
    switch (index) {
        case TQ_RAW_CLASS: return "TqClass";
        case TQ_RAW_USER: return "TqUser";
        case TQ_RAW_GROUP: return "TqGroup";
        case TQ_RAW_MCLUSTER: return "TqMCluster";
        case TQ_RAW_MACHINE_GROUP: return "TqMachineGroup";
        case TQ_RAW_CLUSTER: return "TqCluster";
        default: return "ConfigStringContainer";
    }
}

// Copies the stanzas of `from` into `to` (which is emptied first).
void copy_set(const TqStanzaSet& from, TqStanzaSet& to) {
    to.clear();
    // Only the types in this table are carried over. `from` and `to` must be different sets,
    // because the clear above would otherwise empty the source.
    for (int type : TQ_SEGMENT_BUFFER_TYPES)
        for (TqStanza* s : from.of(type)) to.add(s);
}

} // namespace

// The buffers must come from malloc. Clearing pointer and size after the free makes a second call
// on the same vector harmless; the vector keeps its length.
void tq_free_raw_buffers(std::vector<datum>& buffers) {
    for (datum& d : buffers) {
        free(d.dptr);
        d.dptr = nullptr;
        d.dsize = 0;
    }
}

// ---- statics --------------------------------------------------------------------

TqCluster* TqConfig::this_cluster = nullptr;
// Counts segment loads across all objects of the process. If A loads (1) and then B loads (2), A
// still holds 1 and is no longer current.
int TqConfig::global_config_count = 0;
std::shared_mutex TqConfig::config_count_lock;

// The caller gets its own reference and must give it back with rel_ref; null when no cluster has
// been set.
TqCluster* TqConfig::thisCluster() {
    std::lock_guard<std::mutex> g(g_clusterLock);
    if (this_cluster) this_cluster->get_ref(TQ_FUNC);
    return this_cluster;
}

// The new reference is taken before the old one is released, so setting the same record again
// cannot destroy it. The release comes after the lock is dropped, which keeps any destruction it
// causes out of the locked section.
void TqConfig::setThisCluster(TqCluster* c) {
    TqCluster* old;
    {
        std::lock_guard<std::mutex> g(g_clusterLock);
        if (c) c->get_ref(TQ_FUNC);
        old = this_cluster;
        this_cluster = c;
    }
    if (old) old->rel_ref(TQ_FUNC);
}

// The fallback covers a missing cluster or a key that get() does not find; a key found with an
// empty value yields the empty string. The value is copied out before the reference is released.
std::string TqConfig::clusterValue(const std::string& key, const std::string& fallback) {
    TqCluster* c = thisCluster();
    std::string v;
    bool found = c && c->get(key, &v);
    if (c) c->rel_ref(TQ_FUNC);
    return found ? v : fallback;
}

void TqConfig::setConfiguratorPath(const std::string& path) {
    std::lock_guard<std::mutex> g(g_pathLock);
    g_configuratorPath = path.empty() ? std::string(TQ_CONFIGURATOR_PATH) : path;
}

std::string TqConfig::configuratorPath() {
    std::lock_guard<std::mutex> g(g_pathLock);
    return g_configuratorPath;
}

// Zero or a negative value restores the default of 300000 ms, five minutes.
void TqConfig::setConfiguratorTimeout(int ms) {
    std::lock_guard<std::mutex> g(g_pathLock);
    g_configuratorTimeoutMs = ms > 0 ? ms : 300000;
}

int TqConfig::configuratorTimeout() {
    std::lock_guard<std::mutex> g(g_pathLock);
    return g_configuratorTimeoutMs;
}

key_t TqConfig::generateShmKey(int counter) { return TqShmConfig::generateShmKey(counter); }

// ---- object -----------------------------------------------------------------------

TqConfig::TqConfig() { tq_register_config_records(); }

TqConfig::~TqConfig() = default;

bool TqConfig::isCurrent() const {
    // configCount_ is guarded by the same lock as the global count, so the two are compared as a
    // consistent pair.
    std::shared_lock<std::shared_mutex> g(config_count_lock);
    return configCount_ == global_config_count;
}

void TqConfig::set_config_count(int count) {
    std::unique_lock<std::shared_mutex> g(config_count_lock);
    configCount_ = count;
}

int TqConfig::config_count() const {
    std::shared_lock<std::shared_mutex> g(config_count_lock);
    return configCount_;
}

std::shared_ptr<const MasterConfigData> TqConfig::masterConfig() {
    // The leading :: selects the free function; without it this method would call itself. A record
    // stays with the object once fetched, even if the process-wide one is reloaded, while a null
    // result is tried again on the next call.
    if (!master_) master_ = ::masterConfig();
    return master_;
}

void TqConfig::setMasterConfig(std::shared_ptr<const MasterConfigData> record) { master_ = std::move(record); }

void TqConfig::initialize() {
    stanzas_.clear();
    globalNonExpandableConfigStrings.clear();
    globalExpandableConfigStrings.clear();
}

// ---- segment ------------------------------------------------------------------------

key_t TqConfig::shmKey() {
    std::shared_ptr<const MasterConfigData> m = masterConfig();
    // A fixed key needs both the flag and a nonzero value; in every other case, including an
    // unreadable master file, the generated key is used.
    if (m && (m->sourceFlags & TQ_SOURCE_FIXED_KEY) && m->shmKey != 0) return m->shmKey;
    return generateShmKey(1);
}

// The mask decides where a failure is logged: read() passes D_CONFIG, as a missing segment is
// normal there, and readAfterConfigurator() passes D_ALWAYS. The caller owns the result and hands
// it to releaseShm().
TqShmConfig* TqConfig::getShm(uint64_t mask) {
    key_t key = shmKey();
    auto* seg = new TqShmConfig(key, 0, 0, 0);
    const char* why = nullptr;
    // The first test that fails supplies the reason, and later ones are not run: contents are
    // examined only after a successful attach.
    if (!seg->valid())
        why = "there is no configuration segment";
    else if (seg->attachShm() != 0)
        why = "the configuration segment cannot be attached";
    else if (!seg->verifyShm())
        why = "the segment is not a configuration segment";
    else if (!seg->isComplete())
        why = "the configuration segment is incomplete";
    if (why) {
        dprintfx(mask, "%s: key 0x%08x: %s.\n", program(), static_cast<unsigned>(key), why);
        delete seg;
        return nullptr;
    }
    return seg;
}

void TqConfig::releaseShm(TqShmConfig* seg) {
    if (!seg) return;
    seg->detachShm();
    delete seg;
}

// Returns 1 on success and 0 on failure, the reverse of read(). Decoding goes into a separate set,
// so a segment that cannot be read leaves the present stanzas and the published cluster as they
// were.
int TqConfig::readFromShm(TqShmConfig* seg) {
    if (!seg) return 0;
    TqStanzaSet fresh;
    std::string error;
    if (!tq_read_config_segment(*seg, &fresh, &error)) {
        dprintfx(D_ALWAYS, "%s: Cannot read the configuration segment 0x%08x: %s.\n", program(),
                 static_cast<unsigned>(seg->key()), error.c_str());
        return 0;
    }
    copy_set(fresh, stanzas_);
    setThisCluster(dynamic_cast<TqCluster*>(stanzas_.find(TQ_STANZA_CLUSTER, TQ_LOCAL_CLUSTER_STANZA)));
    {
        // Raising the global count and copying it under one exclusive lock makes this object the
        // current one and all earlier loads stale.
        std::unique_lock<std::shared_mutex> g(config_count_lock);
        configCount_ = ++global_config_count;
    }
    return 1;
}

TqShmConfigStats TqConfig::currentSourceStats() {
    std::shared_ptr<const MasterConfigData> m = masterConfig();
    if (!m) return TqShmConfigStats();
    // With a configuration database its own change time tells a change.
    if (m->sourceFlags & TQ_SOURCE_DATABASE) return tq_current_source_stats(*m, tq_config_database_time(m->database));
    return tq_current_source_stats(*m);
}

bool TqConfig::isUpToDate(TqShmConfig& seg) {
    if (!masterConfig()) return false;
    return seg.isUpToDate(currentSourceStats());
}

// ---- loading ------------------------------------------------------------------------

TqMachine* TqConfig::findConfiguredMachine(const std::string& name) {
    for (TqStanza* s : stanzas_.of(TQ_STANZA_MACHINE_GROUP))
        if (auto* g = dynamic_cast<TqMachineGroup*>(s))
            if (TqMachine* m = g->findMachine(name)) return m;
    return nullptr;
}

// TalvoUserid is added as an accepted file owner only when it resolves to a user; otherwise the
// reader keeps its own defaults.
ConfigFileReader tq_config_file_reader(const MasterConfigData& master) {
    ConfigFileReader reader;
    uid_t uid;
    if (master.talvoUid(&uid)) reader.trustOwner(uid);
    return reader;
}

// Fills this object only: the process-wide cluster and the load count are not changed here, unlike
// in readFromShm().
void TqConfig::getRawConfigFromFiles() {
    std::shared_ptr<const MasterConfigData> m = masterConfig();
    if (!m) throw new TqError(1, 1, nullptr, "%s: Unable to obtain master configuration data.\n", program());
    std::vector<std::string> files = m->configFileList();
    if (files.empty())
        throw new TqError(1, 1, nullptr, "%s: The master configuration file %s names no configuration file.\n",
                          program(), m->path.c_str());
    ConfigFileSet set;
    std::vector<std::string> errors;
    if (!tq_config_file_reader(*m).load(files, &set, &errors)) {
        // The reader's messages are joined into one exception, so a single attempt shows every
        // error it returned.
        std::string all;
        for (const std::string& e : errors) all += "\n  " + e;
        throw new TqError(1, 1, nullptr, "%s: The configuration files cannot be read:%s\n", program(), all.c_str());
    }
    takeConfigSet(set);
}

void TqConfig::takeConfigSet(const ConfigFileSet& set) {
    initialize();
    tq_build_stanza_set(set, &stanzas_);

    // The global keywords travel with the local cluster's stanza, which is
    // what every program reads them from.
    TqStanza* local = stanzas_.find(TQ_STANZA_CLUSTER, TQ_LOCAL_CLUSTER_STANZA);
    // Without a local cluster stanza the global keywords would have no carrier, so one is created
    // when there are globals to hold.
    if (!local && !set.globals().empty()) {
        local = tq_new_stanza(TQ_STANZA_CLUSTER);
        local->setName(TQ_LOCAL_CLUSTER_STANZA);
        stanzas_.add(local);
        // Gives up the creation reference now that the set has the stanza. The code below goes on
        // using `local`, so it relies on the set to keep it alive.
        local->rel_ref("TqStanza* tq_new_stanza(int)");
    }
    if (local) {
        std::string v;
        // The stanza's own entry takes precedence: with a value of 5 in the local stanza and 9 as
        // a global, 5 stays.
        for (const ConfigEntry& e : set.globals())
            if (!local->get(e.key, &v)) local->set(e.key, e.value);
    }
    // Linking waits until the set is complete, including a local stanza created above.
    tq_link_cluster_records(stanzas_);
    globalNonExpandableConfigStrings.copyFrom(set.globalNonExpandableConfigStrings);
    globalExpandableConfigStrings.copyFrom(set.globalExpandableConfigStrings);
}

// *out must be empty or hold malloc'ed buffers, since its old contents are freed first. When
// encoding throws, the buffers finished so far remain in *out for the caller to free.
void TqConfig::prepareRawBuffers(std::vector<datum>* out, int code, bool withStrings) {
    tq_free_raw_buffers(*out);
    // Every slot starts out null, so without withStrings the two string slots exist but stay
    // empty.
    out->assign(TQ_RAW_BUFFER_COUNT, datum{nullptr, 0});
    // Only the low 24 bits of the code survive, under a fixed top byte: 0x01234567 becomes
    // 0xDA234567. The mask also strips the sign bits of a negative code.
    unsigned route = 0xDA000000u | (static_cast<unsigned>(code) & 0xFFFFFFu);
    for (int i = 0; i < 6; ++i) {
        std::vector<std::pair<std::string, Context*>> pairs;
        for (TqStanza* s : stanzas_.of(TQ_RAW_BUFFER_TYPES[i])) pairs.emplace_back(s->name(), s);
        std::string error;
        if (!tq_encode_stanza_buffer(pairs, route, &(*out)[i], &error))
            throw new TqError(1, 1, nullptr, "%s: %s\n", program(), error.c_str());
    }
    if (!withStrings) return;
    dprintfx(D_CONFIG, "Write globalNonExpandableConfigStrings.\n");
    if (!tq_encode_config_strings(globalNonExpandableConfigStrings, TQ_ROUTE_STANZA_RAW,
                                  &(*out)[TQ_RAW_NON_EXPANDABLE]))
        throw new TqError(1, 1, nullptr, "%1$s: Error routing globalNonExpandableConfigStrings into buffer.\n",
                          program());
    dprintfx(D_CONFIG, "Write globalExpandableConfigStrings.\n");
    if (!tq_encode_config_strings(globalExpandableConfigStrings, TQ_ROUTE_STANZA_RAW, &(*out)[TQ_RAW_EXPANDABLE]))
        throw new TqError(1, 1, nullptr, "%1$s: Error routing globalExpandableConfigStrings into buffer.\n", program());
}

// All eight buffers are decoded into local objects before anything is replaced, so a false return
// leaves this object and the published cluster unchanged.
bool TqConfig::readRawBuffers(const std::vector<datum>& buffers, std::string* error) {
    if (buffers.size() < static_cast<size_t>(TQ_RAW_BUFFER_COUNT)) {
        *error = "fewer than 8 raw configuration buffers";
        return false;
    }
    TqStanzaSet fresh;
    ConfigStringContainer nonExp, exp;
    auto decode = [&](int index, unsigned route) {
        const int type = TQ_RAW_BUFFER_TYPES[index];
        bool wrong = false;
        bool ok = tq_decode_stanza_buffer(
            buffers[index], route, raw_type_name(index), nullptr,
            [&](const std::string& name, Context* rec) {
                auto* s = dynamic_cast<TqStanza*>(rec);
                // A record of another type is not added, but the callback cannot stop the
                // decoding, so the mismatch is remembered and turned into a failure afterwards.
                if (!s || s->sub_type() != type) {
                    wrong = true;
                    return;
                }
                // A record that carries no name of its own takes the one it was stored under.
                if (s->name().empty()) s->setName(name);
                fresh.add(s);
            },
            error);
        // Set only when decoding itself succeeded, so that the decoder's more exact message is not
        // overwritten.
        if (ok && wrong) *error = std::string("the ") + raw_type_name(index) + " buffer holds other records";
        return ok && !wrong;
    };
    // The order in which the objects depend on each other: the cluster first.
    if (!decode(TQ_RAW_CLUSTER, TQ_ROUTE_STANZA_RAW) || !decode(TQ_RAW_MACHINE_GROUP, TQ_ROUTE_STANZA_SHM) ||
        !decode(TQ_RAW_MCLUSTER, TQ_ROUTE_STANZA_SHM) || !decode(TQ_RAW_CLASS, TQ_ROUTE_STANZA_RAW) ||
        !decode(TQ_RAW_USER, TQ_ROUTE_STANZA_RAW) || !decode(TQ_RAW_GROUP, TQ_ROUTE_STANZA_RAW))
        return false;
    if (!tq_decode_config_strings(buffers[TQ_RAW_NON_EXPANDABLE], TQ_ROUTE_STANZA_SHM, &nonExp) ||
        !tq_decode_config_strings(buffers[TQ_RAW_EXPANDABLE], TQ_ROUTE_STANZA_SHM, &exp)) {
        *error = "Cannot route ConfigStringContainer";
        return false;
    }
    tq_link_cluster_records(fresh);
    initialize();
    copy_set(fresh, stanzas_);
    globalNonExpandableConfigStrings.copyFrom(nonExp);
    globalExpandableConfigStrings.copyFrom(exp);
    // The cluster is published as in readFromShm(), but the load count is not raised.
    setThisCluster(dynamic_cast<TqCluster*>(stanzas_.find(TQ_STANZA_CLUSTER, TQ_LOCAL_CLUSTER_STANZA)));
    return true;
}

// ---- virtual operations -----------------------------------------------------------

int TqConfig::readLogged(const char* program) {
    // Turns the exception into a log line and -1, and frees it. Bad keyword values found after a
    // successful read are only logged and do not change the result of 0.
    try {
        read();
    } catch (TqError* e) {
        dprintfx(D_ALWAYS, "%s: Cannot read the configuration: %s\n", program, e->explain().c_str());
        delete e;
        return -1;
    }
    reportBadKeywords(program);
    return 0;
}

int TqConfig::reportBadKeywords(const char* program) {
    std::vector<std::string> bad = tq_check_keywords([](const std::string& k) { return clusterValue(k); });
    for (const std::string& b : bad) dprintfx(D_ALWAYS, "%s: %s; it is not used.\n", program, b.c_str());
    return static_cast<int>(bad.size());
}

// Values come from the published cluster, but their positions come from this object's string
// containers. A keyword that is not in them is reported without a file and line.
std::vector<std::string> TqConfig::badKeywords() const {
    std::vector<std::string> out;
    for (const TqKeyword& k : tq_config_keywords()) {
        const std::string v = clusterValue(k.key);
        if (v.empty()) continue;
        const std::string why = tq_keyword_value_error(k, v);
        if (why.empty()) continue;
        // The line the value came from: the local cluster's own entry, which
        // wins where both are set, else the last global one.
        std::string local, global;
        for (const ConfigStringContainer* c : {&globalNonExpandableConfigStrings, &globalExpandableConfigStrings}) {
            for (int i = 0; i < c->count(); ++i) {
                if (strcasecmp(c->keys[i].c_str(), k.key) != 0) continue;
                const std::string at = c->files[i] + ":" + std::to_string(c->lines[i]) + ": ";
                if (c->stanzas[i] == TQ_LOCAL_CLUSTER_STANZA)
                    local = at;
                else if (c->kinds[i] == 0)
                    global = at;
            }
        }
        const std::string& where = local.empty() ? global : local;
        out.push_back(where + k.key + ": " + why);
    }
    return out;
}

int TqConfig::read() {
    if (!masterConfig())
        throw new TqError(1, 1, nullptr, "%s: Unable to obtain master configuration data.\n", program());
    if (TqShmConfig* seg = getShm(D_CONFIG)) {
        bool current = isUpToDate(*seg);
        // A segment that is current but cannot be decoded is treated like a stale one: it is
        // released and the configurator runs.
        int ok = current ? readFromShm(seg) : 0;
        releaseShm(seg);
        if (ok) return 0;
    }
    return readAfterConfigurator();
}

int TqConfig::deleteShm(key_t spare, int* sems, int* shms) {
    TqShmConfig::removeConfigSegments(spare, sems, shms);
    return 0;
}

int TqConfig::updateShm() { return 0; }

int TqConfig::refresh() {
    // The master file may have changed as well.
    reload_master_config();
    // The object's own copy must go too, or masterConfig() would keep returning the old record. A
    // record given through setMasterConfig() is dropped as well.
    master_.reset();
    return read();
}

int TqConfig::reInit() { return 1; }

// The base class takes nothing from the pipe; TqConfigMaster overrides this to collect the
// buffers.
void TqConfig::takeRawRecords(int) {}

int TqConfig::runConfigurator(const char* path) {
    std::string prog = path && *path ? path : configuratorPath();
    std::vector<std::string> args{prog};
    for (const std::string& a : configuratorArgs()) args.push_back(a);
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must therefore not be changed or resized until
    // the child has been started.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // With "-r" the child's standard output carries raw records, so it goes to a pipe instead of
    // this process's own output. Only the first argument is examined, so the option has to come
    // first.
    const bool wantsRecords = args.size() > 1 && args[1] == "-r";

    Process child;
    int fds[3] = {Process::NUL, wantsRecords ? Process::PIPE : STDOUT_FILENO, STDERR_FILENO};
    int rc = child.spawnv(nullptr, 3, fds, prog.c_str(), argv.data());
    // spawnv reports failure as a negated errno, hence the sign change for strerror.
    if (rc != 0) throw new TqError(1, 1, nullptr, "%s: Cannot start %s: %s.\n", program(), prog.c_str(), strerror(-rc));

    const int timeoutMs = configuratorTimeout();
    TqError* failure = nullptr;
    // The pipe is read before waiting: a child with more output than the pipe can hold would block
    // in write and never exit.
    if (wantsRecords) {
        try {
            takeRawRecords(fds[1]);
        } catch (TqError* e) {
            // Kept back for now, because the child must still be reaped and its exit status may
            // explain the failure better than a broken stream does.
            failure = e;
        }
        close(fds[1]);
    }
    // The time limit counts from here, after the records were read, not from the start of the
    // child. After the kill, the second wait reaps the child so that no zombie remains.
    if (child.wait(timeoutMs) != 0) {
        child.kill(SIGKILL);
        child.wait(-1);
        delete failure;
        throw new TqError(1, 1, nullptr, "%s: %s did not end within %d seconds; it was killed.\n", program(),
                          prog.c_str(), timeoutMs / 1000);
    }
    if (!child.succeeded()) {
        delete failure;
        if (child.exitCode() < 0)
            throw new TqError(1, 1, nullptr, "%s: %s ended by signal %d.\n", program(), prog.c_str(),
                              WIFSIGNALED(child.status()) ? WTERMSIG(child.status()) : 0);
        // The child's exit code becomes the first argument of the error, where the other failures
        // here use 1. A pending read error is discarded in favour of this one.
        throw new TqError(child.exitCode(), 1, nullptr, "%s: %s ended with exit code %d.\n", program(), prog.c_str(),
                          child.exitCode());
    }
    if (failure) throw failure;
    return 0;
}

// ---- raw records ------------------------------------------------------------------

bool tq_read_raw_records(int fd, int timeoutSeconds, std::vector<datum>* out, std::string* error) {
    // Whatever *out held is freed first, and on any failure it is left empty, so the caller never
    // sees a partial set.
    tq_free_raw_buffers(*out);
    out->clear();
    TqStream s(new FileDesc(fd, false), true);
    s.set_timeout(timeoutSeconds);
    s.decode();
    int count = -1;
    if (!s.route_count(count)) {
        *error = "cannot read the count of raw buffers";
        return false;
    }
    // Checked before the vector is sized, so a corrupt count can neither cause a huge allocation
    // nor a negative size.
    if (count != TQ_RAW_BUFFER_COUNT) {
        *error = "the configurator sent " + std::to_string(count) + " raw buffers, expected 8";
        return false;
    }
    if (!s.skiprecord()) {
        *error = "cannot find the record of the raw buffers";
        return false;
    }
    out->assign(static_cast<size_t>(count), datum{nullptr, 0});
    for (int i = 0; i < count; ++i) {
        if (!s.route((*out)[i])) {
            tq_free_raw_buffers(*out);
            out->clear();
            *error = "cannot read raw buffer " + std::to_string(i);
            return false;
        }
    }
    return true;
}

bool tq_write_raw_records(int fd, const std::vector<datum>& buffers, std::string* error) {
    TqStream s(new FileDesc(fd, false), true);
    s.encode();
    int count = static_cast<int>(buffers.size());
    // The count ends a record of its own, which the reader passes with skiprecord() before the
    // first buffer. Both functions must keep this order.
    if (!s.route(count) || !s.endofrecord(TRUE)) {
        *error = "Unable to send count of raw buffers to parent.";
        return false;
    }
    for (const datum& b : buffers) {
        // route() needs a modifiable datum, so a copy of the pointer and size is passed; the bytes
        // stay the caller's.
        datum d = b;
        if (!s.route(d)) {
            *error = "Error occurred during transmission of raw config buffer to the parent process.";
            return false;
        }
    }
    if (!s.endofrecord(TRUE)) {
        *error = "Error occurred during transmission of raw config buffer to the parent process.";
        return false;
    }
    return true;
}

// ---- master daemon's object ---------------------------------------------------------

TqConfigMaster::TqConfigMaster() = default;

TqConfigMaster::~TqConfigMaster() { tq_free_raw_buffers(raw_); }

void TqConfigMaster::takeRawRecords(int fd) {
    std::string error;
    // The timeout is kept in milliseconds but the stream takes whole seconds: 300000 becomes 300.
    // The buffers stay in raw_ until the next read or the destructor frees them.
    if (!tq_read_raw_records(fd, configuratorTimeout() / 1000, &raw_, &error))
        throw new TqError(1, 1, nullptr, "%s: Cannot read the raw configuration from the configurator: %s.\n",
                          program(), error.c_str());
}

// Runs the configurator and reads the segment it wrote; throws when the
// segment cannot be read even then.
int TqConfig::readAfterConfigurator() {
    // The null path selects configuratorPath(). The segment is not tested against its sources
    // again afterwards; it only has to be complete and readable.
    runConfigurator(nullptr);
    TqShmConfig* seg = getShm(D_ALWAYS);
    int ok = seg ? readFromShm(seg) : 0;
    releaseShm(seg);
    if (!ok)
        throw new TqError(1, 1, nullptr, "%s: The configuration segment cannot be read after %s ran.\n", program(),
                          configuratorPath().c_str());
    return 0;
}

// Unlike the base class, this runs the configurator on every read, even when a current segment
// exists. The master record is checked first, so no child is started without one.
int TqConfigMaster::read() {
    if (!masterConfig())
        throw new TqError(1, 1, nullptr, "%s: Unable to obtain master configuration data.\n", program());
    return readAfterConfigurator();
}
