// The class library's machine record: one per machine this process talks to.
//
// Records live in a process-wide index keyed by the machine's canonical
// name (lower case, resolved through the host-name resolver).  The index
// holds one reference on every record; `find_machine(name, 1)` hands the
// caller one more, which the caller gives back with `rel_ref`.  The record
// is kept small on purpose: the full machine model derives from it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "tqrapi/machine/TransActionCounter.h"
#include "tqrapi/trans/TransAction.h"

class MachineQueue;
#include "tqrapi/text/tqstring.h"

class Machine {
public:
    // Factory that makes the record for a new name; daemons install their
    // own subclass here before the first record is made.
    using AllocFcn = Machine* (*)(const char* name);
    static AllocFcn _allocFcn;

    explicit Machine(const char* name);
    virtual ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const string& name() const { return name_; }

    // References.  rel_ref below zero ends the process; at zero the record
    // is deleted (only records no longer in the index reach zero).
    int get_ref(const char* tag);
    int rel_ref(const char* tag);
    int display_ref() const { return refs_.load(); }

    // Protocol version the peer last announced; 204 until it announced one.
    int getLastKnownVersion();
    void setLastKnownVersion(int version);
    bool hasAnnouncedVersion();

    // Counts of the transactions exchanged with this machine.
    TransActionCounter& transactionCounter() { return counter_; }

    // Whether the machine belongs to the cluster this process serves.  A
    // record made for the source address of an unknown sender is not a
    // member; filters that name their sender test this.
    bool isClusterMember() const { return member_.load(); }
    void setClusterMember(bool member) { member_.store(member); }

    // ---- queues ---------------------------------------------------------------

    // Hands a request to this machine's queue for the port (the service's
    // port from the services database when port <= 0).  The queue owns the
    // request once it answers 1; 0 when no port is known or the queue
    // refused it.  Queues are made on first use, one per (port, type).
    int queueTransaction(const char* service, int port, OutboundTransAction* tx, SocketType type, int flag);
    // The queue for the port and type (made when missing); the machine
    // keeps it.  Null for a port that is not valid.
    MachineQueue* getQueue(int port, SocketType type);
    // Stops and drops every queue of this machine; waiting requests go back.
    void deleteQueues();
    // Takes the queue for the port and type out of this machine and hands
    // the machine's reference on it to the caller (null when there is
    // none); a later request for that port gets a new queue.  The caller
    // releases it, never on the queue's own thread.
    MachineQueue* takeQueue(int port, SocketType type);
    // Whether this machine has a queue for the port and type.
    bool hasQueue(int port, SocketType type);
    // Looks a service up in the services database; negative when unknown.
    static int getServicePort(const char* service, SocketType type);

    // ---- the index --------------------------------------------------------

    // The record for the name, made through _allocFcn when missing.  The
    // caller gets no reference of its own (the index keeps the record).
    // Null for a null or empty name.
    static Machine* get_machine(const char* name);
    // The record for the name or null; with `withRef` nonzero the caller
    // holds one reference on it.
    static Machine* find_machine(const char* name, int withRef);
    // Walks the index under the shared "MachineSync" lock.
    static void machineNamePath(const std::function<void(Machine*)>& visit);
    // The lock of the name index.
    static std::shared_mutex& MachineSync();
    // Drops every record from the index (their index references go back).
    static void clearIndex();

    // ---- names -------------------------------------------------------------

    // 0 when both names denote the same machine, else nonzero (<0 or >0 as
    // a text comparison of the canonical names).  A name that does not
    // resolve is compared as written; without a domain it is taken as one of
    // this host's domain.
    static int nameCompare(const char* a, const char* b);
    // Lower-cased canonical form of a host name.
    static std::string canonicalName(const char* name);
    // Test seam: a fixed resolver map (name -> canonical name).  While it is
    // set no other lookup is made; names missing from it stay as they are.
    static void setTestResolver(const std::map<std::string, std::string>& map);
    // Ends a fixed map: lookups go back to the name service, or to the
    // hosts file alone after useHostsFileOnly.
    static void clearTestResolver();
    // Test seam: names are answered from the hosts file alone for the rest
    // of the process, as the C library would answer them from that file
    // (the first name of a line is the canonical name of all its names).
    // Unit tests name machines that exist nowhere, and a slow or absent
    // name service must not decide them.
    static void useHostsFileOnly(const char* path = "/etc/hosts");
    static void clearResolverCache();

    static Machine* defaultAlloc(const char* name);

private:
    // getQueue with queueLock_ held.
    MachineQueue* queueLocked(int port, SocketType type);

    string name_;
    std::atomic<int> refs_{0};
    std::shared_mutex protocolLock_; // the "protocol lock"
    int lastKnownVersion_ = -1;      // -1: nothing announced yet
    TransActionCounter counter_;
    std::atomic<bool> member_{false};
    std::mutex queueLock_;
    std::map<std::pair<int, int>, MachineQueue*> queues_;
};
