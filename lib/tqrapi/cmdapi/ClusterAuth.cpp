/*
 * Turns a list of key requests into security material on disk, and an interface error into text
 * for the caller. The whole list is checked before the disk is touched; then the parent
 * directories, the machine's full name and the keys are made in that order, once, however long the
 * list is. Errors leave as new objects that the caller owns, and tqr_error consumes them.
 */
#include "tqrapi/cmdapi/ClusterAuth.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/TqPaths.h"
#include "tqrapi/cmdapi/AcctMrgCommand.h"
#include "tqrapi/cmdapi/CmdApi.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/security/ClusterKeys.h"
#include "tqrapi/trans/TqSocket.h"

namespace {

// Takes ownership of e, which goes to the caller or, without a place for it, is deleted here; the
// code comes back so that a check can fail in one return statement.
int fail(TqError** error, int code, TqError* e) {
    if (error)
        *error = e;
    else
        delete e;
    return code;
}

// Makes the directories above `path` that are missing (0755: they hold the
// configuration, which every program reads).  An empty text when they are
// there, else what failed.
std::string makeParents(const std::string& path) {
    // The search starts at 1 to pass over the leading slash, and the part after the last slash is
    // not made: /etc/talvoren/security gives /etc, then /etc/talvoren. EEXIST counts as success,
    // so repeated runs pass.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string dir = path.substr(0, at);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return dir + ": " + std::strerror(errno);
    }
    return {};
}

} // namespace

int tqr_cluster_auth(int level, TqrKeyRequest** requests, TqError** error) {
    if (level != TQR_INTERFACE_LEVEL)
        return fail(error, -1,
                    new TqError(-1, 1, nullptr,
                                "%s: The command interface level %d is not supported; this release serves level %d.\n",
                                dprintf_command(), level, TQR_INTERFACE_LEVEL));
    if (!requests || !requests[0])
        return fail(error, -1, new TqError(-1, 1, nullptr, "%s: No key request was given.\n", dprintf_command()));
    for (TqrKeyRequest** r = requests; *r; ++r)
        if ((*r)->action != TQR_KEY_CREATE)
            return fail(
                error, -1,
                new TqError(-1, 1, nullptr, "%s: The key request %d is not known.\n", dprintf_command(), (*r)->action));

    const std::string dir = tq_fixed_path(TQ_CLUSTER_SECURITY_DIR);
    std::string why = makeParents(dir);
    if (!why.empty())
        return fail(error, -2,
                    new TqError(-2, 1, nullptr, "%s: The security directory %s cannot be made: %s.\n",
                                dprintf_command(), dir.c_str(), why.c_str()));
    std::string name = tqsock::localHostName();
    formFullHostname(name);
    TqError* cause = nullptr;
    if (tq_create_cluster_keys(dir.c_str(), name.c_str(), &cause) != 0) {
        auto* e = new TqError(-2, 1, nullptr, "%s: The security material in %s could not be made.\n", dprintf_command(),
                              dir.c_str());
        // The cause now belongs to e, so this path must not delete it as the successful one does.
        if (cause) e->setCause(cause);
        return fail(error, -2, e);
    }
    delete cause;
    return 0;
}

char* tqr_error(TqError** error, int mode) {
    if (!error || !*error) return nullptr;
    ::string text = (*error)->explain();
    // The text has to be taken before this point, since explain() needs the error alive.
    delete *error;
    *error = nullptr;
    char* copy = strdup(text.c_str());
    if (copy && mode == 1) dprintfx(D_ALWAYS | D_PLAIN, "%s", copy);
    return copy;
}
