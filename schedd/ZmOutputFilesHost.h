// The daemon's side of the output-file copy to a job's submitting cluster
// (schedd/multicluster/OutputFilesSend.h) and of the job move and the
// removal of moved jobs (schedd/requests/moved_jobs.h).
#pragma once

class ScheddJob;
class ZmDaemon;

// Wires the daemon's hosts for the output-file copy and the moved jobs;
// the second call takes them back (at the daemon's destruction).
void installOutputFilesHost(ZmDaemon& d);
void uninstallOutputFilesHost();

// A moved job that this schedd holds stays when its transfer ends: it goes
// only when the other cluster's answer comes (RemoveMovedJobCmd), and a
// transfer that failed (`failed`) gives it back to this cluster (marks
// off, released from hold; the caller holds no job lock).  True for such a
// job: the caller's clean-up leaves it alone.
bool keepMovedJob(ZmDaemon& d, ScheddJob* job, bool failed);
