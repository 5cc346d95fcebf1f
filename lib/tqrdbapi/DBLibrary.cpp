#include "tqrdbapi/DBLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
void* g_handle = nullptr;
DBOdbc g_odbc;
bool g_ready = false;

int g_trace_level = 0;
constexpr const char* kMachineIni = "/etc/odbc.ini";
DBTraceFn g_trace = nullptr;

// The variables by which a caller would choose the ODBC configuration (and
// so the driver library) of a program that runs with more rights.
void scrubCallerOdbcEnvironment() {
    if (getuid() == geteuid() && getgid() == getegid()) return;
    static const char* const names[] = {"ODBCSYSINI", "ODBCINSTINI", "ODBCINI", "ODBCSEARCH", "ODBCINSTUI"};
    // Only what differs is changed, so that a later call (a daemon's
    // reread, with other threads running) finds nothing to change.
    for (const char* n : names)
        if (getenv(n) != nullptr && std::strcmp(n, "ODBCINI") != 0) unsetenv(n);
    // The caller's own data sources would be read from $HOME/.odbc.ini (or
    // the home directory of the real user): the machine's file stands in.
    const char* ini = getenv("ODBCINI");
    if (ini == nullptr || std::strcmp(ini, kMachineIni) != 0) setenv("ODBCINI", kMachineIni, 1);
}

template <typename F>
bool resolve(void* handle, const char* symbol, F* out) {
    void* p = dlsym(handle, symbol);
    if (!p) return false;
    *out = reinterpret_cast<F>(p);
    return true;
}

bool resolveAll(void* h, DBOdbc* o) {
    return resolve(h, "SQLAllocHandle", &o->AllocHandle) && resolve(h, "SQLFreeHandle", &o->FreeHandle) &&
           resolve(h, "SQLSetEnvAttr", &o->SetEnvAttr) && resolve(h, "SQLSetConnectAttr", &o->SetConnectAttr) &&
           resolve(h, "SQLConnect", &o->Connect) && resolve(h, "SQLDisconnect", &o->Disconnect) &&
           resolve(h, "SQLPrepare", &o->Prepare) && resolve(h, "SQLBindParameter", &o->BindParameter) &&
           resolve(h, "SQLExecute", &o->Execute) && resolve(h, "SQLFetch", &o->Fetch) &&
           resolve(h, "SQLGetData", &o->GetData) && resolve(h, "SQLNumResultCols", &o->NumResultCols) &&
           resolve(h, "SQLEndTran", &o->EndTran) && resolve(h, "SQLGetDiagRec", &o->GetDiagRec) &&
           resolve(h, "SQLCloseCursor", &o->CloseCursor) && resolve(h, "SQLRowCount", &o->RowCount);
}

} // namespace

bool DBLibrary::init(const char* name) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_ready) return true;
    if (!name || !*name) return false;
    scrubCallerOdbcEnvironment();
    void* h = dlopen(name, RTLD_NOW);
    if (!h && std::strcmp(name, "libodbc.so") == 0) h = dlopen("libodbc.so.2", RTLD_NOW);
    if (!h) {
        dbtrace(1, "DB: cannot load %s: %s\n", name, dlerror());
        return false;
    }
    DBOdbc o{};
    if (!resolveAll(h, &o)) {
        dbtrace(1, "DB: %s is not an ODBC driver manager\n", name);
        dlclose(h);
        return false;
    }
    g_handle = h;
    g_odbc = o;
    g_ready = true;
    dbtrace(1, "DB: loaded the ODBC driver manager %s\n", name);
    return true;
}

void DBLibrary::release() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_ready) return;
    g_ready = false;
    g_odbc = DBOdbc{};
    dlclose(g_handle);
    g_handle = nullptr;
}

bool DBLibrary::loaded() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_ready;
}

const DBOdbc* DBLibrary::odbc() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_ready ? &g_odbc : nullptr;
}

const char* DBLibrary::diagnostics(SQLSMALLINT type, SQLHANDLE handle, char* buf, size_t size) {
    if (size == 0) return buf;
    buf[0] = '\0';
    const DBOdbc* o = odbc();
    if (!o || !handle) return buf;
    SQLCHAR state[6] = {0};
    SQLCHAR text[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (SQL_SUCCEEDED(o->GetDiagRec(type, handle, 1, state, &native, text, sizeof text, &len)))
        std::snprintf(buf, size, "%s: %s", reinterpret_cast<char*>(state), reinterpret_cast<char*>(text));
    else
        std::snprintf(buf, size, "no diagnostics");
    return buf;
}

void dbtrace_config(int level) { g_trace_level = level; }
int dbtrace_level() { return g_trace_level; }
void dbtrace_register(DBTraceFn fn) { g_trace = fn; }

void dbtrace(int level, const char* fmt, ...) {
    if (level > g_trace_level || g_trace == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    // The layer's lines go to the program's log under the configuration
    // category (0x80000).
    g_trace(0x80000ULL, fmt, ap);
    va_end(ap);
}
