// A datum: a pointer to a byte buffer and its length.  A datum that holds no
// buffer has a null pointer and length 0.  The layout is the one the gdbm
// library uses, so one type serves the queue files and the streams.
#pragma once

#if __has_include(<gdbm.h>)
#include <gdbm.h>
#else
typedef struct {
    char* dptr;
    int dsize;
} datum;
#endif
