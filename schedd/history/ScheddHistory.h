// The schedd's accounting files as the daemon keeps them: which of the two
// history files are on (the accounting flags of the configuration, cleared
// by a failed write), and the job and reservation history file objects.
//
// open() builds the file objects anew from the configuration (at start-up
// and at every reconfiguration).  A failed append of a job record clears the
// jobs' bit and sets the write-failed mark; the job end keeps jobs whose
// records are missing while the mark is set, and setAcctFlags turning job
// accounting on again clears it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "schedd/history/HistoryFile.h"

class ScheddStep;

class ScheddHistory {
public:
    // What the files take from the configuration.
    struct Settings {
        unsigned acctFlags = 0;
        std::string jobPath;
        std::string reservationPath;
        std::string permission;
        std::vector<std::string> admins;
    };

    // What the files take from the daemon: its program name for the log,
    // whether it shuts down (a write that fails then leaves the bit as it
    // was) and its host name (the mail of a failed write names it).
    struct Daemon {
        std::string programName;
        std::function<bool()> shuttingDown;
        std::function<std::string()> officialHostname;
    };

    explicit ScheddHistory(Daemon d) : daemon_(std::move(d)) {}

    void open(const Settings& s);
    unsigned acctFlags() const { return acctFlags_.load(); }
    void setAcctFlags(unsigned f);
    // Sets or clears one accounting bit and leaves the others (the master's
    // switches); turning job accounting on clears the write-failed mark.
    // A bit turned on whose history file the configuration does not keep is
    // logged: nothing is recorded until the configuration names one.
    void switchAccounting(unsigned bit, bool on);
    // Whether a job record could not be written since job accounting was
    // last turned on.
    bool writeFailed() const { return writeFailed_.load(); }

    // Null when that accounting is off.
    JobHistoryFile* jobFile() const { return job_.get(); }
    ReservationHistoryFile* reservationFile() const { return reservation_.get(); }
    // A job history file is kept and its accounting is on.
    bool jobRecordsKept() const { return job_ && job_->acctEnabled(); }

    // Marks the read-back steps whose records are already in the job history
    // file (the schedd died between the append and the queue write).
    void markRecordedSteps(const std::vector<ScheddStep*>& steps);

private:
    Daemon daemon_;
    std::atomic<unsigned> acctFlags_{0};
    std::atomic<bool> writeFailed_{false};
    HistoryEnv env_;
    std::unique_ptr<JobHistoryFile> job_;
    std::unique_ptr<ReservationHistoryFile> reservation_;
};
