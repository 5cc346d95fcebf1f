/*
 * Streams the answers of five query kinds over one base that handles their lists of records. The
 * base encode and decode ask the virtual lists() for pairs of identifier and vector pointer, so
 * decoded records land directly in the derived object's members. Two kinds also have plain fields,
 * which go through a field table and are written after the lists. Each list entry holds one
 * reference, taken in add and given back by the derived destructor.
 */
#include "tqrapi/job/QueryReturnData.h"

#include "tqrapi/record/Context.h"
#include "tqrapi/record/StreamOps.h"

namespace {
const char* const kTag = "QueryReturnData";

// With two records the stream gets the identifier, the count 2 and then the records. An empty list
// writes nothing and still counts as success, so its identifier does not appear on the wire.
int encodeList(TqStream& s, int id, const std::vector<Context*>& list) {
    if (list.empty()) return 1;
    int i = id;
    if (!xdr_int(tq_xdr(s), &i)) return 0;
    Element* n = Element::allocate_int(static_cast<int>(list.size()));
    int ok = tq_route_item(s, n);
    // Released before the result is tested, so a failed write does not leak the count element.
    n->deallocate();
    if (!ok) return 0;
    for (Context* c : list) {
        Element* e = c;
        if (!tq_route_item(s, e)) return 0;
    }
    return 1;
}

// Reads the count and that many routed records of any kind the factory
// knows; anything that is not a record refuses the list.
int decodeList(TqStream& s, std::vector<Context*>& list) {
    int n = 0;
    if (!tq_read_int_element_job(s, n)) return 0;
    // The count comes from the stream, so it is bounded before the loop; 0 is accepted and adds
    // nothing.
    if (n < 0 || n > TQ_MAX_LIST_RECORDS) return 0;
    for (int i = 0; i < n; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            tq_release_element(e);
            return 0;
        }
        if (e->type() != TQ_ELEM_CONTEXT) {
            tq_release_element(e);
            return 0;
        }
        // Records added before a later one fails stay in the list with their references, which the
        // answer's destructor gives back.
        QueryReturnData::add(list, static_cast<Context*>(e));
    }
    return 1;
}
} // namespace

QueryReturnData::~QueryReturnData() {
    // The lists of the derived kind are gone by now; the kinds empty their
    // own through clearLists in their destructors.
}

// A null record is skipped without an error. A record added twice holds two references, matching
// its two entries.
void QueryReturnData::add(std::vector<Context*>& list, Context* record) {
    if (!record) return;
    record->get_ref(kTag);
    list.push_back(record);
}

int QueryReturnData::encode(TqStream& s) {
    if (!ReturnData::encode(s)) return 0;
    for (auto& [id, list] : lists())
        if (!encodeList(s, id, *list)) return 0;
    return 1;
}

int QueryReturnData::decode(TQ_Specification id, TqStream& s) {
    // Only list identifiers are handled here; any other, such as those of the plain fields, goes
    // on to ReturnData::decode.
    for (auto& [lid, list] : lists())
        if (static_cast<int>(id) == lid) return decodeList(s, *list);
    return ReturnData::decode(id, s);
}

namespace {
// Gives back one reference per entry, under the tag add used, then empties the vector so that no
// pointer to a record that may be gone remains.
void releaseAll(std::vector<Context*>& list) {
    for (Context* c : list) c->rel_ref(kTag);
    list.clear();
}
} // namespace

// The order here is the order on the wire, machines before groups. A vector not named here would
// be neither sent nor decoded.
std::vector<std::pair<int, std::vector<Context*>*>> QmachineReturnData::lists() {
    return {{TQS_QrdMachines, &machines}, {TQS_QrdMachineGroups, &groups}};
}
std::vector<std::pair<int, std::vector<Context*>*>> QclusterReturnData::lists() {
    return {{TQS_QrdClusters, &clusters}};
}
std::vector<std::pair<int, std::vector<Context*>*>> QclassReturnData::lists() {
    return {{TQS_QrdLocalClasses, &localClasses}};
}
std::vector<std::pair<int, std::vector<Context*>*>> QMclusterReturnData::lists() {
    return {{TQS_QrdMClusters, &mclusters}};
}
std::vector<std::pair<int, std::vector<Context*>*>> QJobReturnData::lists() { return {{TQS_QrdJobs, &jobs}}; }

std::span<const TqField<QclassReturnData>> QclassReturnData::classTable() {
    static const TqField<QclassReturnData> t[] = {
        {TQS_QrdClassNames, RC_ALL, &QclassReturnData::classNames},
        {TQS_QrdMaximumSlots, RC_ALL, &QclassReturnData::maximumSlots},
        {TQS_QrdFreeSlots, RC_ALL, &QclassReturnData::freeSlots},
        {TQS_QrdClassConstraints, RC_ALL, &QclassReturnData::classConstraints},
        {TQS_QrdLocalClassNames, RC_ALL, &QclassReturnData::localClassNames},
    };
    return t;
}

int QclassReturnData::encode(TqStream& s) {
    return QueryReturnData::encode(s) && tq_encode_fields<QclassReturnData>(*this, classTable(), s);
}
Element* QclassReturnData::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<QclassReturnData>(*this, classTable(), id)) return e;
    return QueryReturnData::fetch(id);
}
int QclassReturnData::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<QclassReturnData>(*this, classTable(), id, e)) return 1;
    return QueryReturnData::insert(id, e);
}

std::span<const TqField<QMclusterReturnData>> QMclusterReturnData::versionTable() {
    static const TqField<QMclusterReturnData> t[] = {
        {TQS_QrdVersion, RC_ALL, &QMclusterReturnData::version},
    };
    return t;
}
int QMclusterReturnData::encode(TqStream& s) {
    return QueryReturnData::encode(s) && tq_encode_fields<QMclusterReturnData>(*this, versionTable(), s);
}
Element* QMclusterReturnData::fetch(TQ_Specification id) {
    if (Element* e = tq_fetch_field<QMclusterReturnData>(*this, versionTable(), id)) return e;
    return QueryReturnData::fetch(id);
}
int QMclusterReturnData::insert(TQ_Specification id, Element* e) {
    if (tq_insert_field<QMclusterReturnData>(*this, versionTable(), id, e)) return 1;
    return QueryReturnData::insert(id, e);
}

QmachineReturnData::~QmachineReturnData() {
    releaseAll(machines);
    releaseAll(groups);
}
QclusterReturnData::~QclusterReturnData() { releaseAll(clusters); }
QclassReturnData::~QclassReturnData() { releaseAll(localClasses); }
QMclusterReturnData::~QMclusterReturnData() { releaseAll(mclusters); }
QJobReturnData::~QJobReturnData() { releaseAll(jobs); }

// Each type code is the one the class's sub_type() returns; the two must agree for a received
// answer to be built as the class that was sent.
void tq_query_return_data_init(ContextFactory& f) {
    f.add_context_allocator(TQ_TYPE_QMACHINE_RETURN_DATA, []() -> Context* { return new QmachineReturnData; });
    f.add_context_allocator(TQ_TYPE_QCLUSTER_RETURN_DATA, []() -> Context* { return new QclusterReturnData; });
    f.add_context_allocator(TQ_TYPE_QCLASS_RETURN_DATA, []() -> Context* { return new QclassReturnData; });
    f.add_context_allocator(TQ_TYPE_QMCLUSTER_RETURN_DATA, []() -> Context* { return new QMclusterReturnData; });
    f.add_context_allocator(TQ_TYPE_QJOB_RETURN_DATA, []() -> Context* { return new QJobReturnData; });
}
