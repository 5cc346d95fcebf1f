// Talvo_kbdd, the keyboard idle daemon: every polling interval it asks the
// console's display how long it has been idle, and when there was keyboard
// or mouse input within the last interval it sends the local startd the
// keyboard event datagram (28, empty body) on the startd's Unix datagram
// socket in the COMM directory.  It opens no port and serves nothing.
//
// The display is reached through an IdleProvider: the real one speaks the
// X screen-saver extension (XssIdleProvider.cpp), tests put in their own.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "thread/IntervalTimer.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/trans/TransAction.h"

class MachineQueue;

// The display the daemon watches.
inline constexpr const char* kKbddDisplay = ":0";
// The route word's sender kind of the keyboard daemon's requests.
inline constexpr int kKbddSenderKind = 6;
inline constexpr int kKbddEventCode = 28; // XEventCommand

// How long the display has been idle.  Every call may block on the display:
// the caller gives up its configuration hold around them.
class IdleProvider {
public:
    enum class Open { READY, NO_DISPLAY, NO_RECORD };
    virtual ~IdleProvider() = default;
    // Connects to the display and makes the idle query ready.  The provider
    // logs what it finds (connection, extension, query record).
    virtual Open open(const char* display) = 0;
    // The idle time in milliseconds; false when the query failed.
    virtual bool idleMs(long* ms) = 0;
};

// The X screen-saver extension on a display of the X server.
std::unique_ptr<IdleProvider> makeXssIdleProvider();

// The platform part: the display set-up and the activity test.
class KbddLinux {
public:
    explicit KbddLinux(std::unique_ptr<IdleProvider> provider) : provider_(std::move(provider)) {}
    // POLLS_PER_UPDATE (0 or less, or unset: 24), logged.
    void init_x_kbdd(int pollsPerUpdate);
    // One poll; true when input came within the polling interval (the
    // startd is then to be told).  Set-up is tried at the first poll and
    // then every polls-per-update polls while the display is not ready.
    bool checkKeyboard(int pollingIntervalMs);

    bool ready() const { return ready_; }
    int pollsPerUpdate() const { return pollsPerUpdate_; }
    long idle() const { return idle_; }
    // Set-up attempts so far.
    int attempts() const { return attempts_; }

private:
    void init_x_screen_saver_ext();
    bool active(int pollingIntervalMs);

    std::unique_ptr<IdleProvider> provider_;
    bool ready_ = false;
    long idle_ = 0x7fffffff;
    int pollCount_ = 0;
    int pollsPerUpdate_ = 24;
    int attempts_ = 0;
};

// The settings the daemon reads from the cluster configuration.
struct KbddParams {
    std::string comm;
    std::string logFile;
    long maxLogBytes = 0;
    bool truncateOnOpen = false;
    uint64_t debugFlags = 0;
    int pollingFrequency = 5; // seconds; POLLING_FREQUENCY, 0 or less: 5
    int pollsPerUpdate = 24;  // POLLS_PER_UPDATE, 0 or less: 24
};
KbddParams readKbddParams(const std::function<std::string(const std::string&)>& get);

// The keyboard event: the transaction header and no body.
class XEventCommand : public OutboundTransAction {
public:
    XEventCommand() : OutboundTransAction(kKbddEventCode, TQ_SOCK_DGRAM) {}
    void do_command() override;
    int reInit(int) override { return GIVE_UP; }
};

class Kbdd;

// The periodic poll.
class KeyboardTimer : public IntervalTimer {
public:
    explicit KeyboardTimer(Kbdd* owner) : owner_(owner) {}
    ~KeyboardTimer() override { stop(); }
    void IntervalAction() override;

private:
    Kbdd* owner_;
};

class Kbdd : public TqNetProcess {
public:
    // The provider comes from the factory at every platform set-up; by
    // default the X screen-saver one.
    using ProviderFactory = std::function<std::unique_ptr<IdleProvider>()>;
    explicit Kbdd(ProviderFactory factory = makeXssIdleProvider);
    ~Kbdd() override;

    static Kbdd* theKbdd;

    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override { return nullptr; }
    int netprocessStreamPort() override { return -1; }
    int netprocessDgramPort() override { return -1; }
    const char* myName() override { return "Talvo_kbdd"; }
    const char* myDebugName() override { return "kbdd_debug"; }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // Tests: the settings as given, with no configuration read.
    void setParams(const KbddParams& p);
    // The start-up after the configuration is read: platform, parameters
    // (the timer armed), the startd queue, the banner.
    void startUp();
    // Reads the parameters again and re-arms the timer.
    void init_params();
    // One poll (the timer's action).
    void poll();
    // Hands one keyboard event to the startd queue.
    void update_startd();

    int pollingIntervalMs() const { return pollingInterval_.load(); }
    std::string startdPath() const { return startdPath_; }
    MachineQueue* startdQueue() const { return startdQueue_; }
    KbddLinux* platform() const { return platform_.get(); }
    KeyboardTimer& timer() { return timer_; }
    // Keyboard events handed to the queue so far.
    long eventsSent() const { return sent_.load(); }

private:
    int readParams();
    void openLog();
    void init_platform();
    void init_wakeup_timers();
    void exitOnSignal(const char* name);

    ProviderFactory factory_;
    KbddParams params_;
    bool paramsFixed_ = false;
    std::string openedLog_;
    MachineQueue* startdQueue_ = nullptr;
    std::string startdPath_;
    std::unique_ptr<KbddLinux> platform_;
    std::atomic<int> pollingFrequency_{5};
    std::atomic<int> pollingInterval_{5000};
    std::atomic<long> sent_{0};
    // Last member: the timer stops before the rest goes away.
    KeyboardTimer timer_;
};
