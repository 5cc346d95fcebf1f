// Talvo_configurator: loads the cluster configuration into the
// configuration segment, removes segments, and passes stop, recycle and
// reconfig to the local master daemon.
//
//   Talvo_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>] [-d]
//
// Exit codes: 0 done, 1 not root (or not allowed), 2 usage, 8 the work
// failed (the reason is explained first).
#pragma once

#include <string>
#include <vector>

#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/stream/TqDatum.h"

class FileDesc;
class TqStream;
class TqConfigToShm;

// The name the root check and the messages use.
extern const char* Configurator_cmdName;

class Configurator : public TqSingleNetProcess {
public:
    // Bits of the option set.
    enum : int {
        OPT_C = 1,
        OPT_R = 2,
        OPT_D = 4,
        OPT_S = 8,
        OPT_P = 16,
        OPT_U = 32,
    };
    // Control actions of "-u".
    enum : int { ACTION_NONE = -1, ACTION_STOP = 1, ACTION_RECYCLE = 2, ACTION_RECONFIG = 3 };

    Configurator();
    ~Configurator() override;

    static Configurator* theConfigurator;

    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override;

    // The work; each answers the exit code.
    int refreshShm();
    int updateShm();
    int deleteShm();
    // Chooses the work by the option set and runs it.
    int run();

    // The "-r" channel.
    void initStdIO();
    void sendRawConfigBuffs(std::vector<datum>& buffers);

    // "-d", "-u" and "-s" change the machine: only root and the configured
    // administrators may ask for them.  true when allowed; otherwise the
    // refusal is printed.
    bool privilegedWorkAllowed();

    int optionSet() const { return options_; }
    int controlAction() const { return action_; }
    const std::string& programPath() const { return path_; }
    const std::string& programName() const { return name_; }
    TqConfigToShm* configObject() { return config_; }

private:
    int options_ = 1;
    int action_ = ACTION_NONE;
    std::string path_;
    std::string name_;
    TqConfigToShm* config_ = nullptr;
    FileDesc* stdinDesc_ = nullptr;
    TqStream* stdinStream_ = nullptr;
    FileDesc* stdoutDesc_ = nullptr;
    TqStream* stdoutStream_ = nullptr;
};
