/*
 * Decodes a modify request and changes the schedd's own step records in two passes. The first pass
 * in apply gathers the option bits, strips them from the kind words and tries every value. The
 * second finds and locks one step at a time, runs the changes through applyKind in request order
 * and stores the step once at the end. applyKind converts values without looking at the result, so
 * it depends on the first pass having run. The two text parsers judge a text's form before a step
 * is altered by it.
 */
#include "schedd/steps/StepModify.h"

#include <strings.h>

#include <cstring>

#include "schedd/model/ScheddRecords.h"
#include "schedd/model/ZmJobModel.h"
#include "schedd/steps/ScheddSteps.h"
#include "schedd/steps/outbound/StartdRequests.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/texthelpers.h"

namespace {

// One tag serves Lock, UnLock and rel_stepRef, so the lock and reference traces of this command
// can be matched up.
const char* const kModifyTag = "virtual void JobModifyInboundTransaction::do_command()";
// Step variable flags: a data-staging step, a scale-across step, the flag
// kind 12 sets.
constexpr int kDataStaging = 0x800 | 0x1000;
// The cluster option kind sets or clears this bit and the preemptable kind is refused while it is
// set. Order within a request therefore matters: kind 16 with "scale_across" followed by kind 6
// leaves preemptable alone, while 6 followed by 16 changes it.
constexpr int kScaleAcross = TQ_STEPVARS_SCALE_ACROSS;
constexpr int kModifiableFlag = 0x10;

// How the value of a change has to be readable. None demands nothing of the value, which may then
// even be missing.
enum class ValueType { Int64, Int, Text, None };

// This table has to agree with the conversions in applyKind. A kind handled there but left out
// here falls to None, so its value goes unchecked and a missing one reaches applyKind as a null
// element.
ValueType typeOf(int kind) {
    switch (kind) {
        case StepModify::KIND_CPUS:
        case StepModify::KIND_MEMORY:
        case StepModify::KIND_WALL_CLOCK: return ValueType::Int64;
        case StepModify::KIND_PREEMPTABLE:
        case StepModify::KIND_SETTING:
        case StepModify::KIND_SIZE:
        case StepModify::KIND_OPTION:
        case StepModify::KIND_FLAG: return ValueType::Int;
        case StepModify::KIND_CLASS:
        case StepModify::KIND_ACCOUNT:
        case StepModify::KIND_SHAPE:
        case StepModify::KIND_NAME:
        case StepModify::KIND_TASK_RESOURCES:
        case StepModify::KIND_NODE_RESOURCES:
        case StepModify::KIND_CLUSTER_OPTION: return ValueType::Text;
        // Kinds that change nothing must not cause the whole request to be refused, so no value is
        // asked of them.
        default: return ValueType::None;
    }
}

// Tries the conversion into scratch variables and keeps only whether it worked; applyKind converts
// again later. A null element passes for None alone.
bool readable(Element* e, ValueType t) {
    if (t == ValueType::None) return true;
    if (!e) return false;
    long long v = 0;
    int i = 0;
    switch (t) {
        case ValueType::Int64: return e->to_int64(v) != 0;
        case ValueType::Int: return e->to_int(i) != 0;
        // Text is judged by the element's own type, so only a string element passes. The number
        // kinds take whatever the element can convert.
        case ValueType::Text: return e->type() == TQ_ELEM_STRING;
        default: return true;
    }
}

// Leaves exactly three entries in the order x, y, z. Clearing first keeps the list from growing
// with repeated requests. The size and name kinds call this with three zeros to take an earlier
// shape back.
void setShape(StepVars& v, int x, int y, int z) {
    v.shapeRequest.clear();
    v.shapeRequest.insert(x);
    v.shapeRequest.insert(y);
    v.shapeRequest.insert(z);
}

// The master task of a parallel step keeps its own requirements.
bool keepsOwn(ZmStep* st, Task* t) { return st->jobType == 1 && t->isMaster == 1; }

long long extended(long long limit, long long seconds) { return static_cast<long long>(i64toi32(limit + seconds)); }

} // namespace

