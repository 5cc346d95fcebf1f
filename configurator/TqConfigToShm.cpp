/*
 * Brings the configuration segment up to date from a database, files or a server, and also removes
 * segments and signals the master. read finds a usable segment, holds its lock while the source is
 * loaded into stanzas_, writes the result and lets go. For a server source, getRawConfigFromServer
 * fills raw_ through a request object whose do_command talks to the server and notes its progress
 * in a ServerOutcome; the buffers are then parsed into the configuration. optionSet steers both
 * paths and must be set before the work starts. Failures are thrown as TqError pointers that the
 * catcher deletes.
 */
#include "configurator/TqConfigToShm.h"

#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ProcScan.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/TqPrinter.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/machine/Machine.h"
#include "tqrapi/machine/TqMachine.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/texthelpers.h"

namespace {

// The counter starts at 1 for the first key and the search gives up when it reaches this value, so
// at most 254 keys, counters 1 to 254, are tried.
constexpr int kMaxKeyCounter = 255;

const char* program() { return dprintf_command(); }

// Releases a segment handle of the refresh: detached, unlocked, deleted.
void drop(TqShmConfig*& seg) {
    if (!seg) return;
    seg->detachShm();
    // Some callers get here because the lock could not be taken, so it is given back only when it
    // is held.
    if (seg->locked()) seg->unlock();
    delete seg;
    // The caller's pointer is cleared too: a second drop does nothing, and read can tell by the
    // pointer whether it still holds a segment.
    seg = nullptr;
}

} // namespace

// The list starts with nine null slots, while sendRawConfigBuffs passes on no more than
// TQ_RAW_BUFFER_COUNT of them.
TqConfigToShm::TqConfigToShm() { raw_.assign(9, datum{nullptr, 0}); }

TqConfigToShm::~TqConfigToShm() { tq_free_raw_buffers(raw_); }

// ---- the refresh ----------------------------------------------------------------------

