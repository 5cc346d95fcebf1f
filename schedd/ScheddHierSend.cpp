/*
 * Turns what the schedd wants from a step's machines into hierarchical messages and sends them
 * from background threads. Commands are first sorted machine by machine, then wrapped as a
 * payload; start orders and master ports build their own payloads. All of them meet in launch,
 * which stamps the sender's name and port and passes the message to a queue served by sending
 * threads. The queue and its counters sit in one shared block under one lock, which is not held
 * during a send. Functions that read or move a step's status rely on the caller's step lock, while
 * the threads touch only the message and the shared block.
 */
#include "schedd/ScheddHierSend.h"

#include <chrono>

#include "schedd/ScheddJobCmd.h"
#include "schedd/model/ScheddOrders.h"
#include "schedd/model/ScheddRecords.h"
#include "thread/TqThread.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/HierarchicalCommunique.h"
#include "tqrapi/text/tqtypes.h"
#include "tqrapi/trans/TransAction.h"

namespace {

constexpr int kNoAllocateFlag = 0x20000; // the step's flag word: a NO_ALLOCATE step

// Remove and vacate send an order only to machines in these states. The states they move a machine
// to, 8 and 10, are not among them, so repeating the command for a machine already at 8 or 10
// sends it no second order.
bool isActiveStatus(int s) {
    switch (s) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 18:
        case 19:
        case 20: return true;
        default: return false;
    }
}

// The machine's move to `state` on its queue.
void requeue(ScheddStep* ss, StepMachine* m, Status* st, int state) {
    ss->requeueOnMachine(dynamic_cast<ScheddMachine*>(m->machineRecord(true)), st, state);
}

} // namespace

// Ownership of the message ends here whatever the result, so callers build later log texts and
// reasons from their own copies of the names and the step id.
int ScheddHierSender::launch(HierarchicalCommunique* hc, const char* prefix, const char* fn, const string& stepId,
                             uint64_t durable) {
    hc->originator(localName_);
    // A port the caller has already set is kept; only zero or a negative one is replaced by the
    // startd port.
    if (hc->port() <= 0) hc->port(startdPort_);
    dprintfx(D_HIERARCHICAL, "%s: %s: HC originator is %s for step %s.\n", prefix, fn, hc->originator().c_str(),
             stepId.c_str());
    std::function<void()> first;
    // The closure runs later on a sending thread, perhaps after the sender is gone, so it copies
    // the hook and the step id instead of using this. The prefix is kept as a bare pointer and
    // must therefore be a string literal. With ticket 0 or no hook the closure stays empty and
    // nothing is waited for.
    if (durable != 0 && waitDurable)
        first = [wait = waitDurable, durable, id = std::string(stepId.c_str()), prefix] {
            // The change stays the job queue's to write again (it keeps a
            // change whose sync failed); the order goes as it did when the
            // write itself was synced and failed.
            if (!wait(durable))
                dprintfx(D_ALWAYS,
                         "%s: The job queue could not be synced before the start order of step %s; the queue writes "
                         "the step again once it can.\n",
                         prefix, id.c_str());
        };
    // With a starter installed, the wait for the job queue runs on the calling thread, before the
    // starter gets the message; otherwise it travels with the message to the sending thread.
    if (!starter) return startCounted(hc, std::move(first));
    if (first) first();
    return starter(hc);
}

// Sets the closing mark under the lock, so a thread about to wait cannot miss both the mark and
// the wake-up. It joins no thread: each holds its own reference to the shared block.
ScheddHierSender::~ScheddHierSender() {
    std::lock_guard<std::mutex> g(flights_->lock);
    flights_->closing = true;
    flights_->work.notify_all();
}

