// The job ids whose delivery from another cluster (RemoteJobCmd, 137) is
// being taken in now, one per id at a time.
//
// An outbound schedd that retries a delivery, or moves on to the next
// inbound schedd, may reach this schedd while an earlier delivery of the
// same job is still under way.  The receiving handler builds an
// InboundRemoteJobList guard with the job id once it has read the job: the
// guard enters the id into the process-wide list, waiting while another
// delivery holds it, and takes it out when it is destroyed (by any path out
// of the handler).  Deliveries of different ids never wait for each other.
//
// Waiting: the list's lock is held only for the scan and the change, never
// while a delivery waits or works.  A delivery that waits gives up the
// global control hold while it waits (and takes it back before it enters),
// so that the delivery that owns the id, which may need the hold again to
// finish, is never kept from finishing.  It looks again once a second, and
// at once when an id leaves the list.
#pragma once

#include <string>

class InboundRemoteJobList {
public:
    // Makes the list's lock when there is none yet; true once it exists.
    // The daemon calls it before its listeners start; a second call keeps
    // the lock it made.
    static bool init();
    // Enters `id` unless an equal id is in the list; true when entered.
    static bool tryAddJob(const std::string& id);
    // Enters `id`, waiting as long as another delivery holds it.
    static bool addJob(const std::string& id);
    // Takes the first entry equal to `id` out (none: nothing changes).
    // Always true.
    static bool removeJob(const std::string& id);
    // Whether `id` is in the list (for tests and traces).
    static bool holds(const std::string& id);

    // Returns once this delivery owns `id`.
    explicit InboundRemoteJobList(const std::string& id);
    ~InboundRemoteJobList();
    InboundRemoteJobList(const InboundRemoteJobList&) = delete;
    InboundRemoteJobList& operator=(const InboundRemoteJobList&) = delete;

    const std::string& id() const { return id_; }

private:
    std::string id_;
};
