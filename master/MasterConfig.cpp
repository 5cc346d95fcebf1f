// The master's configuration: reading it, its parameters and log, the
// environment of the daemons and the communication directory.
#include "master/Master.h"

#include "master/MasterInternal.h"

// ---- configuration -----------------------------------------------------------------------

int Master::config() {
    dprintfx(D_DAEMON, "Entering Master::config\n");
    init_environ();
    // Just a failed read of the configuration comes back as nonzero; the other checks end the
    // master from inside init_params.
    if (init_params() != 0) exit(1);
    dprintfx(D_DAEMON, "Leaving Master::config\n");
    // Every daemon needs the COMM directory: it is checked before any.
    commDirectory();
    init_printer();
    return 0;
}

void Master::init_environ() {
    dprintfx(D_DAEMON, "Entering Master::init_environ\n");
    std::vector<std::string> env = masterEnvironment(environ);
    // Only an unset PATH gets the default. One that is set but empty is kept, because getenv
    // answers a non-null pointer for it.
    if (!getenv("PATH")) {
        const char* def = DefaultPath + 5;
        setenv("PATH", def, 1);
    }
    // The names only: values may hold what does not belong in a log.
    dprintfx(D_DAEMON, "New environment\n");
    // An entry without an equals sign has no value to cut off and is logged whole.
    for (const std::string& e : env) dprintfx(D_DAEMON, "%s\n", e.substr(0, e.find('=')).c_str());
    dprintfx(D_DAEMON, "Leaving Master::init_environ\n");
}

// Supplies parameters from the caller instead of the configuration. From then on init_params skips
// reading the files, the check of the administrative user, run_talvorc and the database
// connections, but still runs its other checks.
void Master::setParams(const MasterParams& p) {
    {
        std::lock_guard<std::mutex> g(paramsLock_);
        params_ = p;
        paramsFixed_ = true;
    }
    // Called after the lock is released: applySettings goes through params(), which takes the same
    // non-recursive mutex and would otherwise block forever.
    applySettings();
}

// Answers a copy, so a caller can work with one consistent set without the lock while a reread
// replaces params_.
MasterParams Master::params() {
    std::lock_guard<std::mutex> g(paramsLock_);
    return params_;
}

void Master::applySettings() {
    MasterParams p = params();
    NetProcessSettings& s = settings();
    s.commDirectory = p.comm;
    s.streamPort = p.streamPort;
    s.streamService = "MasterService";
    s.defaultStreamPort = 9616;
    s.dgramPort = p.dgramPort;
    s.dgramService = "MasterDgramService";
    s.defaultDgramPort = 9617;
    // The list is assigned anew and then extended with the managers, so a reread drops machines
    // that left the configuration. A manager missing from the machine list is still included, and
    // one that is on it appears twice.
    s.clusterMachines = p.machines;
    for (const std::string& n : p.centralManagers) s.clusterMachines.push_back(n);
    for (const std::string& n : p.resourceManagers) s.clusterMachines.push_back(n);
    // Just the first name of each manager list is used as the host of the services below; an empty
    // list gives an empty host name.
    const std::string cm = p.centralManagers.empty() ? std::string() : p.centralManagers.front();
    const std::string rm = p.resourceManagers.empty() ? std::string() : p.resourceManagers.front();
    s.negotiator = {cm, 0, "NegotiatorService", 9614};
    s.collector = {cm, 0, "CollectorService", 9612};
    s.resourceManager = {rm, 0, "ResourceManagerService", 9618};
    s.master = {"", p.streamPort, "MasterService", 9616};
    markClusterMembers();
    // Lets a changed restart period take effect on a reread without a new start of the master.
    restartTimer_.update_interval(p.restartPeriodMs);
}

std::string Master::localName() {
    Machine* me = localMachine();
    // The machine object's name comes first, then the host name in the settings, and the system's
    // name only when both are missing.
    if (me) return me->name().c_str();
    return settings().localHostName.empty() ? tqsock::localHostName() : settings().localHostName;
}

bool Master::usesDatabase() {
    auto m = masterConfig();
    // The source is a set of bits, so this tests one bit and says nothing about files being used
    // as well. Without a configuration object the answer is false.
    return m && (m->sourceFlags & TQ_SOURCE_DATABASE);
}