// A sending thread: the message it was started for, then every message it
// finds, waiting for the next up to kSendThreadIdleMs (not at all once the
// sender is gone).
void ScheddHierSender::sendingThread(void* arg) {
    // The argument is a heap copy of the shared pointer made by startCounted. Moving it out and
    // deleting the box leaves this thread with its own reference for as long as it runs.
    std::shared_ptr<Flights> f = std::move(*static_cast<std::shared_ptr<Flights>*>(arg));
    delete static_cast<std::shared_ptr<Flights>*>(arg);
    std::unique_lock<std::mutex> g(f->lock);
    for (;;) {
        // The queue is looked at before the closing mark, so messages handed over before the
        // sender went are still sent.
        if (f->queue.empty()) {
            if (f->closing) break;
            ++f->waiting;
            // At the time-out wait_for answers with the condition itself, so a message queued at
            // the last moment is still taken rather than left behind by an ending thread.
            const bool got = f->work.wait_for(g, std::chrono::milliseconds(kSendThreadIdleMs),
                                              [&f] { return !f->queue.empty() || f->closing; });
            --f->waiting;
            // Leaving the wait gives back one promise along with the waiting place. If a busy
            // thread took the promised message first, this thread sleeps on and its promise stands
            // until it leaves, so meanwhile a new message may start a thread although one is
            // waiting.
            if (f->promised > 0) --f->promised;
            if (!got || f->queue.empty()) break;
        }
        Flights::Message m = std::move(f->queue.front());
        f->queue.pop_front();
        g.unlock();
        // The wait for the queue's sync and the send both run unlocked, since either may take long
        // and other messages must be queued and taken meanwhile. Clearing the closure frees what
        // it captured before the send begins.
        if (m.first) m.first();
        m.first = nullptr;
        m.hc->rootSend();
        delete m.hc;
        g.lock();
        // The count falls only after rootSend has returned and the message is deleted, so a waiter
        // that sees 0 knows that no send is still at work.
        --f->running;
        ++f->ended;
        f->done.notify_all();
    }
}

// Counts the message as running in the same locked step that queues it, so waitSends cannot see a
// gap between the two. Answers 0 once some thread has the message or will take it, and -1 when it
// was dropped.
int ScheddHierSender::startCounted(HierarchicalCommunique* hc, std::function<void()> first) {
    std::shared_ptr<Flights> f = flights_;
    uint64_t id;
    {
        std::lock_guard<std::mutex> g(f->lock);
        ++f->running;
        id = ++f->lastId;
        f->queue.push_back({id, hc, std::move(first)});
        // A waiting thread counts as free only if no earlier message was promised to it. With two
        // waiting and one promised, this message makes the promises two and wakes a thread; the
        // next finds 2 > 2 false and gets a thread of its own.
        if (f->waiting > f->promised) {
            // A waiting thread takes it.
            ++f->promised;
            f->work.notify_one();
            return 0;
        }
        ++f->threads;
    }
    // The thread entry takes a bare pointer, so the shared pointer travels in a heap box. The new
    // thread deletes it, or this function does when the start fails.
    auto* arg = new std::shared_ptr<Flights>(f);
    if (Thread::start(Thread::default_attrs, &ScheddHierSender::sendingThread, arg, 0,
                      "HierarchicalCommunique::rootSend") >= 0)
        return 0;
    // The start failure is logged by Thread::start.  The message is dropped,
    // unless a thread that has just sent its own took it meanwhile.
    delete arg;
    std::lock_guard<std::mutex> g(f->lock);
    --f->threads;
    // The search goes by id and not by the message's address, because another thread may already
    // have sent and deleted the message. If the id is no longer queued, the message was taken and
    // the answer is 0 although this start failed.
    for (auto it = f->queue.begin(); it != f->queue.end(); ++it) {
        if (it->id != id) continue;
        f->queue.erase(it);
        delete hc;
        --f->running;
        f->done.notify_all();
        return -1;
    }
    return 0;
}

// Each finished or dropped message wakes the waiter to test the count again. At the time-out the
// answer is the test itself, so a time-out of 0 simply asks whether everything has ended.
bool ScheddHierSender::waitSends(int timeoutMs) {
    std::unique_lock<std::mutex> g(flights_->lock);
    return flights_->done.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return flights_->running == 0; });
}