int TqConfigToShm::read() {
    // This reference is kept for the whole refresh, so the record outlives the
    // setMasterConfig(nullptr) further down and can be put back.
    std::shared_ptr<const MasterConfigData> m = masterConfig();
    if (!m) throw new TqError(1, 1, nullptr, "%s: Unable to obtain master configuration data.\n", program());

    // The first key: the master file's fixed key, else the generated key of
    // counter 1 -- the key every reader looks at (TqConfig::shmKey).  The
    // caller's environment does not choose it: this program runs as root for
    // any user.
    key_t key = shmKey();
    int counter = 1;
    bool moved = false;

    // Take the segment of the key under its lock; move on past keys that hold
    // something else.
    TqShmConfig* seg = nullptr;
    for (;;) {
        // Whether the key had a semaphore set before this run looked at it: a
        // set made here under another application's key is taken away again.
        const bool hadSet = semget(key, 0, 0) >= 0;
        // The look at the semaphore set has to come before this constructor, which may make the
        // set itself; afterwards the two cases could not be told apart.
        seg = new TqShmConfig(key, 1, 0, 0);
        std::string why;
        // Four outcomes are sorted here. A segment that fails although its semaphore set is there,
        // or a lock that cannot be had, ends the refresh with a throw. A key without a usable set,
        // or a failed attach, only fills why and leads to the next key.
        if (!seg->valid() && seg->semId() >= 0) {
            // The key's lock is ours, but the segment could not be made under it
            // (the lock was not free in time, or the system refused): moving to
            // another key would split the machine's configuration.
            std::string error = seg->error();
            drop(seg);
            throw new TqError(1, 1, nullptr, "%s: Cannot make the configuration segment 0x%08x: %s.\n", program(),
                              static_cast<unsigned>(key), error.c_str());
        } else if (!seg->valid()) {
            why = seg->error();
        } else if (seg->lock() != 0) {
            // Our own lock, held too long by another configurator: moving to
            // another key would split the machine's configuration.
            std::string error = seg->error();
            drop(seg);
            throw new TqError(1, 1, nullptr, "%s: Cannot lock the configuration segment 0x%08x: %s.\n", program(),
                              static_cast<unsigned>(key), error.c_str());
        } else if (seg->attachShm() != 0)
            why = "cannot attach: " + seg->error();
        // verifyShm is asked only when why is empty, that is, when the segment is locked and
        // attached. The loop is left with both still in force, and they last until drop.
        if (why.empty() && seg->verifyShm()) break;
        if (!why.empty()) {
            TqError e(1, 1, nullptr, "%s: The configuration segment 0x%08x cannot be used: %s.\n", program(),
                      static_cast<unsigned>(key), why.c_str());
            // This error is only printed, not thrown, because the search goes on with the next
            // key.
            e.explain(1);
        } else {
            dprintfx(D_CONFIG, "%s: Key 0x%08x holds a segment of another application.\n", program(),
                     static_cast<unsigned>(key));
        }
        // The set's id must be read before drop deletes the handle, and the set may be removed
        // only after drop, which can still need it to unlock. If the key had a set beforehand the
        // id stays -1 and nothing is removed.
        const int madeSet = !hadSet && seg->valid() ? seg->semId() : -1;
        drop(seg);
        if (madeSet >= 0) semctl(madeSet, 0, IPC_RMID);
        if (++counter >= kMaxKeyCounter) {
            fprintf(stderr, "Reach the max retry count of generate shm key!\n");
            throw new TqError(1, 1, nullptr, "%s: Reach the max retry count of generate shm key!",
                              "virtual int TqConfigToShm::read()");
        }
        key = generateShmKey(counter);
        // A later key is not the one shmKey gave at the start, so it has to be recorded in the
        // master file before the segment is written.
        moved = true;
    }

    // A segment this run made (or one whose writing never completed): the
    // machine's other configuration segments are stale.
    if (seg->getShmPerm() == TQ_SHM_MODE_INCOMPLETE && getenv("TALVO_CONFIG") == nullptr)
        deleteShm(key, nullptr, nullptr);

    // Bit 2 is "-r" and bit 16 is "-p"; either one makes the source load even when the segment is
    // current.
    const bool raw = optionSet & 2, force = optionSet & 16;
    if (isUpToDate(*seg)) {
        // Dropping a current segment frees its lock before the slow load and sets seg to null,
        // which skips the write below. With optionSet 1 the work ends here; with 3 the source is
        // still loaded and sent to the parent.
        drop(seg);
        if (!raw && !force) return 0;
    }

    // The error is parked here so that the buffers and the locked segment are released on success
    // and failure alike, and is thrown again after that.
    TqError* held = nullptr;
    try {
        // Load.
        if (m->sourceFlags & TQ_SOURCE_DATABASE)
            getRawConfigFromDB();
        else if (m->sourceFlags & TQ_SOURCE_FILES)
            getRawConfigFromFiles();
        else if (m->sourceFlags & TQ_SOURCE_SERVER)
            getRawConfigFromServer();
        else
            throw new TqError(1, 1, nullptr, "%s: Wrong source type.\n", TQ_FUNC);

        // The parent gets its data before the segment is written, so a failed write does not keep
        // the buffers from it. If sending throws, the segment is left unwritten.
        if (raw) {
            prepareRawBuffers(&raw_, 79, true);
            sendRawConfigBuffs(raw_);
            tq_free_raw_buffers(raw_);
        }

        if (seg) {
            if (moved) {
                saveShmKey(key, m->path);
                // The file changed: record its new state with the segment.
                reload_master_config();
                // Clearing the held record lets masterConfig answer from the reloaded file. If
                // that gives nothing, the record this refresh began with is put back, since the
                // writing below still needs one.
                setMasterConfig(nullptr);
                if (!masterConfig()) setMasterConfig(m);
            }
            localChangeBits();
            std::string error;
            if (!tq_write_config_segment(*seg, currentSourceStats(), stanzas_, &error))
                throw new TqError(1, 1, nullptr, "%s: Cannot write the configuration segment 0x%08x: %s.\n", program(),
                                  static_cast<unsigned>(key), error.c_str());
            dprintfx(D_CONFIG, "%s: The configuration was written into segment 0x%08x.\n", program(),
                     static_cast<unsigned>(key));
        }
    } catch (TqError* e) {
        held = e;
    }
    tq_free_raw_buffers(raw_);
    drop(seg);
    // Ownership of the error passes to the caller, which has to delete it.
    if (held) throw held;
    return 0;
}

