/*
 * Holds the accounting bits and the history file objects that depend on them. The bits can change
 * at any time, but file objects are made and dropped only in open, so a bit may be on with no file
 * behind it. The files keep a reference to the shared environment, through which they read the
 * bits. Recorded steps are matched against the job file that open made, so open has to run first.
 */
#include "schedd/history/ScheddHistory.h"

#include <set>

#include "schedd/model/ScheddRecords.h"
#include "tqrapi/job/HistoryRecords.h"
#include "tqrapi/log/dprintf.h"

void ScheddHistory::setAcctFlags(unsigned f) {
    acctFlags_.store(f);
    // Flags without the jobs bit, such as 0x8, leave an earlier failure mark standing.
    if (f & HistoryEnv::ACCT_JOBS) writeFailed_.store(false);
}

void ScheddHistory::switchAccounting(unsigned bit, bool on) {
    if (!on) {
        // Only the bit goes (0x9 without 0x1 leaves 0x8); the file object stays, so switching on
        // again needs no open.
        acctFlags_.fetch_and(~bit);
        return;
    }
    acctFlags_.fetch_or(bit);
    if (bit & HistoryEnv::ACCT_JOBS) writeFailed_.store(false);
    const bool kept = (bit & HistoryEnv::ACCT_JOBS) ? job_ != nullptr : reservation_ != nullptr;
    if (!kept)
        dprintfx(D_ALWAYS,
                 "%s: %s accounting is on, but the configuration keeps no such history file (ACCT); nothing "
                 "is recorded until it does.\n",
                 daemon_.programName.c_str(), (bit & HistoryEnv::ACCT_JOBS) ? "Job" : "Reservation");
}

void ScheddHistory::open(const Settings& s) {
    env_.acctFlags = &acctFlags_;
    env_.writeFailed = &writeFailed_;
    env_.shuttingDown = daemon_.shuttingDown;
    env_.permission = s.permission;
    env_.admins = s.admins;
    env_.officialHostname = daemon_.officialHostname;
    // Must precede the tests below, which decide from the stored bits which files to build.
    setAcctFlags(s.acctFlags);
    // The old object is gone before its successor opens the path, and stays gone if the bit is
    // off.
    job_.reset();
    if (acctFlags_.load() & HistoryEnv::ACCT_JOBS) job_ = std::make_unique<JobHistoryFile>(s.jobPath, env_);
    reservation_.reset();
    if (acctFlags_.load() & HistoryEnv::ACCT_RESERVATIONS)
        reservation_ =
            std::make_unique<ReservationHistoryFile>(s.reservationPath, env_, &ReservationHistoryFile::occurrenceTexts);
}

void ScheddHistory::markRecordedSteps(const std::vector<ScheddStep*>& steps) {
    // Only ended steps that are not known as written need the look-up.
    std::vector<ZmStep*> open;
    for (ScheddStep* ss : steps)
        if (ss && ss->step && ss->step->isTerminated() && ss->step->historyWritten == 0) open.push_back(ss->step);
    // Saves reading the whole history file when no step could be marked.
    if (open.empty() || !job_) return;
    std::set<std::string> recorded;
    // One pass collects the keys of all records, so the file is not read again for each step.
    tq_read_history(job_->path().c_str(), [&](Job* job) {
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s; s = job->getNextJobStep(cur))
            recorded.insert(tq_history_run_key(s));
        return true;
    });
    for (ZmStep* s : open)
        if (recorded.count(tq_history_run_key(s))) {
            dprintfx(D_ALWAYS, "%s: The record of step %s is already in the job history file.\n",
                     daemon_.programName.c_str(), s->id().c_str());
            s->historyWritten = 1;
        }
}
