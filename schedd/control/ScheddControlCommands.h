// The inbound control transactions of the schedd:
//   45 "DrainSchedd", 46 "ResumeSchedd", 47 "FlushSchedd": admitted from the
//      master of this machine only (sender kind 9 on a connection from this
//      machine); each makes one call on the current ScheddControl, with the
//      configuration lock held exclusively;
//   71 "Purge": from the control command; answers 1 once the parameters are
//      received, then checks the sender (user id and name, administrator)
//      and purges each named host.
// The command table stores &CommandDriver<Class>::run for each.
#pragma once

#include <string>
#include <vector>

#include "tqrapi/trans/TransAction.h"

class Element;
class ScheddControl;

// True when the request comes from the master of this machine.
bool tq_from_local_master(TransAction& tx, const std::string& localMachine);

// The three transactions without a body.
class ScheddStateInboundTransaction : public InboundTransAction {
public:
    ScheddStateInboundTransaction(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    // Refuses every sender but the master of this machine (and any request
    // while the schedd has no control object).
    int commandFilter() override;
    void log_trans_start() override;
    void log_trans_end() override;

protected:
    virtual const char* requestName() const = 0;
    virtual const char* startCaller() const = 0;
    virtual const char* endCaller() const = 0;

private:
    int sharedHolds_ = 0;
};

class DrainInboundTransaction : public ScheddStateInboundTransaction {
public:
    using ScheddStateInboundTransaction::ScheddStateInboundTransaction;
    void do_command() override;

protected:
    const char* requestName() const override { return "DrainSchedd"; }
    const char* startCaller() const override { return "virtual void DrainInboundTransaction::log_trans_start()"; }
    const char* endCaller() const override { return "virtual void DrainInboundTransaction::log_trans_end()"; }
};

class ResumeInboundTransaction : public ScheddStateInboundTransaction {
public:
    using ScheddStateInboundTransaction::ScheddStateInboundTransaction;
    void do_command() override;

protected:
    const char* requestName() const override { return "ResumeSchedd"; }
    const char* startCaller() const override { return "virtual void ResumeInboundTransaction::log_trans_start()"; }
    const char* endCaller() const override { return "virtual void ResumeInboundTransaction::log_trans_end()"; }
};

class FlushInboundTransaction : public ScheddStateInboundTransaction {
public:
    using ScheddStateInboundTransaction::ScheddStateInboundTransaction;
    void do_command() override;

protected:
    const char* requestName() const override { return "FlushSchedd"; }
    const char* startCaller() const override { return "virtual void FlushInboundTransaction::log_trans_start()"; }
    const char* endCaller() const override { return "virtual void FlushInboundTransaction::log_trans_end()"; }
};

// What a purge request carries.
struct PurgeRequest {
    int uid = -1;
    std::string userName;
    std::vector<std::string> hosts;
};

// Reads the purge fields from the received parameters object: the user
// from any command parameters, the hosts from the control command's
// CtlParms.  false when the object is not a parameters object.
bool tq_purge_request_from(Element* parms, PurgeRequest* out);

class ControlInboundTransaction : public InboundTransAction {
public:
    ControlInboundTransaction(TqStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    ~ControlInboundTransaction() override;
    void do_command() override;

    // The received parameters object (the transaction's own).
    Element* parms() const { return parms_; }

private:
    Element* parms_ = nullptr;
};