// Works in three stages: obtain the parameters, check them and the environment, then start what
// depends on them. A failed read answers -1 before any check; a failed check calls sigShutdown(1).
// Keep the checks ahead of run_talvorc, the roles and the monitor, which should start only from a
// configuration that has passed.
int Master::init_params() {
    MasterParams p;
    if (paramsFixed_) {
        p = params();
    } else {
        // The configuration object is kept between calls: the first call reads it, later ones
        // refresh it.
        if (!config_) config_ = std::make_unique<TqConfig>();
        try {
            if (reconfigCount_ > 0)
                config_->refresh();
            else
                config_->read();
        } catch (TqError* e) {
            dprintfx(D_ALWAYS, "%s: Cannot read the configuration: %s\n", masterName(), e->explain().c_str());
            // The error is thrown as a pointer, so the handler owns it and deletes it, after its
            // text has been logged.
            delete e;
            // Returns before params_ is assigned, so the earlier parameters and settings stay as
            // they were.
            return -1;
        }
        TqConfig::reportBadKeywords(masterName());
        // The machine and region stanzas come from the files themselves.
        ConfigFileSet files;
        std::vector<std::string> errors;
        auto mc = masterConfig();
        // Stanzas are loaded only when files are a source. Otherwise the set stays empty, no
        // machine or region stanza is found, and the machine list built below is empty too. Load
        // errors are logged and do not stop the master.
        if (mc && (mc->sourceFlags & TQ_SOURCE_FILES)) ConfigFileReader().load(mc->configFileList(), &files, &errors);
        for (const std::string& e : errors) dprintfx(D_ALWAYS, "%s: %s\n", masterName(), e.c_str());
        const std::string me = localName();
        const ConfigStanza* mine = nullptr;
        std::vector<std::string> machines, publicSchedds;
        for (const ConfigStanza* s : files.stanzasOf(StanzaKind::Machine)) {
            machines.push_back(s->label);
            if (masterBool(s->get("schedd_host"), false)) publicSchedds.push_back(s->label);
            // The first stanza that matches the local name is kept, so a duplicate further down is
            // ignored.
            if (!mine && Machine::nameCompare(s->label.c_str(), me.c_str()) == 0) mine = s;
        }
        const ConfigStanza* region = nullptr;
        if (mine) {
            std::string rn = mine->get("region");
            // A region takes effect only if this machine's stanza names it and a region stanza of
            // that name exists.
            if (!rn.empty()) region = files.findStanza(rn, StanzaKind::Region);
        }
        // The three lookups serve the cluster, this machine and its region; a missing stanza
        // answers an empty string. The stanza pointers lead into files, which therefore has to
        // outlive this call.
        p = readMasterParams([](const std::string& k) { return TqConfig::clusterValue(k); },
                             [mine](const std::string& k) { return mine ? mine->get(k) : std::string(); },
                             [region](const std::string& k) { return region ? region->get(k) : std::string(); },
                             machines);
        if (region) {
            // The machines of this machine's region (the region manager's fan-out).
            for (const ConfigStanza* s : files.stanzasOf(StanzaKind::Machine))
                if (strcasecmp(s->get("region").c_str(), region->label.c_str()) == 0)
                    p.regionMachines.push_back(s->label);
        } else {
            // A region name without a stanza is dropped. If the machine says region "east" and no
            // such stanza exists, the name ends up empty and regionMachines gets no entries here.
            p.regionName.clear();
        }
        p.publicSchedds = publicSchedds;
        {
            // Stored before applySettings and openLog, because both read the parameters back
            // through params(). The block ends first so that the lock is free for them.
            std::lock_guard<std::mutex> g(paramsLock_);
            params_ = p;
        }
        applySettings();
        // At a first start the checks speak to the starting terminal; the
        // log opens once they have passed (init_printer).  A reread, or a
        // recycled master, goes on writing the log.
        if (reconfigCount_ == 0 && cl_.restart == 0) {
            // The flag keeps a repeated first-start call from installing the standard error
            // printer again.
            if (!firstPrinter_) {
                firstPrinter_ = true;
                Printer::setDefPrinter(new TqPrinter(new PrinterToStderr(), cl_.terminal > 0 ? kLogFlags : D_ALWAYS));
            }
        } else {
            openLog();
        }
    }

    // Environment.
    if (cl_.reportMode == 0) {
        const char* mt = getenv("MALLOCTYPE");
        const char* tmt = getenv("TQ_MALLOCTYPE");
        // An empty value passes, and so does one equal to TQ_MALLOCTYPE. With MALLOCTYPE=debug the
        // master goes on if TQ_MALLOCTYPE is also debug, and stops if that is unset or different.
        if (mt && *mt && !(tmt && strcmp(mt, tmt) == 0)) {
            dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
            dprintfx(D_ALWAYS,
                     "Talvoren daemons cannot be run with environment variable MALLOCTYPE set. Talvoren "
                     "has NOT been started.\n");
            sigShutdown(1);
        }
        const char* ldr = getenv("LDR_CNTRL");
        // Just these two exact settings are refused, in upper or lower case; other values of
        // LDR_CNTRL pass.
        if (ldr && *ldr && (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
            dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
            dprintfx(D_ALWAYS,
                     "Talvoren daemons cannot be run with large pages enabled.\n You must disable large "
                     "pages in your environment before starting Talvoren.  Talvoren has NOT been started.\n");
            sigShutdown(1);
        }
    }
    // Security mechanisms this release does not have.
    for (const char* mech : {"DCE", "QVSEC"}) {
        // The separate dce switch counts as a request for DCE only. With dce on and no mechanism
        // named, the DCE pass stops the master and the QVSEC pass is skipped.
        bool asked = strcasecmp(p.securityMechanism.c_str(), mech) == 0 || (p.dce && strcmp(mech, "DCE") == 0);
        if (!asked) continue;
        dprintfx(D_ALWAYS | D_CATALOG, 1, 77,
                 "%1$s: 7261-047 Version %2$s of Talvoren for Linux does not support %3$s security.\n", masterName(),
                 TQ_RELEASE, mech);
        dprintfx(D_ALWAYS, "Talvoren will be terminated.\n");
        sigShutdown(1);
    }
    // The administrative user.
    if (!paramsFixed_) {
        auto mc = masterConfig();
        std::string uid = mc ? mc->userid : std::string();
        // A missing configuration object leaves uid empty, which fails here just like a name the
        // system does not know.
        if (uid.empty() || getpwnam(uid.c_str()) == nullptr) {
            dprintfx(D_ALWAYS | D_CATALOG, 1, 151,
                     "%1$s: 7261-712 Talvoren daemons cannot be run while TalvoUserid \"%2$s\" is not in /etc/passwd "
                     "file.\n",
                     masterName(), uid.c_str());
            dprintfx(D_ALWAYS, "Talvoren will be terminated.\n");
            sigShutdown(1);
        }
    }
    // MASTER and MASTER_LOG.
    if (p.masterPath.empty()) {
        errorLog(kErrorId, __LINE__, "MASTER not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
        dprintfx(D_ALWAYS, "Talvoren will be terminated\n");
        sigShutdown(1);
    } else {
        dprintfx(D_DAEMON, "CONFIG - Master::init_params - Master_executable = %s\n", p.masterPath.c_str());
        if (access(p.masterPath.c_str(), X_OK) != 0) {
            // Saved at once, since the formatting and logging that follow may change errno before
            // it is printed.
            int err = errno;
            std::string t = formatText("MASTER=%s: cannot execute. Exiting", p.masterPath.c_str());
            errorLog(kErrorId, __LINE__, t.c_str());
            dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n", p.masterPath.c_str(), -1,
                     err);
            dprintfx(D_ALWAYS, "Talvoren will be terminated\n");
            sigShutdown(1);
        }
    }
    if (p.masterLog.empty()) {
        errorLog(kErrorId, __LINE__, "MASTER_LOG not specified in config file. Exiting.");
        dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
        dprintfx(D_ALWAYS, "Talvoren will be terminated\n");
        sigShutdown(1);
    } else {
        dprintfx(D_DAEMON, "CONFIG - Master::init_params - Master_log = %s\n", p.masterLog.c_str());
    }
    // The machine list.
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", p.machineAuthenticate ? 1 : 0);
    const std::string me = localName();
    // A machine that is not listed stops the master only when machineAuthenticate is on; with it
    // off the master continues without a message.
    bool listed = false;
    for (const std::string& m : p.machines)
        if (Machine::nameCompare(m.c_str(), me.c_str()) == 0) listed = true;
    if (listed) {
        dprintfx(D_DAEMON, "%s is on the cluster machine list\n", me.c_str());
    } else if (p.machineAuthenticate) {
        errorLog(kErrorId, __LINE__, "This machine is not in machine list. Exiting");
        dprintfx(D_ALWAYS, "Talvoren cannot continue; this host not in machine list\n");
        sigShutdown(1);
    }
    // The administrators.
    if (p.admins.empty() || p.admins.front().empty()) {
        errorLog(kErrorId, __LINE__, "TALVO_ADMIN not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "TALVO_ADMIN not specified in config file\n");
        dprintfx(D_ALWAYS, "Talvoren will be terminated\n");
        sigShutdown(1);
    } else {
        for (const std::string& a : p.admins) {
            // The first empty entry ends the list: for "ann", "" and "bob" only "ann" is logged.
            if (a.empty()) break;
            dprintfx(D_DAEMON, "%s is a Talvoren administrator \n", a.c_str());
        }
    }
    // Unlike the missing values above, a missing BIN is only reported and the start goes on.
    if (p.bin.empty())
        dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    else
        dprintfx(D_DAEMON, "CONFIG - Master::init_params - TalvoBin = %s\n", p.bin.c_str());
    logParams(p);
    if (!paramsFixed_ && cl_.reportMode == 0) run_talvorc();
    // The manager roles, set up anew from this configuration.  At a first
    // start they are set up once the log is open (startThreads), so that
    // their lines reach it.
    if (cl_.reportMode == 0 && cl_.action == MasterCommandLine::RUN && (reconfigCount_ > 0 || cl_.restart != 0))
        setupRoles();
    // The file-system monitor, built anew from this configuration; at a
    // first start once the daemons run (startThreads).
    if (reconfigCount_ > 0 && cl_.reportMode == 0 && cl_.action == MasterCommandLine::RUN) start_fs_monitor();
    // A configuration kept in a database needs its connections.
    if (!paramsFixed_ && usesDatabase() && !TqConfig::initDBConnectionPool(masterConfig()->database, 10, 20)) exit(1);
    dprintfx(D_DAEMON, "Leaving Master::init_params\n");
    return 0;
}

// Reports values that were already corrected when the parameters were read, and changes nothing
// itself. The configured value and the one in use are both kept, so the log can show them side by
// side.
void Master::logParams(const MasterParams& p) {
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - PublishObituaries = %d\n", p.publishObituaries);
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - Lines = %d\n", p.obituaryLines);
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - RestartsPerHour = %d\n", p.restartsConfigured);
    // A configured 200 is logged as 200 above and then followed here by the limit really in use;
    // exactly 120 gives no such line.
    if (p.restartsConfigured > 120) dprintfx(D_DAEMON, "Reduced RESTARTS_PER_HOUR to %d\n", p.restartsPerHour);
    dprintfx(D_DAEMON, "CONFIG - Master::init_params - RestartPeriod = %d ms\n", p.restartPeriodMs);
    if (p.restartsConfigured < 0)
        dprintfx(D_ALWAYS, "RESTARTS_PER_HOUR %d is negative; a budget of %d is used.\n", p.restartsConfigured,
                 p.restartsPerHour);
    // The warning needs the keyword to be present: a policy left out may be 0 without being
    // reported.
    if (p.jobLimitPolicySet && p.jobLimitPolicy <= 0) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", p.jobLimitPolicy);
        // Printing a blank in a field of eight indents the continuation lines under the warning.
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    if (p.jobAcctQPolicySet && p.jobAcctQPolicy <= 0) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", p.jobAcctQPolicy);
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }
    // Ties each role's timing to its keywords and log tags so that one loop serves the three. The
    // pointers lead into p and are valid only during this call.
    struct Role {
        const MasterRoleTiming* t;
        const char* intervalKey;
        const char* timeoutKey;
        const char* hbTag;
        const char* toTag;
    } roles[] = {
        {&p.cm, "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "CENTRAL_MANAGER_TIMEOUT", "CM_heartbeat", "CM_timeout"},
        {&p.resd, "RESOURCE_MANAGER_HEARTBEAT_INTERVAL", "RESOURCE_MANAGER_TIMEOUT", "RESD_heartbeat", "RESD_timeout"},
        {&p.regmgr, "FAILOVER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_RETRIES", "REGMGR_heartbeat", "REGMGR_timeout"}};
    for (const Role& r : roles) {
        dprintfx(D_DAEMON, "CONFIG - Master::init_params - %s = %d\n", r.hbTag, r.t->configuredInterval);
        // A default alone is no reason to warn: it is reported only if the keyword was given and
        // its value rejected.
        if (r.t->intervalDefaulted && r.t->intervalSet) {
            dprintfx(D_ALWAYS, "WARNING: Value specified for %s\n", r.intervalKey);
            dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ",
                     r.t->configuredInterval, 300);
        }
        dprintfx(D_DAEMON, "CONFIG - Master::init_params - %s = %d\n", r.toTag, r.t->configuredRetries);
        if (r.t->timeoutDefaulted && r.t->retriesSet) {
            dprintfx(D_ALWAYS, "WARNING: Value specified for %s (%d) \n", r.timeoutKey, r.t->configuredRetries);
            // The default comes from the role's own timing here, because the value in use can
            // differ from role to role.
            dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", r.t->timeout);
        }
    }
}

void Master::openLog() {
    if (cl_.terminal > 0) return; // "-t": the log stays on standard error
    MasterParams p = params();
    // An unchanged path keeps the open log on a reread. A new size limit or truncate setting alone
    // therefore has no effect here until MASTER_LOG changes too.
    if (p.masterLog.empty() || p.masterLog == configuredLogFile_) return;
    // Opened as every daemon's log is: written in batches, flushed before a
    // message leaves for a peer, at fork and at exit.
    if (!tq_open_default_log(masterName(), p.masterLog, p.maxLogBytes, p.truncateOnOpen, kLogFlags)) return;
    // Recorded only after a successful open, so a path that failed is tried again at the next
    // call.
    configuredLogFile_ = p.masterLog;
}

// Checks the directory on the first call and remembers it; a failed check mails the administrators
// and ends the process, so a caller never gets an unusable path back.
string Master::commDirectory() {
    std::unique_lock<std::mutex> g(commLock_);
    // Once remembered, the path is answered without another look at the directory or the
    // parameters.
    if (!comm_.empty()) return string(comm_.c_str());
    // Takes paramsLock_ while commLock_ is held. Code that already holds paramsLock_ must not call
    // this method, or the thread would block on itself.
    const std::string path = params().comm;
    // Every daemon, whichever user it runs as, must reach its sockets.
    struct Test {
        int mode;
        mode_t bits;
    } tests[] = {{0, 0}, {4, S_IROTH}, {2, S_IWOTH}, {1, S_IXOTH}};
    struct stat st;
    int err = 0;
    bool ok = true;
    for (const Test& t : tests) {
        // The first entry has no permission bits, so for it the directory only has to exist. The
        // stat is repeated for each entry, and its error number is kept for the message.
        if (stat(path.c_str(), &st) != 0) {
            err = errno;
            ok = false;
            break;
        }
        // Only the bits for other users count, even if the master itself has access as owner or
        // group. Mode 0775 passes the read test and fails the write test; 0777 passes them all.
        if (t.bits && !(st.st_mode & t.bits)) {
            // A missing bit sets no errno, so one is supplied for the message to explain.
            err = EACCES;
            ok = false;
            break;
        }
    }
    if (!ok) {
        const std::string me = localName();
        std::string l1 = formatText(
            "Access is not permitted for all users to the communication directory %s "
            "specified by the COMM configuration keyword. errno=%d [%s]\n",
            path.c_str(), err, strerror(err));
        std::string l2 = formatText(
            "Talvoren daemons cannot run on %s with this communication directory access problem.\n", me.c_str());
        std::string l3 =
            formatText("The \"COMM\" keyword in the configuration file must be changed on %s\n", me.c_str());
        dprintfx(D_ALWAYS, "%s", l1.c_str());
        dprintfx(D_ALWAYS, "%s", l2.c_str());
        dprintfx(D_ALWAYS, "%s", l3.c_str());
        std::string body = l1 + "\n" + l2 + "\n" + l3;
        dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
        // Mail is sent without the lock, so that it is not held during the sending and anything
        // there that needs the directory cannot block on it.
        g.unlock();
        mail_to_admin("Talvoren Problem\n", body.c_str(), 0);
        exit(1);
    }
    // Stored only after all tests have passed, which is why a non-empty comm_ can serve as the
    // sign of a checked directory.
    comm_ = path;
    return string(comm_.c_str());
}
