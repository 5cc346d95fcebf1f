// Fixed file locations of the system and the one seam that moves them.
//
// Programs name their fixed files ("/etc/Talvo.cfg", the configurator, ...)
// through tq_fixed_path.  Tests move every such file below a directory of
// their own with tq_set_path_prefix; nothing reads the prefix from the
// environment, so a set-user-id program cannot be redirected by its caller.
#pragma once

#include <string>

// The master configuration file.
inline constexpr const char* TQ_MASTER_CONFIG_FILE = "/etc/Talvo.cfg";

// `path` with the current prefix in front (unchanged when no prefix is set).
std::string tq_fixed_path(const std::string& path);

// Sets the prefix ("" removes it).  Meant for tests and tools run in a
// private tree; not thread-safe against concurrent tq_fixed_path calls.
void tq_set_path_prefix(const std::string& prefix);
const std::string& tq_path_prefix();