// Includes messages still queued or waiting for the job queue's sync, not just those on their way
// to a node.
int ScheddHierSender::sendsInFlight() const {
    std::lock_guard<std::mutex> g(flights_->lock);
    return flights_->running;
}

// Counts messages whose rootSend has returned, whether or not the nodes were reached. A message
// dropped because no thread could be started is not counted.
uint64_t ScheddHierSender::sendsEnded() const {
    std::lock_guard<std::mutex> g(flights_->lock);
    return flights_->ended;
}

// Threads that have ended stay in the count, while a failed start is taken back out. The
// difference between this and sendsEnded shows how far threads are reused.
uint64_t ScheddHierSender::sendThreadsStarted() const {
    std::lock_guard<std::mutex> g(flights_->lock);
    return flights_->threads;
}

// Every command ends up in this form. The reference taken on the payload holds it until the last
// line, because a sending thread may finish with the message and delete it before launch returns.
void ScheddHierSender::sendHierJobCmd(HierarchicalCommunique* hc, const string& stepId, int command,
                                      const Vector<string>* nodeList, time_t dispatchTime, int adapterPreemptable,
                                      const int* argument) {
    static const char* fn = __PRETTY_FUNCTION__;
    if (!hc) return;
    auto* cmd = static_cast<ScheddJobCmd*>(ScheddJobCmd::allocScheddJobCmd());
    cmd->get_ref(fn);
    cmd->stepId = stepId;
    cmd->command = command;
    cmd->dispatchTime = dispatchTime;
    // The separate flag tells a missing argument from an argument of zero: a null pointer gives 0
    // with flag 0, a pointer to 0 gives 0 with flag 1.
    cmd->argument = argument ? *argument : 0;
    cmd->hasArgument = argument ? 1 : 0;
    if (nodeList && nodeList->size() > 0) cmd->nodeList.insert(*nodeList);
    // The central manager's flag goes on as it came (a preemption only).
    if (command == 95) cmd->adapter_preemptable = adapterPreemptable;
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n", fn,
             stepId.c_str());
    hc->data(cmd);
    // The start failure is logged by the thread start; the message is gone
    // either way and the command is not sent again.
    launch(hc, "H_JOBCMD", fn, stepId);
    cmd->rel_ref(fn);
}

void ScheddHierSender::sendHierJobCmd(const string& stepId, int command, const Vector<string>& destinations,
                                      const Vector<string>* nodeList, time_t dispatchTime, const int* argument) {
    static const char* fn = __PRETTY_FUNCTION__;
    const char* tname = transaction_name(command);
    auto* hc = new HierarchicalCommunique(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 0);
    std::string list;
    // The text is built only when the log would show it; destinations a and b give "[0] a [1] b ".
    if (dprintf_flag_is_set(D_HIERARCHICAL))
        for (int i = 0; i < destinations.size(); ++i)
            list.append("[").append(std::to_string(i)).append("] ").append(destinations[i].c_str()).append(" ");
    dprintfx(D_HIERARCHICAL,
             "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list = \" %s\"\n",
             fn, tname ? tname : "", stepId.c_str(), list.c_str());
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(destinations.size()));
    for (int i = 0; i < destinations.size(); ++i) names.emplace_back(destinations[i].c_str());
    hc->destination(names);
    sendHierJobCmd(hc, stepId, command, nodeList, dispatchTime, 1, argument);
}

// Copies the plain strings into the containers the other forms use, keeping their order, and
// passes the command on through them.
void ScheddHierSender::sendHierJobCmd(const std::string& stepId, int command, const std::vector<std::string>& nodes,
                                      time_t dispatchTime) {
    Vector<string> dest(0, 5);
    for (const auto& n : nodes) dest.insert(string(n.c_str()));
    sendHierJobCmd(string(stepId.c_str()), command, dest, nullptr, dispatchTime, nullptr);
}

