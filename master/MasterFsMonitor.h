// The master's file-system monitor settings, read from the configuration
// (the keywords FS_INTERVAL, FS_{NOTIFY,SUSPEND,TERMINATE}_{LOW,HIGH},
// INODE_{NOTIFY,SUSPEND,TERMINATE}_{LOW,HIGH}, SAVELOGS, and the daemons'
// directories).  Master::start_fs_monitor builds the monitor from them.
#pragma once

#include <string>

#include "master/FileSystemMonitor.h"
#include "master/MasterParams.h"

// A threshold's value: a decimal number, for sizes optionally with K, M or
// G; -1 (never crossed) when unset or not a number.
long long fsThresholdValue(const std::string& text, bool size);

// The settings from the keywords and the master's parameters (which
// daemons run here); the save-log directory only while `savelogsOn`.
FsMonitorSettings fsMonitorSettings(const MasterKeyLookup& get, const MasterParams& p, bool savelogsOn);
