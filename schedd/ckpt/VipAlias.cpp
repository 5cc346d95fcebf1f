/*
 * Finds the network interface that leads to a server and sets or removes a step's alias address on
 * it by running an outside tool. The step object carries the state between the calls: the
 * interface lookup stores interface_name, mounting needs that name and stores vip, and un-mounting
 * needs both, so they run in that order. Each word from outside is checked before it enters an
 * argument list, and the tool runs as root only within a short scope.
 */
#include "schedd/ckpt/VipAlias.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "schedd/ckpt/VipServerClient.h"
#include "schedd/model/ZmJobModel.h"
#include "thread/Event.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/process/EuidScope.h"
#include "tqrapi/process/TqProcess.h"

namespace {
// Guards g_tool, which any thread may read through toolPath while setToolPath changes it.
std::mutex g_toolLock;
std::string g_tool;
} // namespace

namespace vipalias {

void setToolPath(const std::string& path) {
    std::lock_guard<std::mutex> g(g_toolLock);
    g_tool = path;
}

// Returns a copy made under the lock, so a later setToolPath cannot pull the text away from a
// caller that holds pointers into it.
std::string toolPath() {
    std::lock_guard<std::mutex> g(g_toolLock);
    return g_tool.empty() ? std::string("/etc/ifconfig") : g_tool;
}

bool validInterfaceName(const std::string& name) {
    // IFNAMSIZ counts the closing NUL, hence the strict bound. A leading dash is refused because
    // the tool could read such a word as an option.
    if (name.empty() || name.size() >= IFNAMSIZ || name[0] == '-') return false;
    for (unsigned char c : name)
        if (!(isalnum(c) || c == '.' || c == '_' || c == '-' || c == ':' || c == '@')) return false;
    return true;
}

std::string interfaceTowards(const std::string& server) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) return "";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    // A datagram socket's connect only picks the route; nothing is sent.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // getsockname makes sense only once connect has chosen the route and with it the local
    // address. The result is kept in a flag so that the socket is closed on success and failure
    // alike.
    const bool routed = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    ::close(fd);
    if (!routed) return "";
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return "";
    std::string name;
    for (ifaddrs* i = all; i; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        // Both values are in network byte order and compare without conversion.
        if (reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == local.sin_addr.s_addr) {
            name = i->ifa_name;
            // An alias label ("eth0:1") names its interface before the colon.
            const size_t colon = name.find(':');
            if (colon != std::string::npos) name.resize(colon);
            break;
        }
    }
    freeifaddrs(all);
    return name;
}

// Waits for the tool and folds the outcome into one number: 0 for success, -ETIMEDOUT when the
// time ran out, otherwise a nonzero value from the spawn or the tool's status.
int runTool(const char* const* argv, int timeoutMs) {
    Process p;
    Event ended;
    int fds[3] = {Process::NUL, Process::NUL, Process::NUL};
    int rc = p.spawnv(&ended, 3, fds, argv[0], const_cast<char* const*>(argv));
    if (rc != 0) return rc;
    if (p.wait(timeoutMs) != 0) {
        // The second wait has no limit; it collects the killed child before p and ended go out of
        // scope.
        p.kill(SIGKILL);
        p.wait();
        return -ETIMEDOUT;
    }
    // A run that did not succeed but has status 0 becomes -1, so it cannot pass for success.
    return p.succeeded() ? 0 : (p.status() != 0 ? p.status() : -1);
}

} // namespace vipalias

namespace {
// Builds text for the log only; the tool gets the array itself. The array must end with a null
// pointer, which stops the loop.
std::string joined(const char* const* argv) {
    std::string s;
    for (int i = 0; argv[i]; ++i) s += (i ? " " : "") + std::string(argv[i]);
    return s;
}
} // namespace

void ombrigrid_get_and_set_interface_name(ZmStep& step, const std::string& vipserver) {
    const std::string name = vipalias::interfaceTowards(vipserver);
    // A failed lookup stores an empty name, which later makes mounting refuse and un-mounting
    // return -1.
    step.interface_name = name.c_str();
    if (name.empty())
        dprintfx(D_ALWAYS, "%s: ombrigrid_schedd_interface_name set failed for vipserver %s\n", step.id().c_str(),
                 vipserver.c_str());
    else
        dprintfx(D_CHECKPOINT, "%s: ombrigrid_schedd_interface_name is set to %s\n", step.id().c_str(), name.c_str());
}

