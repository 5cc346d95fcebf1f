// The daemon's side of the output-file copy to a job's submitting cluster
// (schedd/multicluster/OutputFilesSend.h).
#pragma once

class ZmDaemon;

// Wires the daemon's host for the output-file copy; the second call takes
// it back (at the daemon's destruction).
void installOutputFilesHost(ZmDaemon& d);
void uninstallOutputFilesHost();