const std::vector<int>& TqConfigToShm::localChangeFields() {
    // 25006 the architecture, 25054 the operating system; the other three are
    // fields of the machine record that only its own machine reports.
    static const std::vector<int> fields{25034, TQS_MachineArchitecture, TQS_MachineOpsys, 25074, 25087};
    return fields;
}

Machine* TqConfigToShm::allocMachine(const char* name) { return new TqMachine(name); }

int TqConfigToShm::localChangeBits(const std::string& localHost) {
    std::string host = localHost;
    // An empty argument stands for this machine. If the host name cannot be read, the lookup below
    // runs with an empty name.
    if (host.empty()) {
        char buf[256] = {0};
        if (gethostname(buf, sizeof buf - 1) == 0) host = buf;
    }
    tq_mark_local_changes(Machine::get_machine(host.c_str()), localChangeFields());
    return 0;
}

void TqConfigToShm::saveShmKey(key_t key, const std::string& path) {
    std::string error;
    if (!tq_save_shm_key(key, path, &error))
        throw new TqError(1, 1, nullptr, "%s: Cannot record the segment key 0x%08x in %s: %s.\n", program(),
                          static_cast<unsigned>(key), path.c_str(), error.c_str());
}

void TqConfigToShm::sendRawConfigBuffs(std::vector<datum>& buffers) {
    dprintfx(D_CONFIG, "Writing count of raw buffers to parent.\n");
    std::string error;
    // The copied entries share their memory with the caller's list, which stays the owner; nothing
    // is freed here. A list of nine entries sends its first TQ_RAW_BUFFER_COUNT, a shorter one all
    // it has.
    std::vector<datum> eight(buffers.begin(), buffers.begin() + std::min<size_t>(buffers.size(), TQ_RAW_BUFFER_COUNT));
    if (!tq_write_raw_records(STDOUT_FILENO, eight, &error)) {
        // The start of the error text decides which message is thrown: "Unable" means the count
        // was not sent, anything else that a buffer failed. Rewording the text in
        // tq_write_raw_records would change the choice.
        if (error.rfind("Unable", 0) == 0)
            throw new TqError(1, 1, nullptr, "%s: Unable to send count of raw buffers to parent.\n",
                              "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)");
        throw new TqError(1, 1, nullptr,
                          "%s: Error occurred during transmission of raw config buffer to the parent process.\n",
                          "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)");
    }
}

// ---- removal and master control ---------------------------------------------------

int TqConfigToShm::deleteShm(key_t spare, int* sems, int* shms) {
    // read passes the key it has just locked as spare, so that its own segment survives the
    // clearing. Callers that want no counts pass null.
    TqShmConfig::removeConfigSegments(spare, sems, shms);
    return 0;
}