// The status is read once at the start, so the tests see the state the machine came with even
// after a move. Incomplete input answers 1 and so never holds up the step.
int ScheddHierSender::getDestinationNodes(int command, ScheddStep* ss, StepMachine* m, Status* st,
                                          Vector<string>& targets, Vector<string>& bystanders) {
    static const char* fn = __PRETTY_FUNCTION__;
    if (!ss || !ss->step || !m || !st) return 1;
    const int s = st->state();
    const string& name = m->name;
    switch (command) {
        case 53: // remove
            // No order is needed in states 0, 14, 11 or 13: the first two move to 13 here, the
            // other two stay, and all four answer 1.
            if (s == 0) {
                requeue(ss, m, st, 13);
                bystanders.insert(name);
                return 1;
            }
            if (s == 14) {
                st->addVacateEvent(time(nullptr));
                requeue(ss, m, st, 13);
                bystanders.insert(name);
                return 1;
            }
            if (s == 11 || s == 13) {
                bystanders.insert(name);
                return 1;
            }
            // A NO_ALLOCATE machine not settled above is put in neither list and is not waited
            // for.
            if (ss->step->flags & kNoAllocateFlag) return 1;
            // Any other state, such as 8 from an earlier remove, gets no new order but still
            // answers 0, so the step goes on waiting for that machine.
            if (isActiveStatus(s)) {
                dprintfx(D_PROGRESS, "%s: Step %s queueing remove order to %s.\n", fn, ss->id.c_str(), name.c_str());
                requeue(ss, m, st, 8);
                targets.insert(name);
            }
            return 0;
        case 55: // verify
            // Verify moves no status and always answers 1; the state only decides which list the
            // machine goes in.
            if (s == 0 || s == 11 || s == 13)
                bystanders.insert(name);
            else
                targets.insert(name);
            return 1;
        case 56: // vacate
            if (s == 0) {
                bystanders.insert(name);
                return 1;
            }
            // These machines need no order to the startd: they go straight back to state 0 and
            // count as done.
            if (s == 11 || s == 14) {
                if (s == 14) st->addVacateEvent(time(nullptr));
                requeue(ss, m, st, 0);
                bystanders.insert(name);
                return 1;
            }
            if (isActiveStatus(s)) {
                dprintfx(D_PROGRESS, "%s: Step %s queueing vacate order to %s.\n", fn, ss->id.c_str(), name.c_str());
                requeue(ss, m, st, 10);
                targets.insert(name);
                return 0;
            }
            // Machines in 12 or 15 are named to the others but get no order. They answer 0, as do
            // states in neither list, for example 10 from an earlier vacate.
            if (s == 12 || s == 15) bystanders.insert(name);
            return 0;
        case 89: // complete
            // Nothing has to be completed on the node in these states, so the machine moves to 11
            // directly and appears in neither list. Other states except 11 get the order and keep
            // their status here.
            if (s == 0 || s == 13) {
                requeue(ss, m, st, 11);
                return 1;
            }
            if (s == 11) return 1;
            targets.insert(name);
            return 0;
        case 219: // signal
            targets.insert(name);
            return 1;
        default: return 1;
    }
}

// Status moves happen while the machines are classified, before the message is built, so they
// stand even when no message goes out.
int ScheddHierSender::sendCommands(ScheddStep* ss, ZmStep* step, int command, const int* argument) {
    if (!ss || !step) return 1;
    Vector<string> targets(0, 5), bystanders(0, 5);
    string id = ss->id;
    int result = 1;
    // The & works on the result of each call and never skips one, so every machine is classified
    // even after a 0. Answers of 1, 0 and 1 give 0.
    auto classify = [&](AttributedList<StepMachine, Status>& machines) {
        int r = 1;
        AttributedList<StepMachine, Status>::cursor_t cur = nullptr;
        while (auto* a = machines.list.next(cur))
            r &= getDestinationNodes(command, ss, a->object, a->attribute, targets, bystanders);
        return r;
    };
    // Nothing is sent when there are only bystanders. Both lists are emptied afterwards; otherwise
    // the next cluster's message would carry this cluster's machines again.
    auto send = [&] {
        if (targets.size() > 0) sendHierJobCmd(id, command, targets, &bystanders, step->dispatchTime, argument);
        targets.clear();
        bystanders.clear();
    };
    if (step->isScaleAcross()) {
        // One message per cluster that holds the step.
        ZmStep::cursor_t cur = nullptr;
        for (StepClusterObject* c = step->firstStepCluster(cur); c; c = step->nextStepCluster(cur)) {
            ZmClusterAttribute* attr = step->clusterAttribute(cur);
            if (!attr) continue;
            int r = classify(attr->machineSet);
            send();
            result &= r;
        }
    } else {
        result = classify(step->machineList());
        send();
    }
    return result;
}

