// The queue store's failures as the class library's error objects, for the
// queue classes whose constructors throw TqError*.
#pragma once

#include "tqrapi/log/TqError.h"
#include "tqrapi/queue/QueueStore.h"

namespace tq::queue {

// A new error (code: the system error number, severity 1) with the text of `e`.
TqError* newTqError(const QueueError& e);
// A new error describing the last failure of any queue store in this process
// (QueueStore::lastError()); code 0 and an empty text when there was none.
TqError* newTqErrorFromLast();

} // namespace tq::queue