// Reads the request into an element created beforehand and hands it to apply. True says that the
// request was read; a refusal by apply is logged there and not passed on.
bool StepModify::jobModifyCommand(TqStream& s) {
    dprintfx(D_PROGRESS, "MODIFY: Received Modify request from CM.\n");
    dprintfx(D_TRANSNAME, "@@@ JobModify\n");
    s.decode();
    auto* parms = new TqModifyParms;
    parms->get_ref(TQ_FUNC);
    Element* e = parms;
    // The decoder gets the pointer by reference and may put another element in its place.
    // Comparing it with parms afterwards tells whether the stream really carried modify
    // parameters.
    const int ok = Element::route_decode(s, e);
    if (!ok || e != parms) {
        // An element the decoder put in place of parms is not covered by the reference taken on
        // parms, so it is released separately.
        if (e && e != parms) tq_release_element(e);
        dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        parms->rel_ref(TQ_FUNC);
        return false;
    }
    apply(*parms);
    parms->rel_ref(TQ_FUNC);
    return true;
}

// True means that the request passed the checks, not that every step was changed: steps that are
// not found are skipped, and failed writes are logged.
bool StepModify::apply(TqModifyParms& parms) {
    const int kinds = parms.kinds.size();
    // The whole request is checked first: it changes every step or none.
    if (static_cast<int>(parms.values.size()) < kinds) {
        dprintfx(D_ALWAYS, "MODIFY: The request names %d changes but carries %d values; nothing is modified.\n", kinds,
                 static_cast<int>(parms.values.size()));
        return false;
    }
    // Collected over all kind words before a step is touched, so a bit on the last word also
    // governs a wall clock change named by the first.
    Options o;
    for (int i = 0; i < kinds; ++i) {
        const int word = parms.kinds[i];
        if (word & MODIFY_EXTEND_HARD) {
            dprintfx(D_DAEMON, "MODIFY: extend hard wall clock limit.\n");
            o.hard = true;
        }
        if (word & MODIFY_EXTEND_SOFT) {
            dprintfx(D_DAEMON, "MODIFY: extend soft wall clock limit.\n");
            o.soft = true;
        }
        if (word & MODIFY_GANG_OR_API) {
            dprintfx(D_DAEMON, "MODIFY: CM is running GANG or API scheduler.\n");
            o.gangOrApi = true;
        }
        // The bare kind is written back into the request, because the second pass dispatches on
        // it. A word made of kind 3 plus the hard bit becomes 3, with o.hard keeping the bit.
        // Applying the same parms again would find no option bits.
        parms.kinds[i] = word & ~MODIFY_OPTION_BITS;
        if (!readable(parms.value(i), typeOf(parms.kinds[i]))) {
            dprintfx(D_ALWAYS, "MODIFY: The value of change %d (kind %d) cannot be read; nothing is modified.\n", i,
                     parms.kinds[i]);
            return false;
        }
    }
    for (int n = 0; n < parms.steps.size(); ++n) {
        const string& id = parms.steps[n];
        // A step found here comes with a reference, given back by rel_stepRef at the end of the
        // loop body. An id that is not found costs only that step; the others are still modified.
        ScheddStep* ss = steps_.trees().findStep(id, "jobModifyCommand->findStep");
        if (!ss) {
            dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.c_str());
            continue;
        }
        ss->Lock(kModifyTag);
        // A record can lack its job-model step. Then there is nothing to change or store, but the
        // lock and the reference still have to be given back below.
        if (ss->step) {
            for (int i = 0; i < kinds; ++i) applyKind(ss, parms.kinds[i], parms, i, o);
            // One write covers all changes of the step. A negative result is only logged: the step
            // in memory keeps its changes and the loop goes on.
            if (hooks.store && hooks.store(ss->step) < 0)
                dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", id.c_str());
            else
                dprintfx(D_DAEMON, "MODIFY: JobQueue update was successful for Step %s.\n", id.c_str());
        }
        // The lock goes before the reference, since the record has to outlive its own unlock.
        ss->UnLock(kModifyTag);
        ss->rel_stepRef(kModifyTag);
    }
    return true;
}

