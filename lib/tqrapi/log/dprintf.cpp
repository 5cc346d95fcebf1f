// Minimal logging core; the printers replace the sink.
#include "tqrapi/log/dprintf.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_log_mutex;
}

void vdprintfx(uint64_t mask, const char* fmt, va_list ap) {
  if (!dprintf_flag_is_set(mask)) return;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  vfprintf(stderr, fmt, ap);
}

void dprintfx(uint64_t mask, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vdprintfx(mask, fmt, ap);
  va_end(ap);
}

void dprintfx(uint64_t mask, int, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vdprintfx(mask & ~D_CATALOG, fmt, ap);
  va_end(ap);
}

int dprintf_flag_is_set(uint64_t mask) { return (mask & D_ALWAYS) != 0; }
