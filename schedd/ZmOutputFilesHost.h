// The daemon's side of the output-file copy to a job's submitting cluster
// (schedd/multicluster/OutputFilesSend.h) and of the job move and the
// removal of moved jobs (schedd/requests/moved_jobs.h).
#pragma once

class ZmDaemon;

// Wires the daemon's hosts for the output-file copy and the moved jobs;
// the second call takes them back (at the daemon's destruction).
void installOutputFilesHost(ZmDaemon& d);
void uninstallOutputFilesHost();
