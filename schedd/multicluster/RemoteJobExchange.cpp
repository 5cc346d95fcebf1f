/*
 * Carries a job, its acknowledgements and its files between two schedds over one stream, with both
 * ends of the conversation in one class. Each sending call has a receiving counterpart, and the
 * two sides must make them in the same order. The peer version decides whether the distributing
 * flag and the third acknowledgement are on the wire at all. sendJob and receiveJob record whether
 * the executables are left out, so they must run before the file calls. Most calls return 1 for
 * success and 0 for failure; the input file calls return an INPUT_ value.
 */
#include "schedd/multicluster/RemoteJobExchange.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "schedd/model/ZmJobModel.h"
#include "schedd/recovery/ScheddRecovery.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/NetFile.h"
#include "tqrapi/stream/TqStream.h"

namespace {

const char* const kTag = "RemoteJobExchange";

// Sends one spool file as one file record.  A link planted under the name
// is not followed.
int sendSpoolFile(TqStream& s, const std::string& path, bool flush, std::string* why) {
    FileDesc* fd = FileDesc::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!fd) {
        // Saved at once, because building the text may change errno.
        const int e = errno;
        if (why) *why = "cannot open " + path + ": " + std::strerror(e);
        return 0;
    }
    int ok;
    {
        // The inner block ends the NetFile's life before the descriptor it was given is deleted.
        NetFile nf(string(path.c_str()), fd, s);
        ok = nf.sendFile(flush) == 0;
        if (!ok && why) *why = "cannot send " + path + ": " + std::strerror(errno);
    }
    delete fd;
    return ok;
}

} // namespace

RemoteJobExchange::RemoteJobExchange(TqStream& stream, int peerVersion) : s_(stream), version_(peerVersion) {}

// Puts the integer in a record of its own, so the reader can skip to a record boundary first.
int RemoteJobExchange::writeInt(int value) {
    s_.encode();
    if (!s_.route(value)) return 0;
    return s_.endofrecord(TRUE) ? 1 : 0;
}

// ---- the sending schedd -----------------------------------------------------

int RemoteJobExchange::sendJob(Job& job, bool distributing) {
    s_.encode();
    // A peer without versioned items is never told that executables are left out, so for it this
    // stays false and they are sent.
    distributing_ = distributing && versionedItems();
    if (versionedItems()) {
        int flag = distributing ? 1 : 0;
        if (!s_.route(flag)) return 0;
    }
    Element* e = &job;
    if (!tq_route_item(s_, e)) return 0;
    return s_.endofrecord(TRUE) ? 1 : 0;
}

int RemoteJobExchange::readAck(int& value) {
    s_.decode();
    // What the sender wrote last is its own record; the answer starts one.
    s_.skiprecord();
    // Reads into a copy, so a failed read leaves the caller's value as it was.
    int v = value;
    if (!s_.route(v)) return 0;
    value = v;
    s_.skiprecord();
    return 1;
}

// A peer without versioned items sends no third acknowledgement, and waiting for one would stall,
// so the answer is supplied here. sendThirdAck makes the same test and writes nothing.
int RemoteJobExchange::readThirdAck(int& value) {
    if (!versionedItems()) {
        value = REMOTE_JOB_PROCESSED;
        return 1;
    }
    return readAck(value);
}

// Files go in index order without a flush; the job command file that follows is sent with one. The
// first failure stops the loop, with earlier files already written to the stream.
int RemoteJobExchange::sendExecutables(Job& job, const std::string& spool, std::string* why) {
    if (distributing_) return 1;
    for (int i = 0; i < job.executables.size(); ++i)
        if (!sendSpoolFile(s_, ScheddRecovery::executablePath(spool, job.jobQueueKey, i), false, why)) return 0;
    return 1;
}

int RemoteJobExchange::sendJobCommandFile(const std::string& path, std::string* why) {
    return sendSpoolFile(s_, path, true, why);
}

int RemoteJobExchange::sendFiles(Job& job, const std::string& spool, std::string* why) {
    return sendExecutables(job, spool, why) && sendJobCommandFile(ScheddRecovery::jcfPath(spool, job.jobQueueKey), why);
}

// ---- the receiving schedd ---------------------------------------------------

int RemoteJobExchange::receiveJob(ZmJob*& job, int& distributing) {
    // Reset first and set only once flag and job have both arrived, so a failure leaves null, 0
    // and no trace of an earlier job.
    job = nullptr;
    distributing = 0;
    distributing_ = false;
    s_.decode();
    int flag = 0;
    if (versionedItems() && !s_.route(flag)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the distributing flag of a remote job.\n", kTag);
        return 0;
    }
    Element* e = nullptr;
    ZmJob* got = nullptr;
    if (Element::route_decode(s_, e)) got = dynamic_cast<ZmJob*>(e);
    if (!got) {
        // A partly built object, or one that is no job, is ours to delete.
        if (e) tq_release_element(e);
        dprintfx(D_ALWAYS, "%s: Cannot receive the remote job.\n", kTag);
        return 0;
    }
    got->get_ref(kTag);
    job = got;
    distributing = flag;
    distributing_ = flag != 0;
    return 1;
}

int RemoteJobExchange::sendAck(int value) { return writeInt(value); }

int RemoteJobExchange::sendThirdAck(int value) { return versionedItems() ? writeInt(value) : 1; }

// One callback call takes in all the executables. A job without any skips that part, matching the
// sender's loop, which then writes nothing. A missing callback counts as a failure.
int RemoteJobExchange::receiveFiles(Job& job, const FileSinks& sinks) {
    if (!distributing_ && job.executables.size() > 0) {
        s_.decode();
        s_.skiprecord();
        if (!sinks.executables || !sinks.executables(s_, &job)) return 0;
    }
    s_.decode();
    s_.skiprecord();
    return sinks.jobCommandFile && sinks.jobCommandFile(s_, &job) ? 1 : 0;
}

// ---- the cluster input files -----------------------------------------------

int RemoteJobExchange::sendInputFile(int ready, const std::function<int(TqStream&)>& body) {
    // The sender writes first and then reads, the receiver does the reverse, so the two do not
    // wait for each other.
    if (!writeInt(ready)) return INPUT_FAILED;
    int theirs = 0;
    if (!readAck(theirs)) return INPUT_FAILED;
    // Mirrors the receiver's test so that both sides agree: if the receiver answers -1 to a ready
    // sender, each returns INPUT_NOT_READY and no body is sent.
    if (!ready || theirs < 1) return INPUT_NOT_READY;
    return body && body(s_) == 0 ? INPUT_SENT : INPUT_FAILED;
}

int RemoteJobExchange::receiveInputFile(int ready, const std::function<int(TqStream&)>& body) {
    s_.decode();
    s_.skiprecord();
    int theirs = 0;
    if (!s_.route(theirs)) return INPUT_FAILED;
    // Answered even when the sender is not ready, because the sender reads this value in either
    // case.
    if (!writeInt(ready)) return INPUT_FAILED;
    if (!theirs || ready < 1) return INPUT_NOT_READY;
    s_.decode();
    s_.skiprecord();
    return body && body(s_) == 0 ? INPUT_SENT : INPUT_FAILED;
}