// Collects the destinations in the order of the step's machines. That order matters when no thread
// can be started, as the rejection names the first one.
void ScheddHierSender::sendStartOrders(ScheddStep* ss, ZmStep* step, uint64_t durable) {
    if (!ss || !step) return;
    const string id = ss->id;
    if (step->flags & kNoAllocateFlag) {
        dprintfx(D_PROGRESS, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", id.c_str());
        if (scheddIsApiJob(step->job())) {
            if (tellISS)
                tellISS(ss);
            else
                dprintfx(D_ALWAYS, "JOB_START: Step %s: no application process notice can be sent.\n", id.c_str());
        }
        // The removal comes after the notice, and the step is not touched again once the hook has
        // run.
        if (removeNoAllocate) removeNoAllocate(ss);
        return;
    }
    Vector<string> dest(0, 5);
    // Here the machines of all clusters go into a single list and one message, unlike
    // sendCommands, which sends cluster by cluster.
    if (step->isScaleAcross()) {
        ZmStep::cursor_t cur = nullptr;
        for (StepClusterObject* c = step->firstStepCluster(cur); c; c = step->nextStepCluster(cur)) {
            ZmClusterAttribute* attr = step->clusterAttribute(cur);
            if (!attr) continue;
            AttributedList<StepMachine, Status>::cursor_t mc = nullptr;
            while (auto* a = attr->machineSet.list.next(mc))
                if (a->object) dest.insert(a->object->name);
        }
    } else {
        for (int i = 0; i < ss->machineCount(); ++i)
            if (StepMachine* m = ss->machines[i]) dest.insert(m->name);
    }
    hierarchicalJobStart(ss, step, dest, 1, nullptr, durable);
    dest.clear();
}

void ScheddHierSender::hierarchicalJobStart(ScheddStep* ss, ZmStep* step, const Vector<string>& destinations, int flag,
                                            const string* cluster, uint64_t durable) {
    static const char* fn =
        "void ZmDaemon::hierarchicalJobStart(ScheddStep*, ZmStep*, Vector<string>&, Boolean, TqMCluster*)";
    if (!ss || !step) return;
    const string id = ss->id;
    auto* hc = new HierarchicalCommunique(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 1);
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiated Hierachical Communique for step %s.\n", fn, id.c_str());
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(destinations.size()));
    for (int i = 0; i < destinations.size(); ++i) {
        names.emplace_back(destinations[i].c_str());
        dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Added destination machine %s for step %s.\n", fn,
                 destinations[i].c_str(), id.c_str());
    }
    hc->destination(names);
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", fn, id.c_str());
    auto* order = new ScheddJobStartOrder(flag);
    // Held for the same reason as a command's payload: the message may be gone before this
    // function is done with the order.
    order->get_ref(fn);
    order->setStep(step);
    order->stepId = id;
    if (cluster) order->clusterName = *cluster;
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Set JobStartOrder as data for HierarchicalCommunique for step %s.\n", fn,
             id.c_str());
    hc->data(order);
    const int rc = launch(hc, "H_JOB_START", fn, id, durable);
    order->rel_ref(fn);
    if (rc == 0) return;
    // The order never left: the step must not wait Pending for it.
    const std::string first = names.empty() ? std::string() : names.front();
    std::string reason = "The start order of step ";
    reason += id.c_str();
    reason += " could not be sent: no thread could be started.";
    dprintfx(D_ALWAYS, "H_JOB_START: Step %s: the start order thread could not be started; rejecting the step.\n",
             id.c_str());
    // When the hook is unset, the log line above is all that records the failure.
    if (ScheddOrderContext::forceReject) ScheddOrderContext::forceReject(ss, first, reason);
}