int TqConfigToShm::updateShm() {
    pid_t pid = tq_find_master_pid();
    // For the length of this call messages go to standard output through this printer; the default
    // is reset to none before returning.
    Printer* out = new Printer(new PrinterToStdout(), 1);
    Printer::setDefPrinter(out);
    int rc = 0;
    // Without a running master there is nobody to signal, so the segments are removed whatever the
    // control action is.
    if (pid < 1) {
        dprintfx(D_CONFIG, "Deleting shared memory\n");
        deleteShm(0, nullptr, nullptr);
    } else {
        switch (controlAction) {
            case 2:
                dprintfx(D_CONFIG, "Sending SIGINT(recycle) to Talvo_master(%d) and other daemons\n", pid);
                rc = kill(pid, SIGINT);
                // errno is read while the arguments are put together, before the logging call can
                // change it.
                if (rc < 0) dprintfx(D_CONFIG, "SIGINT to Talvo_master pid %d failed. errno=%d\n", pid, errno);
                break;
            case 3:
                dprintfx(D_CONFIG, "Sending SIGHUP(reconfig) to Talvo_master(%d)\n", pid);
                rc = kill(pid, SIGHUP);
                if (rc < 0) dprintfx(D_CONFIG, "SIGHUP to Talvo_master pid %d failed. errno=%d\n", pid, errno);
                break;
            case 1:
                dprintfx(D_CONFIG, "Sending SIGTERM(shutdown) to Talvo_master(%d)\n", pid);
                rc = kill(pid, SIGTERM);
                if (rc < 0) dprintfx(D_CONFIG, "SIGTERM to Talvo_master pid %d failed. errno=%d\n", pid, errno);
                break;
            // With no action chosen, as with -1, no signal is sent and the answer is 0.
            default: break;
        }
    }
    Printer::setDefPrinter(nullptr);
    return rc;
}

// ---- configuration server ---------------------------------------------------------------

int TqConfigToShm::getRawConfigFromServer() {
    tq_free_raw_buffers(raw_);
    // The request stores each buffer by its index, so the list is set to its full length with null
    // entries first.
    raw_.assign(TQ_RAW_BUFFER_COUNT, datum{nullptr, 0});
    if (getBufferFromServer() != 0)
        throw new TqError(1, 1, nullptr, "%1$s: Failed to get configuration data from any configuration server.\n",
                          program());
    std::string error;
    bool ok = readRawBuffers(raw_, &error);
    // The buffers are freed before the result is tested, so they do not stay behind when the throw
    // below is taken.
    tq_free_raw_buffers(raw_);
    if (!ok)
        throw new TqError(1, 1, nullptr, "%1$s: Failed read configuration data from all raw configuration buffers.\n",
                          program());
    // A server's files were checked where it read them, by whatever program
    // it runs: its values are checked here once more, as a load of files is.
    std::vector<std::string> bad = badKeywords();
    if (!bad.empty()) {
        std::string all;
        for (const std::string& b : bad) all += "\n  " + tq_escape_text(b);
        throw new TqError(1, 1, nullptr, "%s: The configuration from the server holds bad values:%s\n", program(),
                          all.c_str());
    }
    return 0;
}

int TqConfigToShm::getBufferFromServer() {
    std::shared_ptr<const MasterConfigData> m = masterConfig();
    std::vector<std::string> servers = m ? m->servers : std::vector<std::string>();
    dprintfx(D_CONFIG, "There are %d machine(s).\n", static_cast<int>(servers.size()));
    // One server after the other until one answers; an answer that is not the
    // buffers ends the search (the next server would say the same).
    for (size_t i = 0; i < servers.size(); ++i) {
        // Each request gets a list of one server, so its outcome tells about that server alone.
        std::vector<std::string> one{servers[i]};
        ServerOutcome outcome;
        // The request is not deleted here: sendTransactionToConfigServer takes it over in every
        // case. It writes into outcome on this stack, which works because the queue runs it before
        // returning.
        auto* tx = new RawConfigOutboundConfiguratorTx(raw_, one, &outcome);
        bool done = false;
        if (sendTransactionToConfigServer(tx, &done) != 0) continue;
        if (outcome.connected) {
            if (outcome.received == TQ_RAW_BUFFER_COUNT) return 0;
            // ack starts at 1, so another value means that an acknowledgement was read. For an
            // answer of -1, received is 0 and the search still ends with 0; it is then up to
            // readRawBuffers in the caller to accept or refuse what is in raw_. If the connection
            // broke before the acknowledgement, ack is still 1 and the next server is tried.
            if (outcome.ack != 1) return 0; // answered, but not with the buffers
        }
        tq_free_raw_buffers(raw_);
    }
    if (servers.empty())
        dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n",
                 "int TqConfigToShm::sendTransactionToConfigServer(TqConfigOutboundTx*)");
    return -1;
}