int ombrigrid_set_and_mount_schedd_virtual_interface(ZmStep& step, const std::string& vip, const std::string& netmask) {
    const std::string id = step.id().c_str();
    if (vip.empty() || netmask.empty()) {
        dprintfx(D_ALWAYS, "%s: mounting virtual interface failed, either vip or netmask is empty\n", id.c_str());
        return -1;
    }
    const std::string ifname = step.interface_name.c_str();
    // The words come from the server and the kernel; each is checked.
    if (!tq_valid_vip(vip) || !tq_valid_netmask(netmask) || !vipalias::validInterfaceName(ifname)) {
        dprintfx(D_ALWAYS,
                 "%s: mounting virtual interface failed, vip = %s, netmask = %s, interface = %s: not a usable "
                 "address, netmask or interface name\n",
                 id.c_str(), vip.c_str(), netmask.c_str(), ifname.c_str());
        return -1;
    }
    // argv points into tool, ifname, vip and netmask, so these strings must stay alive and
    // unchanged until runTool returns.
    const std::string tool = vipalias::toolPath();
    const char* argv[] = {tool.c_str(), ifname.c_str(),  "alias", vip.c_str(),
                          "netmask",    netmask.c_str(), "up",    nullptr};
    dprintfx(D_ALWAYS, "2WA mounting interface by %s\n", joined(argv).c_str());
    int rc;
    {
        // The inner block ends the root identity as soon as the tool is done; logging and the
        // step's update happen outside it.
        EuidScope root(0, 0);
        rc = vipalias::runTool(argv);
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: mounting virtual interface failed, vip = %s, netmask = %s\n, reason = %s", id.c_str(),
                 vip.c_str(), netmask.c_str(), rc < 0 ? strerror(-rc) : "the tool failed");
        return -1;
    }
    // Recorded only after the tool succeeded, so a failed mount leaves the step's earlier value in
    // place.
    step.vip = vip.c_str();
    dprintfx(D_CHECKPOINT, "%s: mounting virtual interface successed, vip = %s, netmask = %s\n", id.c_str(),
             vip.c_str(), netmask.c_str());
    return 0;
}

// Answers -1 only when the step has no address or no interface name. A refused word or a failing
// tool is logged and still gives 0, so 0 does not prove that the alias is gone. The step's vip is
// left as it was.
int ombrigrid_unmout_schedd_virtual_interface(ZmStep& step) {
    const std::string id = step.id().c_str();
    const std::string vip = step.vip.c_str();
    const std::string ifname = step.interface_name.c_str();
    if (vip.empty()) {
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, vip is empty\n", id.c_str());
        return -1;
    }
    if (ifname.empty()) {
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, interfacename is empty\n", id.c_str());
        return -1;
    }
    if (!tq_valid_vip(vip) || !vipalias::validInterfaceName(ifname)) {
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, vip = %s, interface_name= %s\n", id.c_str(),
                 vip.c_str(), ifname.c_str());
        return 0;
    }
    const std::string tool = vipalias::toolPath();
    const char* argv[] = {tool.c_str(), ifname.c_str(), "delete", vip.c_str(), nullptr};
    dprintfx(D_ALWAYS, "2WA un-mounting interface by %s\n", joined(argv).c_str());
    int rc;
    {
        EuidScope root(0, 0);
        rc = vipalias::runTool(argv);
    }
    if (rc != 0)
        dprintfx(D_ALWAYS, "%s: un-mounting virtual interface failed, vip = %s, interface_name= %s\n", id.c_str(),
                 vip.c_str(), ifname.c_str());
    else
        dprintfx(D_CHECKPOINT, "%s: un-mounting virtual interface successed, vip = %s, interface_name = %s\n",
                 id.c_str(), vip.c_str(), ifname.c_str());
    return 0;
}
