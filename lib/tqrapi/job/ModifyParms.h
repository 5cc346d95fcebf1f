// The parameters of the central manager's modify command (JobModify): one
// kind word per change, the value of each change at the same index, and the
// steps to change.  A kind word is the kind number with up to three option
// bits on top (ModifyKindBits).
#pragma once

#include <vector>

#include "tqrapi/job/JobParms.h"

// The option bits of a kind word.
enum ModifyKindBits : int {
    MODIFY_GANG_OR_API = 0x1000,   // the central manager runs a gang or API scheduler
    MODIFY_EXTEND_HARD = 0x10000,  // extend the hard wall-clock limit
    MODIFY_EXTEND_SOFT = 0x100000, // extend the soft wall-clock limit
    MODIFY_OPTION_BITS = MODIFY_GANG_OR_API | MODIFY_EXTEND_HARD | MODIFY_EXTEND_SOFT,
};

class TqModifyParms : public CmdParms {
public:
    // A request carries at most this many values; more refuse it.
    static constexpr int kValueLimit = 1024;

    TqModifyParms() : CmdParms(0) { subType_ = TQ_TYPE_MODIFY_PARMS; }
    ~TqModifyParms() override;
    static TqModifyParms* createNew() { return new TqModifyParms; }
    static std::span<const TqField<TqModifyParms>> modifyTable();
    int encode(TqStream& s) override;
    Element* fetch(TQ_Specification id) override;
    using CmdParms::fetch;
    int insert(TQ_Specification id, Element* e) override;

    // Takes `e` over as the value of the next kind.
    void addValue(Element* e) { values.push_back(e); }
    // The value at `index`, or null.
    Element* value(int index) const {
        return index >= 0 && static_cast<size_t>(index) < values.size() ? values[index] : nullptr;
    }

    Vector<int> kinds{0, 5};
    std::vector<Element*> values; // owned
    Vector<string> steps{0, 5};
    // Carried for the central manager; the schedd does not use them.
    Vector<string> strings{0, 5};
    string note;
};