int TqConfigToShm::sendTransactionToConfigServer(TqConfigOutboundTx* request, const bool*) {
    // Bit 8 is "-s". It is passed on with the request, which is why deregisterLocalHost clears it
    // around its own call.
    if (optionSet & 8) request->setSetting(7);
    Machine* server = request->getFirstServer();
    if (!server) server = request->getNextServer();
    if (!server) {
        dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n",
                 "int TqConfigToShm::sendTransactionToConfigServer(TqConfigOutboundTx*)");
        // No queue has taken the request on this path, so it is deleted here; the caller must not
        // touch it after either result.
        delete request;
        return -1;
    }
    int port = TqConfigOutboundTx::configPort();
    // The queue owns the request from here on and runs it before returning.
    if (!server->queueTransaction(TQ_MASTER_CONFIG_SERVICE, port, request, TQ_SOCK_STREAM, 0)) return -1;
    return 0;
}

void TqConfigToShm::deregisterLocalHost() {
    std::shared_ptr<const MasterConfigData> m = masterConfig();
    if (!m) return;
    TqShmConfig* seg = getShm(D_CONFIG);
    if (!seg) return;
    // Only a host with a readable segment goes on to deregister. The segment is released before
    // any server is contacted, so it is not held during the exchange.
    int ok = readFromShm(seg);
    releaseShm(seg);
    if (ok != 1) return;
    char host[1024] = {0};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    if (m->sourceFlags & TQ_SOURCE_DATABASE) {
        dprintfx(D_CONFIG, "Deregistering host %s\n", host);
        dprintfx(D_ALWAYS, "%s: The configuration database keeps no host registrations; host %s is not deregistered.\n",
                 program(), host);
    } else if (m->sourceFlags & TQ_SOURCE_SERVER) {
        dprintfx(D_CONFIG, "Sending deregister transaction to config host\n");
        for (const std::string& s : m->servers) {
            int status = 0;
            auto* tx = new DeregisterHostTx(std::vector<std::string>{s}, &status);
            bool done = false;
            int saved = optionSet;
            // The option is switched off for this one request and restored right after it, so
            // later requests see the command line's setting again.
            optionSet &= ~8;
            int rc = sendTransactionToConfigServer(tx, &done);
            optionSet = saved;
            // The first server to which the request was sent in full ends the loop; a server that
            // could not be reached, or a failed send, moves on to the next.
            if (rc == 0 && status) break;
        }
        dprintfx(D_CONFIG, "Deregister transaction rc=%d\n", 1);
    }
}

// ---- the two requests -------------------------------------------------------------

RawConfigOutboundConfiguratorTx::RawConfigOutboundConfiguratorTx(std::vector<datum>& buffers,
                                                                 const std::vector<std::string>& servers,
                                                                 TqConfigToShm::ServerOutcome* outcome)
    : TqConfigOutboundTx(79, TQ_SOCK_STREAM, servers), buffers_(buffers), outcome_(outcome) {}

RawConfigOutboundConfiguratorTx::~RawConfigOutboundConfiguratorTx() = default;

