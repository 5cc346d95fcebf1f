// The schedd's alias address of an Ombrigrid step: one of the step's
// virtual addresses, mounted on the network interface of this machine that
// leads to the step's virtual-address server while the step holds its
// addresses.
//
// The interface is found from the kernel: the local address that a socket
// connected to the server would use, and the interface that holds it (no
// routing table is parsed).  The alias is set and removed by the outside
// interface tool "/etc/ifconfig", run directly as root (no shell) with the
// words "<interface> alias <address> netmask <netmask> up" and
// "<interface> delete <address>"; every word is checked before it runs.
#pragma once

#include <string>

class ZmStep;

namespace vipalias {

// The name of the interface whose address routes to `server` (dotted
// IPv4), or empty when none is found.
std::string interfaceTowards(const std::string& server);
// An interface name the tool may be given: at most 15 characters of
// letters, digits and ". _ - : @".
bool validInterfaceName(const std::string& name);

// Runs the tool with `argv` (argv[0] the tool's path) as root, at most
// `timeoutMs`; 0 when it exited with 0.
int runTool(const char* const* argv, int timeoutMs = 30000);

// The tool's path ("/etc/ifconfig"); tests point it elsewhere (empty
// restores it).
void setToolPath(const std::string& path);
std::string toolPath();

} // namespace vipalias

// The three operations on the step (its `interface_name` and `vip`).
void ombrigrid_get_and_set_interface_name(ZmStep& step, const std::string& vipserver);
int ombrigrid_set_and_mount_schedd_virtual_interface(ZmStep& step, const std::string& vip, const std::string& netmask);
int ombrigrid_unmout_schedd_virtual_interface(ZmStep& step);
