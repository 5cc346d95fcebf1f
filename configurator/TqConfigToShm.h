// The configurator's configuration object: loads the configuration from its
// source and lays it into the configuration segment, removes segments, and
// passes control requests to the local master daemon.
#pragma once

#include <string>
#include <vector>

#include "config/TqConfig.h"
#include "config/TqConfigOutboundTx.h"
#include "tqrapi/machine/Machine.h"

class TqConfigToShm : public TqConfig {
public:
    TqConfigToShm();
    ~TqConfigToShm() override;

    // The refresh: makes the segment current (see docs/configuration.md).
    // 0, or throws TqError*.
    int read() override;
    int deleteShm(key_t spare, int* sems, int* shms) override;
    // Signals the local master by the control action, or removes every
    // configuration segment when no master runs.  0, or -1 when the signal
    // could not be sent.
    int updateShm() override;
    // The configurator never starts another configurator.
    int runConfigurator(const char*) override { return 0; }

    // Loads the configuration from a configuration server; 0 or throws.
    int getRawConfigFromServer();
    // 0 when a server delivered the eight buffers, -1 when none could be
    // reached.
    int getBufferFromServer();
    // Hands the request to the first server that can be reached; 0 when one
    // was, -1 when none.  `done` tells whether the request settled the matter
    // (success, or an answer that trying another server would not change).
    int sendTransactionToConfigServer(TqConfigOutboundTx* request, const bool* done);
    // Tells the configuration source that the local host no longer uses it.
    void deregisterLocalHost();
    // Marks the machine fields that only the local machine may report as
    // changed: clears them on every machine record of the process, then sets
    // them on the local machine's record (`localHost`, the host name when
    // empty).  Answers 0.
    int localChangeBits(const std::string& localHost = std::string());
    // The fields localChangeBits marks.
    static const std::vector<int>& localChangeFields();
    // Makes the process's machine records TqMachine records (the program frame
    // installs it before any record is made).
    static Machine* allocMachine(const char* name);

    // Writes the key line into the master configuration file; throws on failure.
    void saveShmKey(key_t key, const std::string& path);

    // Writes the buffers to standard output as the two "-r" records; throws.
    void sendRawConfigBuffs(std::vector<datum>& buffers);

    std::vector<datum>& rawBuffers() { return raw_; }

    // The command line's bits (1 always, 2 "-r", 4 "-d", 8 "-s", 16 "-p",
    // 32 "-u") and the control action of "-u" (-1 none, 1 stop, 2 recycle,
    // 3 reconfig), set by the program frame.
    int optionSet = 1;
    int controlAction = -1;

    // What the request to the server answered (for the log and the tests).
    struct ServerOutcome {
        int status = 0;   // the request's status after its exchange
        int ack = 1;      // the acknowledgement read (1: none read)
        int count = -1;   // the buffer count read
        int received = 0; // buffers received
        bool connected = false;
    };

private:
    std::vector<datum> raw_;
};

// Transaction 79: the eight raw configuration buffers from a server.
class RawConfigOutboundConfiguratorTx : public TqConfigOutboundTx {
public:
    RawConfigOutboundConfiguratorTx(std::vector<datum>& buffers, const std::vector<std::string>& servers,
                                    TqConfigToShm::ServerOutcome* outcome);
    ~RawConfigOutboundConfiguratorTx() override;
    void do_command() override;

private:
    std::vector<datum>& buffers_;
    TqConfigToShm::ServerOutcome* outcome_;
};

// Transaction 224: the local host leaves the configuration server.
class DeregisterHostTx : public TqConfigOutboundTx {
public:
    DeregisterHostTx(const std::vector<std::string>& servers, int* status);
    ~DeregisterHostTx() override;
    void do_command() override;

private:
    int* statusOut_;
};
