// Logging entry points of the class library.
//
// dprintfx writes a message when its 64-bit category mask selects it.  With
// bit 0x80 set the message comes from the catalogue: the set number, the
// message number and the default text precede the arguments.
#pragma once

#include <cstdarg>
#include <cstdint>

// Categories shared across the system.
constexpr uint64_t D_ALWAYS     = 0x1ULL;
constexpr uint64_t D_LOCK       = 0x20ULL;
constexpr uint64_t D_STREAM     = 0x40ULL;
constexpr uint64_t D_CATALOG    = 0x80ULL;
constexpr uint64_t D_REFCOUNT   = 0x200000000ULL;   // mask bit 33
constexpr uint64_t D_CLUSTERATT = 0x800000000ULL;   // mask bit 35
constexpr uint64_t D_TRANSNAME  = 0x20000000000ULL; // mask bit 41, "@@@ " lines

void dprintfx(uint64_t mask, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dprintfx(uint64_t mask, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void vdprintfx(uint64_t mask, const char* fmt, va_list ap);

// Nonzero when any category of the mask is being written.
int dprintf_flag_is_set(uint64_t mask);
