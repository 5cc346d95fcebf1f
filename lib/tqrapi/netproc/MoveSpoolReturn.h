// The move-spool result records: what a schedd that takes over the jobs of
// a spool tells the waiting tqrmovespool about each job.
//
// One record, on a connection to the command's result port, from the
// schedd (kind 2) to the command (kind 8), code 156:
//
//   int data type (1), int result (0 success, else negative), string text,
//   string job id, int final flag (1: the record ends the job's move),
//   end of record; the command answers int 1.
//
// Every record that ends a job's move carries the final flag 1, success and
// failure alike, so that the command and the schedd agree on when a job is
// done; a record with the flag 0 is information only.
#pragma once

#include <cstdint>
#include <string>

#include "tqrapi/trans/TransAction.h"
#include "tqrapi/trans/TransWire.h"

class TqStream;

struct MoveSpoolResult {
    int dataType = 1;
    int result = 0;
    std::string text;
    std::string jobId;
    int final = 1;
};

// Writes one record (and ends it); reads it back.  True on success.
bool tqWriteMoveSpoolResult(TqStream& s, const MoveSpoolResult& r);
bool tqReadMoveSpoolResult(TqStream& s, MoveSpoolResult* r);

// The outbound request that carries one record; 3 retries, then the record
// is dropped (logged).  TqNetProcess::sendMoveSpoolReturnData queues it.
class MoveSpoolReturnOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    MoveSpoolReturnOutboundTransaction(const MoveSpoolResult& r, const std::string& host, int port);
    void do_command() override;
    int reInit(int) override;
    const MoveSpoolResult& record() const { return record_; }

private:
    MoveSpoolResult record_;
    std::string host_;
    int port_;
    int attempts_ = 0;
};
