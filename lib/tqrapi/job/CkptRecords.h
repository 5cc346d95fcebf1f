// The records of a checkpoint run by the master of a startd's machine: the
// startd's order (OmbrigridCkptParms, CkptOrder 94 to the master) and the
// progress the master reports back (CkptUpdateData, CkptUpdate 93).
#pragma once

#include "tqrapi/job/Credential.h"
#include "tqrapi/job/JobParms.h"

// A startd's checkpoint order: the step (CkptParms::stepId), the order type
// (CkptParms::action: 6 abort, 0 and 1 a plain checkpoint, any other value
// a checkpoint that also ends the step, "-k"), the startd's machine, the
// job id and directory the checkpoint program is given, the limit that an
// abort reports (CkptParms::limit with its name) and the job user's
// credential, of which the order holds one reference.
class OmbrigridCkptParms : public CkptParms {
public:
    static constexpr int ABORT = 6;

    OmbrigridCkptParms();
    ~OmbrigridCkptParms() override;
    static OmbrigridCkptParms* createNew() { return new OmbrigridCkptParms; }
    static std::span<const TqField<OmbrigridCkptParms>> ockTable();
    int encode(TqStream& s) override;
    int decode(TQ_Specification id, TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(TQ_Specification id, Element* e) override;

    // Takes a reference on c (null clears), giving back the one held.
    void setCredential(Credential* c);
    Credential* credential() const { return credential_; }

    string requestingMachine;
    string jobId;
    string directory;
    int limitAbort = 0;
    string limitName;

private:
    Credential* credential_ = nullptr;
};

// One progress report of a checkpoint: the step, the event (1 the order was
// accepted, 3 the checkpoint program ended, 4 the order failed), the start
// and end times, the program's return code and the error text.
class CkptUpdateData : public TqTableRecord<CkptUpdateData, TQ_TYPE_CKPT_UPDATE_DATA> {
public:
    enum Event { ACCEPTED = 1, ENDED = 3, FAILED = 4 };

    static CkptUpdateData* createNew() { return new CkptUpdateData; }
    static std::span<const TqField<CkptUpdateData>> fieldTable();
    // The event's name for the logs ("CKPT_ACCEPTED" ...).
    const char* eventName() const;

    string stepId;
    int event = ACCEPTED;
    int startTime = 0;
    int endTime = 0;
    int returnCode = 0;
    string text;
};

void tq_ckpt_records_init(ContextFactory& f);
