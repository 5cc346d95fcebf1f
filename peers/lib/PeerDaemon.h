// The frame every stand-in daemon shares: its options and settings file,
// its listeners (or, with --drop, acceptors that close every connection at
// once), its record file, its signals and its peer check.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/lib/PeerOptions.h"
#include "peers/lib/PeerRecord.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/trans/TransAction.h"

class TqConfig;

// One port a stand-in listens on.
struct PeerListenerSpec {
    std::string name;    // "negotiator", "collector", "resmgr", "master"
    std::string keyword; // settings keyword of its port
    int defaultPort;
};

class PeerDaemon : public TqNetProcess {
public:
    PeerDaemon(int kind, std::string program, std::vector<PeerListenerSpec> listeners, PeerOptionSet optionSet);
    ~PeerDaemon() override;

    // The one stand-in of the process, or null.
    static PeerDaemon* current();

    // The whole program: "-v", the options, then the daemon's main sequence.
    int run(int argc, char** argv);

    // Tests: the options as parsed, then start() opens the listeners and
    // answers 0 (or 1, with the reason logged).
    void setOptions(const PeerOptions& o) { opts_ = o; }
    const PeerOptions& options() const { return opts_; }
    int start();
    // The port the listener of that name is bound to; -1 when none.
    int boundPort(const std::string& name) const;

    PeerRecorder& recorder() { return recorder_; }
    bool silent() const { return silent_.load(); }
    bool dropping() const { return drop_; }
    // Whether requests from this peer are admitted (--allow).  With the
    // stream of a request (every request a stand-in serves comes from a
    // daemon), and while this stand-in
    // holds the cluster key, the request must also prove that a daemon sent
    // it (sealed with the key, or from root on the Unix socket): a user on
    // a cluster host is not a daemon.
    bool admitted(Machine* peer, TqStream* daemonRequest = nullptr) const;

    // The integer this stand-in answers to a request, or none.
    virtual std::optional<int> answerFor(int code) = 0;

    // ---- the process frame ----------------------------------------------------
    int initialize(int argc, char** argv) override;
    int config() override;
    void startThreads() override;
    void shutdown() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    const char* myName() override { return program_.c_str(); }

    const std::string& program() const { return program_; }
    static std::string peerName(Machine* peer);

protected:
    // The settings of the file that a program reads beyond the common ones;
    // `start` is true for the first read.  False (with the reason) refuses
    // the whole file.
    virtual bool applySettings(const std::map<std::string, std::string>& s, bool start, std::string* why);
    // The settings that the cluster configuration gives this stand-in, in
    // the keywords of its settings file.  They are read when it runs as the
    // master starts it (configuredByCluster).  The frame
    // takes "<PREFIX>_AUTONOMOUS", "<PREFIX>_RECORD" and "<PREFIX>_LOG"
    // (AUTONOMOUS, the record file and the log, where --record and --log do
    // not name them) for the prefix given to setConfigurationPrefix, and the
    // ports of its listeners under their keywords; a program adds its own.
    virtual void configurationSettings(TqConfig& cfg, std::map<std::string, std::string>* s);
    void setConfigurationPrefix(std::string prefix) { configPrefix_ = std::move(prefix); }
    // Whether the settings come from the cluster configuration: the program
    // was started as the master starts a daemon, with a COMM directory and
    // nothing but the master's arguments.
    bool configuredByCluster() const { return !opts_.comm.empty() && opts_.masterForm && !ownOptions_; }
    // The program took options of its own before the common ones.
    void setOwnOptions(bool given) { ownOptions_ = given; }
    // Records a signal; answers nothing.
    void recordSignal(int sig, const char* name);
    // Rereads the settings file; false keeps the old settings.
    bool rereadSettings(bool start);

    PeerOptions opts_;
    PeerRecorder recorder_;

private:
    int portFor(const PeerListenerSpec& l) const;
    bool writePortFile();
    void runDropAcceptor(int fd);

    std::string program_;
    std::vector<PeerListenerSpec> listenerSpecs_;
    PeerOptionSet optionSet_;
    std::map<std::string, std::string> settings_file_;
    std::string configPrefix_;
    bool ownOptions_ = false;
    // The cluster configuration's settings (configuredByCluster), read at
    // start and at every reread; empty when there is no configuration.
    std::map<std::string, std::string> fromCluster_;
    std::map<std::string, std::string> clusterSettings();
    std::atomic<bool> silent_{false};
    bool drop_ = false;
    std::vector<std::string> allow_;
    std::map<std::string, int> bound_;
    std::atomic<bool> stopDrop_{false};
    std::vector<int> dropFds_;
    std::vector<std::thread> dropThreads_;
    std::mutex startLock_;
};

// ---- requests received ---------------------------------------------------------

// A request whose items are decoded, recorded and answered as the stand-in
// says.  An undecodable record is recorded as "bad" and closes the
// connection; a sender that is not admitted is recorded as "refused" and
// changes nothing.
class PeerInbound : public InboundTransAction {
public:
    PeerInbound(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;

protected:
    // Reads the body; false when it cannot be decoded.  `items` gets the
    // record's rendering of what was read.
    virtual bool decodeItems(TqStream& s, std::string& items) = 0;
    // The integer to answer, or none: by default what the stand-in says.
    virtual std::optional<int> answerFor(PeerDaemon& d, int code) { return d.answerFor(code); }
    // Runs once the answer went out (or none was due).
    virtual void answered(PeerDaemon&) {}
};

// An empty body.
class PeerEmptyIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override;
};

// ScheddInfo: the machine record as the schedd sends it, a string (its name)
// and then the numbers up to the end of the record.
class PeerMachineInfoIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;
    static constexpr int kMaxInts = 4096;

protected:
    bool decodeItems(TqStream& s, std::string& items) override;
};

// One string (CMtimeout: the central manager's name).
class PeerOneStringIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;

protected:
    bool decodeItems(TqStream& s, std::string& items) override;
};

// A body read through to its end and recorded by its size only.
class PeerSkippedBodyIn : public PeerInbound {
public:
    using PeerInbound::PeerInbound;
    static constexpr int kMaxWords = 1 << 20;

protected:
    bool decodeItems(TqStream& s, std::string& items) override;
};

// Reads the step id and the dispatch time that begin a step report into
// `items` ("step=\"ID\",dispatch=N"), and into *stepId and *dispatchTime
// when given; false when they cannot be read.
bool peerReadStepReport(TqStream& s, std::string& items, std::string* stepId = nullptr, int* dispatchTime = nullptr);
