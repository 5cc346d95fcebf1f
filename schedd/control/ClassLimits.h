// The class checks of a step that arrives from another cluster, or of a
// scale-across step on the main cluster: does its class admit scale-across
// scheduling, are its wall clock limits within the class's, and the class's
// default resource requirements for a step whose user gave none.
//
// The class settings come from the class stanzas of the configuration
// (type 2), read from each stanza's key table:
//
//   allow_scale_across_jobs = true | false      (default false)
//   wall_clock_limit        = hard[,soft]       (default: no limits)
//   default_resources       = Name(amount) ...  (task defaults)
//   default_node_resources  = Name(amount) ...  (node defaults)
//
// A limit is a number of seconds or [[hh:]mm:]ss; "unlimited", "-1" or an
// empty value mean no limit.  A class without a stanza of its own takes the
// stanza named "default".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tqrapi/text/tqstring.h"

class TqStanza;
class TqStanzaSet;

// One resource requirement: a resource name and an amount.
struct TqResourceAmount {
    std::string name;
    int64_t amount = 0;
    bool operator==(const TqResourceAmount& o) const { return name == o.name && amount == o.amount; }
};

// Class stanza keys.
inline constexpr const char* TQ_CLASS_ALLOW_SCALE_ACROSS = "allow_scale_across_jobs";
inline constexpr const char* TQ_CLASS_WALL_CLOCK_LIMIT = "wall_clock_limit";
inline constexpr const char* TQ_CLASS_DEFAULT_RESOURCES = "default_resources";
inline constexpr const char* TQ_CLASS_DEFAULT_NODE_RESOURCES = "default_node_resources";

// Typed settings of a class stanza.
class TqClassSettings {
public:
    explicit TqClassSettings(const TqStanza& stanza) : stanza_(stanza) {}

    bool allowScaleAcross() const;
    // Seconds; negative for no limit.
    int64_t hardWallClockLimit() const;
    int64_t softWallClockLimit() const;
    // The default requirements in the class's order; malformed entries are
    // logged and left out.
    std::vector<TqResourceAmount> defaultTaskResources() const;
    std::vector<TqResourceAmount> defaultNodeResources() const;

private:
    const TqStanza& stanza_;
};

// A time limit text: seconds, or [[hh:]mm:]ss.  *seconds is -1 for no limit
// ("unlimited", "-1", empty).  false for a text that is neither.
bool tq_parse_time_limit(const std::string& text, int64_t* seconds);
// "Name(amount) Name(amount)": false at the first malformed entry (the
// entries before it stay in *out).
bool tq_parse_resource_list(const std::string& text, std::vector<TqResourceAmount>* out);
// Yes/no texts: true, yes, on, 1 / false, no, off, 0 (case ignored).
bool tq_parse_bool(const std::string& text, bool* value);

// The class stanza of a class name, else the "default" class stanza, else
// null.  No reference is taken: the set keeps the record.
const TqStanza* tq_find_class_stanza(const TqStanzaSet& set, const std::string& className);

// Whether the class admits scale-across scheduling: nonzero yes, 0 no (also
// for a class with no stanza and no "default" stanza).
int parse_get_class_allow_scale_across(const char* className, const TqStanzaSet& set);

// What the class checks need of a step.  The schedd's step implements it
// over its step variables, nodes and tasks.
class ClassCheckedStep {
public:
    virtual ~ClassCheckedStep();
    virtual std::string className() = 0;
    virtual std::string stepId() = 0;
    // Seconds; -1 when the user set none.
    virtual int64_t hardWallClockLimit() = 0;
    virtual int64_t softWallClockLimit() = 0;
    // A step of step type 1.
    virtual bool isParallel() = 0;

    virtual int nodeCount() = 0;
    virtual std::vector<std::string> nodeResourceNames(int node) = 0;
    virtual void addNodeResource(int node, const std::string& name, int64_t amount) = 0;
    virtual int taskCount(int node) = 0;
    virtual int taskResourceCount(int node, int task) = 0;
    // A task of task type 1.
    virtual bool isMasterTask(int node, int task) = 0;
    virtual void addTaskResource(int node, int task, const std::string& name, int64_t amount) = 0;
};

// The three checks against one configuration's class stanzas.  They change
// nothing but what their descriptions say; the caller holds the step's lock.
class ClassLimits {
public:
    explicit ClassLimits(const TqStanzaSet& set) : set_(set) {}

    // 1 admitted (message untouched), 0 refused (message set).
    int validClass(ClassCheckedStep& step, string& message) const;
    // 1 within the class's limits (message untouched), 0 not (message set to
    // the hard-limit text followed by the soft-limit text, each present only
    // when that limit is exceeded).  Equal limits pass.  A class with neither
    // its own nor a "default" stanza has no limits to exceed: logged, 1.
    int validWallClockLimit(ClassCheckedStep& step, string& message) const;
    // Adds the class's node defaults to every node when the user gave no node
    // requirement other than "RDMA", and the class's task defaults to every
    // task (but the master task of a parallel step) when no task has any.
    void applyClassDefaultResources(ClassCheckedStep& step) const;

private:
    const TqStanzaSet& set_;
};
