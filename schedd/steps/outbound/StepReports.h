// The step reports to the central managers: what became of a step the
// central manager placed.
//
// A report is a JobStatus request whose code follows the step's new state
// (9 Running, 99 Running again after a resume, 114 Pending, 10 Completed
// with the completion code, 11 Rejected with the rejecting machine, 8
// Removed, 12 Vacated, 98 Preempted), or the code of the same report to
// another cluster's central manager.  Steps of an outside scheduler are
// never reported.  The local reports go on the negotiator queue, which owns
// the request from then on; a report for a scale-across step first goes to
// every cluster of the step.
#pragma once

#include <functional>
#include <string>

#include "schedd/steps/outbound/StepRequests.h"
#include "schedd/model/ScheddRecords.h"

// CMCompletion: the completion code after the dispatch time.
class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMCompletionOutboundTransaction(int code, ScheddStep* ss, int completion);

protected:
    int sendMore(TqStream& s) override;

private:
    int completion_;
};

// CMReject: the machine that rejected the step after the dispatch time.
class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
public:
    CMRejectOutboundTransaction(int code, ScheddStep* ss, const string& machine);

protected:
    int sendMore(TqStream& s) override;

private:
    string machine_;
};

// The local and cluster codes of a step state's report (-1: none).
int scheddLocalReportCode(int state);
int scheddClusterReportCode(int state);

class ScheddStepReporter {
public:
    // Queues a request to the local central manager; owns it in every case.
    std::function<int(OutboundTransAction*)> queueLocal;
    // Queues a request to a cluster's central manager when the cluster is up
    // and ready; owns it in every case (unset: the request is dropped).
    std::function<void(const string& cluster, OutboundTransAction*)> queueCluster;
    // The application interface process of an API job learns the state.
    std::function<void(ScheddStep*, int state)> tellAPI;

    void tellCM(ScheddStep* ss, int state, const string* cluster = nullptr);
    void tellCMCompletion(ScheddStep* ss, int state, int completionCode, const string* cluster = nullptr);
    // A step that started or resumed running (local only).
    void tellCMRunning(ScheddStep* ss, int state, int previous);
    void tellCMReject(ScheddStep* ss, int state, const string& rejectMachine, const string* cluster = nullptr);
    void tellClusterCMs(ScheddStep* ss, int state);
    void tellClusterCMs(ScheddStep* ss, int state, int completionCode);
    void tellClusterCMs(ScheddStep* ss, int state, const string& rejectMachine);
    void doTellCM(OutboundTransAction* tx, ScheddStep* ss, int state);

private:
    bool gate(ScheddStep* ss, const char* fn);
    void toCluster(const string& cluster, OutboundTransAction* tx);
    template <class F>
    void eachCluster(ScheddStep* ss, F f);
};
