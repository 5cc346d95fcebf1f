// Posting the event that a child's start was given.
#include "tqrapi/process/TqProcess.h"

#if __has_include("thread/Event.h")
#include "thread/Event.h"
#define TQ_HAVE_SYNC_EVENT 1
#elif __has_include("thread/SynchronizationEvent.h")
#include "thread/SynchronizationEvent.h"
#define TQ_HAVE_SYNC_EVENT 1
#endif

void tq_post_process_event(SynchronizationEvent* event) {
#ifdef TQ_HAVE_SYNC_EVENT
  if (event != nullptr) event->post_ready();
#else
  (void)event;
#endif
}
