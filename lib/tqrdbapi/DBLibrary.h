// The database layer's link to the ODBC driver manager.
//
// The driver manager is loaded at run time (dlopen), so that programs run on
// machines without it as long as they use no database.  Every ODBC call of
// the layer goes through the function table of the loaded library.
//
//   if (!DBLibrary::init("libodbc.so")) ... no driver manager ...
//   ... DBConnectionPool, TxObject ...
//   DBLibrary::release();
//
// A program running with other rights than its caller's (set-user-id or
// set-group-id) must not let the caller choose the driver that it loads: the
// driver manager reads the ODBC configuration files named by the caller's
// environment and the caller's own data sources.  init() then removes those
// environment variables and names the machine's "/etc/odbc.ini" in place of
// the caller's own before the driver manager is loaded, so only the
// machine's data sources count.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct DBOdbc {
    SQLRETURN (*AllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
    SQLRETURN (*FreeHandle)(SQLSMALLINT, SQLHANDLE);
    SQLRETURN (*SetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    SQLRETURN (*SetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    SQLRETURN (*Connect)(SQLHDBC, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT);
    SQLRETURN (*Disconnect)(SQLHDBC);
    SQLRETURN (*Prepare)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
    SQLRETURN(*BindParameter)
    (SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
    SQLRETURN (*Execute)(SQLHSTMT);
    SQLRETURN (*Fetch)(SQLHSTMT);
    SQLRETURN (*GetData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
    SQLRETURN (*NumResultCols)(SQLHSTMT, SQLSMALLINT*);
    SQLRETURN (*EndTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
    SQLRETURN(*GetDiagRec)
    (SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*);
    SQLRETURN (*CloseCursor)(SQLHSTMT);
    SQLRETURN (*RowCount)(SQLHSTMT, SQLLEN*);
};

class DBLibrary {
public:
    // Loads the driver manager `name` (RTLD_NOW); when that fails and the
    // name is "libodbc.so" (present only with the development package),
    // "libodbc.so.2".  True when the library is loaded and offers every call
    // of the layer.  A second init while loaded answers true.
    static bool init(const char* name);
    // Unloads it again (pools must be closed first).
    static void release();
    static bool loaded();
    // The function table; null while nothing is loaded.
    static const DBOdbc* odbc();

    // The text of the last diagnostics of a handle ("STATE: message").
    static const char* diagnostics(SQLSMALLINT type, SQLHANDLE handle, char* buf, size_t size);
};

// ---- the layer's trace -------------------------------------------------------------
// Level 0 traces nothing, 1 connections and failures, 2 also every statement
// (the statement text only: bound values are never traced).
void dbtrace_config(int level);
int dbtrace_level();
// Where the trace lines go (the class library's vvdprintf in the programs);
// null: nowhere.
using DBTraceFn = void (*)(uint64_t mask, const char* fmt, va_list ap);
void dbtrace_register(DBTraceFn fn);
// One trace line at `level`.
void dbtrace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