// One machine that is not ready ends the attempt without a message, so with two of three ready the
// answer is false and a later call has to try again. Only a negative port counts as unknown.
bool ScheddHierSender::tryToSendMasterPort(ScheddStep* ss) {
    static const char* fn = TQ_FUNC;
    if (!ss) return false;
    const string id = ss->id;
    dprintfx(D_DAEMON | D_PROGRESS, "%s: Trying to send Master Port for step %s.\n", fn, id.c_str());
    ZmStep* step = ss->step;
    if (!step) return false;
    std::vector<std::string> names;
    for (int i = 0; i < ss->machineCount(); ++i) {
        StepMachine* m = ss->machines[i];
        // A machine that is not in the step's list counts as not ready.
        Status* st = m ? step->machineStatus(m->name) : nullptr;
        if (!st || st->state() != Status::READY) return false;
        names.emplace_back(m->name.c_str());
    }
    // Only steps of this job type get a master port; for others the answer is false even with
    // every machine ready.
    if (step->jobType != 1) return false;
    // Without machines there is no master host, and before the master task
    // has told its port there is nothing to send: the later of the two
    // events sends it.
    if (names.empty() || ss->masterPort < 0) return false;
    auto* hc = new HierarchicalCommunique(TQ_KIND_SCHEDD, TQ_KIND_STARTD, 1);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n", fn, id.c_str());
    for (const auto& n : names)
        dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", fn, n.c_str(),
                 id.c_str());
    hc->destination(names);
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", fn, id.c_str());
    HierMasterPort* mp = HierMasterPort::allocate();
    mp->get_ref(fn);
    mp->stepId = id;
    mp->port = ss->masterPort;
    // The names were gathered in the order of the step's host array, so the first one is the
    // master's host.
    mp->host = string(names.front().c_str());
    dprintfx(D_HIERARCHICAL, "H_SENDPORT: %s: The step task instance count is %d.\n", fn, step->machineCount());
    dprintfx(D_HIERARCHICAL, "H_SENDPORT:%s:Set ScheddMasterPort as data for HierarchicalCommunique for step %s.\n", fn,
             id.c_str());
    hc->data(mp);
    // No job queue ticket is passed, so the port goes out without waiting for a sync. A result of
    // 0 means the message was handed over, not that the nodes have it.
    const int rc = launch(hc, "H_SENDPORT", fn, id);
    mp->rel_ref(fn);
    if (rc == 0) return true;
    // The step's tasks would wait for a port that never comes.
    std::string reason = "Sending Master Port Hierarchically for Job (";
    reason += id.c_str();
    reason += ") is failed: no thread could be started.";
    dprintfx(D_ALWAYS, "H_SENDPORT: Step %s: the master port thread could not be started; rejecting the step.\n",
             id.c_str());
    if (ScheddOrderContext::forceReject) ScheddOrderContext::forceReject(ss, names.front(), reason);
    return false;
}

// The returned function keeps a pointer to this sender and must not be called after the sender is
// destroyed. The answer of sendCommands is dropped.
std::function<void(ScheddStep*, int)> ScheddHierSender::sendCommandsHook() {
    return [this](ScheddStep* ss, int command) {
        if (ss) sendCommands(ss, ss->step, command, nullptr);
    };
}

// Needs only names and a step id, so it also works for a step that has no record left; like the
// other hook it must not outlive the sender.
std::function<void(const std::string&, int, const std::vector<std::string>&, time_t)> ScheddHierSender::recoveryHook() {
    return [this](const std::string& stepId, int command, const std::vector<std::string>& nodes, time_t dispatchTime) {
        sendHierJobCmd(stepId, command, nodes, dispatchTime);
    };
}
