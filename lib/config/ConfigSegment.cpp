/*
 * Keeps configuration records in sets and moves them from the configuration files to a shared
 * segment and back. A TqStanzaSet holds one reference to each of its records and keeps each type
 * sorted. Building a set reads the files, makes the machine groups and the local cluster that
 * members need, and links the records. Writing encodes one buffer per type and marks the segment
 * complete last; reading refuses an incomplete segment, decodes the buffers in the same type order
 * and links the records again.
 */
#include "config/ConfigSegment.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "tqrapi/log/dprintf.h"

namespace {

constexpr const char* kTag = "TqStanzaSet";

// One shared empty vector lets of() return a reference for a type without records while the map
// stays unchanged.
const std::vector<TqStanza*>& empty_list() {
    static const std::vector<TqStanza*> none;
    return none;
}

// The default stanza sorts before all others. When both or neither are "default" the names decide,
// so equal names are not before each other, which is the strict order std::upper_bound needs.
bool stanza_before(const TqStanza* a, const TqStanza* b) {
    bool ad = a->name() == "default", bd = b->name() == "default";
    if (ad != bd) return ad;
    return a->name() < b->name();
}

const char* record_name(int type) {
    switch (type) {
        case TQ_STANZA_CLASS: return "TqClass";
        case TQ_STANZA_USER: return "TqUser";
        case TQ_STANZA_GROUP: return "TqGroup";
        case TQ_STANZA_CLUSTER: return "TqCluster";
        case 117: return "TqMCluster";
        case 176: return "TqMachineGroup";
        default: return "stanza";
    }
}

} // namespace

TqStanzaSet::~TqStanzaSet() { clear(); }

void TqStanzaSet::add(TqStanza* stanza) {
    std::vector<TqStanza*>& v = byType_[stanza->sub_type()];
    // The new reference is taken before an old one is released, so adding a record that is already
    // in the set cannot drop its last reference.
    stanza->get_ref(kTag);
    for (TqStanza*& s : v) {
        if (s->name() == stanza->name()) {
            // A later record of the same name replaces the earlier one in place, which keeps the
            // order because the names are equal.
            s->rel_ref(kTag);
            s = stanza;
            return;
        }
    }
    v.insert(std::upper_bound(v.begin(), v.end(), stanza, stanza_before), stanza);
}

TqStanza* TqStanzaSet::find(int type, const std::string& name) const {
    for (TqStanza* s : of(type))
        if (s->name() == name) return s;
    return nullptr;
}

const std::vector<TqStanza*>& TqStanzaSet::of(int type) const {
    auto it = byType_.find(type);
    return it == byType_.end() ? empty_list() : it->second;
}

int TqStanzaSet::size() const {
    int n = 0;
    for (const auto& t : byType_) n += static_cast<int>(t.second.size());
    return n;
}

void TqStanzaSet::clear() {
    for (auto& t : byType_)
        for (TqStanza* s : t.second) s->rel_ref(kTag);
    byType_.clear();
}

void tq_build_stanza_set(const ConfigFileSet& files, TqStanzaSet* set) {
    tq_register_config_records();
    set->clear();
    static const char* tag = "TqStanza* tq_new_stanza(int)";
    for (StanzaKind k : {StanzaKind::Class, StanzaKind::User, StanzaKind::Group, StanzaKind::Cluster,
                         StanzaKind::MCluster, StanzaKind::MachineGroup}) {
        for (TqStanza* s : tq_stanzas_from_files(files, k)) {
            set->add(s);
            // add has taken the set's own reference by now, so the one from the record's creation
            // can be given up.
            s->rel_ref(tag);
        }
    }
    // A record the files did not define but a member needs: made empty.
    auto find_or_make = [&](int type, const std::string& name) {
        TqStanza* r = set->find(type, name);
        if (!r) {
            r = tq_new_stanza(type);
            r->setName(name);
            set->add(r);
            r->rel_ref(tag);
        }
        return r;
    };
    // Machines do not enter the set themselves; each becomes a member of its group, and one
    // without MACHINE_GROUP, or with an empty one, goes to "default".
    for (TqStanza* m : tq_stanzas_from_files(files, StanzaKind::Machine)) {
        std::string group;
        if (!m->get("MACHINE_GROUP", &group) || group.empty()) group = "default";
        find_or_make(TQ_STANZA_MACHINE_GROUP, group)->addMember(m);
        m->rel_ref(tag);
    }
    // Regions belong to the local cluster.
    std::vector<TqStanza*> regions = tq_stanzas_from_files(files, StanzaKind::Region);
    // The local cluster is made only when there are regions to attach; if the files define
    // neither, the linking below finds no cluster and returns.
    if (!regions.empty()) {
        TqStanza* local = find_or_make(TQ_STANZA_CLUSTER, TQ_LOCAL_CLUSTER_STANZA);
        for (TqStanza* r : regions) {
            local->addMember(r);
            r->rel_ref(tag);
        }
    }
    tq_link_cluster_records(*set);
}