// Carries out one change with the step's write lock held by apply. The element is known to be
// readable for the kinds of typeOf's table but can be null for others, so nothing may use it ahead
// of the switch.
void StepModify::applyKind(ScheddStep* ss, int kind, TqModifyParms& parms, int index, const Options& o) {
    ZmStep* st = ss->step;
    StepVars& v = st->stepVars();
    Element* e = parms.value(index);
    const char* id = ss->id.c_str();
    long long big = 0;
    int number = 0;
    string text;
    switch (kind) {
        case KIND_WALL_CLOCK:
            e->to_int64(big);
            extendWallClock(ss, big, o);
            break;
        case KIND_CLASS:
            e->to_string(text);
            // Either of the two data-staging bits is enough to refuse the new class. The break
            // ends this change alone; the request's other changes still go through.
            if (v.flags & kDataStaging) {
                dprintfx(D_PROGRESS, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n",
                         v.className.c_str(), text.c_str(), id);
                break;
            }
            v.className = text.c_str();
            dprintfx(D_DAEMON, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", text.c_str(), id);
            break;
        case KIND_ACCOUNT:
            e->to_string(text);
            v.account = text.c_str();
            dprintfx(D_DAEMON, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", text.c_str(), id);
            break;
        case KIND_PREEMPTABLE:
            e->to_int(number);
            if (v.flags & kDataStaging) {
                dprintfx(D_PROGRESS, "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n", number, id);
            } else if (v.flags & kScaleAcross) {
                dprintfx(D_PROGRESS, "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n", number, id);
            } else {
                // Stored as 0 or 1 whatever number came, while the log shows the number as sent:
                // -3 is stored as 1 and logged as -3.
                st->preemptable = number != 0 ? 1 : 0;
                dprintfx(D_DAEMON, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", number, id);
            }
            break;
        case KIND_CPUS:
        case KIND_MEMORY:
            e->to_int64(big);
            consumable(ss, kind == KIND_CPUS ? "ConsumableCpus" : "ConsumableMemory", big);
            break;
        case KIND_SETTING:
            e->to_int(number);
            // The previous value moves only on a real change. With 5 kept, a request for 7 leaves
            // previous 5 and current 7; repeating 7 keeps previous at 5 instead of overwriting it
            // with 7. The changed flag below is set in both cases.
            if (number != st->keptSetting) {
                st->keptSettingPrevious = st->keptSetting;
                st->keptSetting = number;
            }
            st->flags |= Step::FLAG_SETTING_CHANGED;
            break;
        case KIND_SIZE:
            e->to_int(number);
            // Size, shape and name requests replace one another: setting one clears the other two,
            // so the last of them in a request wins.
            v.sizeRequest = number;
            setShape(v, 0, 0, 0);
            v.nameRequest = "";
            break;
        case KIND_SHAPE: {
            e->to_string(text);
            int d[3];
            // Parsed into a local array first, so that a malformed text leaves the old shape, size
            // and name as they were.
            if (!parseDimension(text.c_str(), d)) {
                dprintfx(D_ALWAYS, "MODIFY: %s is not a shape of three dimensions; the shape of step %s stays.\n",
                         text.c_str(), id);
                break;
            }
            setShape(v, d[0], d[1], d[2]);
            v.sizeRequest = 0;
            v.nameRequest = "";
            break;
        }
        case KIND_OPTION:
            e->to_int(number);
            v.option = number;
            break;
        case KIND_NAME:
            e->to_string(text);
            v.nameRequest = text.c_str();
            v.sizeRequest = 0;
            setShape(v, 0, 0, 0);
            break;
        case KIND_TASK_RESOURCES:
        case KIND_NODE_RESOURCES:
            e->to_string(text);
            resources(ss, kind == KIND_NODE_RESOURCES, text.c_str());
            break;
        case KIND_FLAG:
            e->to_int(number);
            if (number != 0)
                v.flags |= kModifiableFlag;
            else
                v.flags &= ~kModifiableFlag;
            break;
        case KIND_CLUSTER_OPTION:
            e->to_string(text);
            v.clusterOption = text.c_str();
            // The comparison ignores case. Other texts, the empty one included, take the
            // scale-across mark away, and the text itself is stored either way.
            if (strcasecmp(text.c_str(), "scale_across") == 0)
                v.flags |= kScaleAcross;
            else
                v.flags &= ~kScaleAcross;
            dprintfx(D_DAEMON, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n", text.c_str(), id);
            break;
        default:
            // Kind 0, 13 and words outside the table change nothing.
            break;
    }
}

// Turns minutes into seconds and adds them to the limits the options name. With a hard limit of
// 3600 seconds, 30 minutes add 1800 and give 5400. The current and the original limit are each
// extended from their own old value, so a difference between them stays.
void StepModify::extendWallClock(ScheddStep* ss, long long minutes, const Options& o) {
    const long long seconds = minutes * 60;
    StepVars& v = ss->step->stepVars();
    auto extend = [&](long long& limit, const char* what) {
        const long long old = limit;
        // A limit that was never set stays unset: an extension gives no limit
        // to a step that had none.
        if (limit >= 0) limit = extended(limit, seconds);
        dprintfx(D_DAEMON, "%s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", what, old, limit);
    };
    // The hard and soft pairs are independent: a request with both bits extends all four limits by
    // the same amount.
    if (o.hard) {
        extend(v.wallClockHard, "Current Hard");
        extend(v.wallClockOrigHard, "Original Hard");
    }
    if (o.soft) {
        extend(v.wallClockSoft, "Current Soft");
        extend(v.wallClockOrigSoft, "Original Soft");
    }
    // Without this option the change ends with the schedd's own record, and no startd is told.
    if (!o.gangOrApi) return;
    StepMachine* primary = ss->getPrimaryMachine();
    int index = -1;
    // The queue hook wants a position in the machine list, not a machine, so the primary is looked
    // up by name. A missing primary skips the loop and leaves -1; with equal names the last one
    // counts.
    for (int i = 0; primary && i < ss->machineCount(); ++i)
        if (ss->machines[i] && ss->machines[i]->name == primary->name) index = i;
    if (index < 0) {
        dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", ss->id.c_str());
        return;
    }
    const std::string name = primary->name.c_str();
    dprintfx(D_DAEMON, "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on %s.\n",
             name.c_str());
    // The startd gets the extension in seconds, not the new limit, together with which of the two
    // limits it applies to.
    auto* tx = new ExtendWallClockLimitsOutboundTransaction(ss, seconds, o.hard ? 1 : 0, o.soft ? 1 : 0, name);
    if (!hooks.queueToMachine) {
        // Without a queue nobody would take the new transaction over. Taking and dropping one
        // reference lets it go.
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    } else if (!hooks.queueToMachine(ss, index, tx))
        dprintfx(D_ALWAYS, "MODIFY: The wall clock limit change of step %s could not be queued to %s.\n",
                 ss->id.c_str(), name.c_str());
}

// Overwrites the requirement where a task has it and creates it where it is missing. A parallel
// step's master task takes part in the first but not the second: without an entry for the resource
// it stays without one, while the other tasks gain it.
void StepModify::consumable(ScheddStep* ss, const char* name, long long amount) {
    ZmStep* st = ss->step;
    const char* id = ss->id.c_str();
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = st->nodes.next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.next(tc)) {
            if (TqResourceReq* r = findResourceReq(t->resourceReqs, name)) {
                r->set_mpl_id(0);
                r->amount = amount;
                dprintfx(D_DAEMON, "MODIFY: Updated %s to %lld for step %s.\n", name, amount, id);
            } else if (!keepsOwn(st, t)) {
                t->addResourceReq(name, static_cast<unsigned long long>(amount));
                dprintfx(D_DAEMON, "MODIFY: Created %s with value %lld for step %s.\n", name, amount, id);
            }
        }
    }
}

// Replaces whole requirement lists instead of merging into them: names absent from the text
// disappear, and an empty text leaves the lists empty. The text is parsed before the first list is
// released, so a malformed one costs nothing.
void StepModify::resources(ScheddStep* ss, bool nodes, const char* text) {
    std::vector<std::pair<std::string, unsigned long long>> given;
    if (!parseResources(text, &given)) return; // a text of another form changes nothing
    ZmStep* st = ss->step;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* n = st->nodes.next(nc)) {
        // Node requirements are a list of their own. The tasks below the node are not visited for
        // this kind.
        if (nodes) {
            tq_release_list(n->resourceReqs, TQ_FUNC);
            for (const auto& [name, amount] : given) addResourceReq(n->resourceReqs, name.c_str(), amount);
            continue;
        }
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = n->tasks.next(tc)) {
            // The master's list is neither emptied nor filled here, unlike in consumable, which
            // updates an entry the master already has.
            if (keepsOwn(st, t)) continue;
            tq_release_list(t->resourceReqs, TQ_FUNC);
            for (const auto& [name, amount] : given) t->addResourceReq(name.c_str(), amount);
        }
    }
}

