/*
 * Turns queue store failures, either a given QueueError or the last one recorded, into newly
 * allocated TqError objects.
 */
#include "tqrapi/queue/QueueErrors.h"

namespace tq::queue {

TqError* newTqError(const QueueError& e) { return new TqError(e.sysErrno(), 1, ::string(e.what())); }

TqError* newTqErrorFromLast() {
    QueueErrorInfo last = QueueStore::lastError();
    return new TqError(last.sysErrno, 1, ::string(std::string_view(last.text)));
}

} // namespace tq::queue