void RawConfigOutboundConfiguratorTx::do_command() {
    static const char* fn = TQ_FUNC;
    const char* server = serverName().c_str();
    TqStream& s = *stream();
    // Set before anything is sent, so that a failure in any later step still shows that the server
    // was reached.
    outcome_->connected = true;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    // Ending the record sends off the request; only then is the stream turned round to read the
    // answer. The server replies with an acknowledgement and, when that is 0, with a count and the
    // buffers.
    status_ = s.endofrecord(TRUE) ? 1 : 0;
    outcome_->status = status_;
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", fn, server);
        return;
    }
    dprintfx(D_CONFIG, "%s: ConfigStats transaction sent.\n", fn);
    s.decode();
    int ack = 0;
    if (!s.route(ack)) {
        status_ = outcome_->status = 0;
        dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", fn, server);
        return;
    }
    outcome_->ack = ack;
    dprintfx(D_CONFIG, "%s: ConfigStats acknowledgement, %d, received.\n", fn, ack);
    // -1 is a proper answer, so the status stays 1; -2 reports a failure on the server and sets it
    // to 0.
    if (ack == -1) {
        dprintfx(D_ALWAYS, "%s Talvoren on %s is not configured to use a database.\n", fn, server);
        return;
    }
    if (ack == -2) {
        status_ = outcome_->status = 0;
        dprintfx(D_ALWAYS, "%s The master daemon on %s was unable to provide configuration statistics.\n", fn, server);
        return;
    }
    if (ack != 0) return;
    int count = 0;
    if (!s.route(count)) {
        status_ = outcome_->status = 0;
        dprintfx(D_ALWAYS, "%s: Error receiving buffer_count from %s.\n", fn, server);
        return;
    }
    outcome_->count = count;
    dprintfx(D_CONFIG, "%s Receiving count of raw buffers = %d from %s.\n", fn, count, server);
    // With a different count no buffer is read and received stays 0. The acknowledgement of 0 is
    // already noted, so getBufferFromServer asks no other server.
    if (count != TQ_RAW_BUFFER_COUNT) {
        dprintfx(D_ALWAYS, "%s: Received buffer cnt %d from %s, expected is %d %s.\n", fn, count, server,
                 TQ_RAW_BUFFER_COUNT, "buffers");
        return;
    }
    if (buffers_.size() != static_cast<size_t>(TQ_RAW_BUFFER_COUNT))
        buffers_.resize(TQ_RAW_BUFFER_COUNT, datum{nullptr, 0});
    for (int i = 0; i < TQ_RAW_BUFFER_COUNT; ++i) {
        datum d{nullptr, 0};
        if (!s.route(d)) {
            // A read that breaks off may already have allocated memory for the datum, and a null
            // pointer is harmless to free.
            free(d.dptr);
            status_ = outcome_->status = 0;
            dprintfx(D_ALWAYS, "%s: Error receiving raw buffer from %s.\n", fn, server);
            return;
        }
        // The slot's earlier memory is freed before the new datum replaces it, and from then on
        // the list owns the new memory.
        free(buffers_[i].dptr);
        buffers_[i] = d;
        // This counts complete buffers only: if the sixth read fails, received is 5 and the status
        // 0.
        outcome_->received = i + 1;
        dprintfx(D_CONFIG, "%s: Received raw buffer from %s.\n", fn, server);
    }
    outcome_->status = status_;
}

DeregisterHostTx::DeregisterHostTx(const std::vector<std::string>& servers, int* status)
    : TqConfigOutboundTx(224, TQ_SOCK_STREAM, servers), statusOut_(status) {}

DeregisterHostTx::~DeregisterHostTx() = default;

void DeregisterHostTx::do_command() {
    static const char* fn = TQ_FUNC;
    TqStream& s = *stream();
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    // No answer is read for this request, so a status of 1 means that it was sent, not that the
    // server acted on it.
    status_ = s.endofrecord(TRUE) ? 1 : 0;
    if (status_)
        dprintfx(D_CONFIG, "%s: DeregisterHostTx transaction sent to %s.\n", fn, serverName().c_str());
    else
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", fn, serverName().c_str());
    // The result is copied out because the queue owns this object and the caller cannot ask it
    // afterwards. A caller that does not care may pass null.
    if (statusOut_) *statusOut_ = status_;
}