void tq_link_cluster_records(const TqStanzaSet& set) {
    auto* local = dynamic_cast<TqCluster*>(set.find(TQ_STANZA_CLUSTER, TQ_LOCAL_CLUSTER_STANZA));
    if (!local) return;
    TqMCluster* mine = nullptr;
    for (TqStanza* s : set.of(TQ_STANZA_MCLUSTER)) {
        auto* c = dynamic_cast<TqMCluster*>(s);
        if (c && c->isLocal()) {
            mine = c;
            break;
        }
    }
    // The first local multi-cluster record in name order is used. Null is passed on when there is
    // none, so a link from an earlier call does not stay.
    local->setMCluster(mine);
    local->setMultiCluster(mine ? 1 : 0);
}

TqShmConfigStats tq_current_source_stats(const MasterConfigData& master, int64_t dbTime) {
    TqShmConfigStats st;
    st.sourceFlags = master.sourceFlags;
    st.masterFile = master.path;
    st.masterFileTime = tq_file_mtime_ns(master.path);
    st.configFilesStamp = tq_files_stamp(master.configFileList());
    st.dbTime = dbTime;
    st.writeTime = static_cast<int64_t>(time(nullptr));
    st.writerPid = static_cast<int>(getpid());
    return st;
}

bool tq_write_config_segment(TqShmConfig& seg, const TqShmConfigStats& stats, const TqStanzaSet& set,
                             std::string* error) {
    tq_register_config_records();
    std::vector<datum> buffers;
    auto free_all = [&buffers]() {
        for (datum& d : buffers) free(d.dptr);
        buffers.clear();
    };
    // All types are encoded before the segment is touched, so an encoding error leaves it as it
    // was.
    for (int type : TQ_SEGMENT_BUFFER_TYPES) {
        std::vector<std::pair<std::string, Context*>> pairs;
        for (TqStanza* s : set.of(type)) pairs.emplace_back(s->name(), s);
        datum d{nullptr, 0};
        if (!tq_encode_stanza_buffer(pairs, TQ_ROUTE_STANZA_SHM, &d, error)) {
            free_all();
            return false;
        }
        buffers.push_back(d);
    }
    SimpleVector<datum> raw(TQ_SHM_ENTRIES, 5);
    for (const datum& d : buffers) raw.insert(d);
    if (seg.updateConfigSourceData(stats, raw) != 0) {
        *error = "cannot prepare the configuration segment: " + seg.error();
        free_all();
        return false;
    }
    for (size_t i = 0; i < buffers.size(); ++i) {
        // buffers was filled in the order of TQ_SEGMENT_BUFFER_TYPES, so index i gives the type of
        // buffer i.
        if (seg.writeBuffer(buffers[i], TQ_SEGMENT_BUFFER_TYPES[i]) != 0) {
            *error =
                std::string("cannot write the ") + record_name(TQ_SEGMENT_BUFFER_TYPES[i]) + " buffer: " + seg.error();
            free_all();
            return false;
        }
    }
    free_all();
    // This comes last because tq_read_config_segment refuses a segment that is not complete; a
    // failed write returns before this step.
    if (seg.setShmMode(TQ_SHM_MODE_COMPLETE) != 0) {
        *error = "cannot mark the configuration segment complete: " + seg.error();
        return false;
    }
    return true;
}

bool tq_read_config_segment(TqShmConfig& seg, TqStanzaSet* set, std::string* error) {
    tq_register_config_records();
    set->clear();
    if (!seg.attached() && seg.attachShm() != 0) {
        *error = "cannot attach the configuration segment: " + seg.error();
        return false;
    }
    if (!seg.verifyShm()) {
        *error = "not a configuration segment";
        return false;
    }
    if (!seg.isComplete()) {
        *error = "the configuration segment is incomplete";
        return false;
    }
    for (int type : TQ_SEGMENT_BUFFER_TYPES) {
        std::vector<char> raw;
        if (!seg.readBuffer(type, &raw)) {
            *error = std::string("the segment holds no ") + record_name(type) + " buffer";
            set->clear();
            return false;
        }
        // d points into raw, which therefore has to outlive the decoding.
        datum d{raw.empty() ? nullptr : raw.data(), static_cast<int>(raw.size())};
        bool wrongKind = false;
        bool ok = tq_decode_stanza_buffer(
            d, tq_stanza_decode_route(type), record_name(type), nullptr,
            [&](const std::string& name, Context* rec) {
                auto* s = dynamic_cast<TqStanza*>(rec);
                // The callback returns nothing, so a wrong record is noted in a flag and reported
                // once decoding has ended.
                if (!s || s->sub_type() != type) {
                    wrongKind = true;
                    return;
                }
                // The name must be set before add, which sorts and replaces by name.
                if (s->name().empty()) s->setName(name);
                set->add(s);
            },
            error);
        if (!ok || wrongKind) {
            if (ok) *error = std::string("the ") + record_name(type) + " buffer holds other records";
            set->clear();
            return false;
        }
    }
    tq_link_cluster_records(*set);
    return true;
}

unsigned tq_stanza_decode_route(int type) {
    return type == TQ_STANZA_MCLUSTER || type == TQ_STANZA_MACHINE_GROUP ? TQ_ROUTE_STANZA_SHM : TQ_ROUTE_STANZA_RAW;
}