// Collects into a local list and moves it out at the end, so the caller's list is untouched on
// failure. "A(2) B(10)" gives A with 2 and B with 10. "A(1)B(2)" is taken too, since the blank
// between entries is optional.
bool StepModify::parseResources(const char* text, std::vector<std::pair<std::string, unsigned long long>>* out) {
    std::vector<std::pair<std::string, unsigned long long>> got;
    const char* p = text ? text : "";
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        const char* b = p;
        while (*p && *p != '(' && *p != ' ' && *p != '\t') ++p;
        // The name has to run straight into its parenthesis: "A (2)" stops at the blank and is
        // refused, as is "(2)", which has no name.
        if (*p != '(' || p == b) return false;
        std::string name(b, static_cast<size_t>(p - b));
        ++p;
        // At least one digit is required, which refuses "A()" and "A(-1)".
        if (*p < '0' || *p > '9') return false;
        unsigned long long v = 0;
        while (*p >= '0' && *p <= '9') {
            const unsigned d = static_cast<unsigned>(*p++ - '0');
            // Tested before multiplying, so the value stays within the signed 64-bit range. With
            // 922337203685477580 read so far, a 7 gives exactly the maximum and passes, while an 8
            // lowers the bound to 922337203685477579 and is refused.
            if (v > (0x7fffffffffffffffULL - d) / 10) return false;
            v = v * 10 + d;
        }
        if (*p++ != ')') return false;
        got.emplace_back(std::move(name), v);
    }
    *out = std::move(got);
    return true;
}

// Fills the array as it reads, so the result counts only when true is returned: "4x2x" has already
// written 4 and 2 when it fails. Blanks are not skipped.
bool StepModify::parseDimension(const char* text, int out[3]) {
    const char* p = text ? text : "";
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            // The separator is checked per position, so "4x2,1" is as good as "4x2x1".
            if (*p != 'x' && *p != 'X' && *p != ',') return false;
            ++p;
        }
        if (*p < '0' || *p > '9') return false;
        long v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            // Checked after each digit, so a long run of digits stops early. 2147483647 is the
            // largest dimension taken; 2147483648 is refused.
            if (v > 0x7fffffff) return false;
        }
        out[k] = static_cast<int>(v);
    }
    // Something left after the third number refuses the text, as in "4x2x1x3" or with a trailing
    // blank.
    return *p == '\0';
}
