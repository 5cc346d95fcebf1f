// A configuration's stanzas as records, and their way into and out of the
// configuration segment.
//
// Writer (the configurator), holding the segment's lock:
//   TqStanzaSet set;  tq_build_stanza_set(files, &set);
//   tq_write_config_segment(seg, tq_current_source_stats(master), set, &err);
// Reader (every program):
//   TqShmConfig seg(key, 0, 0, 0);  seg.attachShm();
//   tq_read_config_segment(seg, &set, &err);
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/ConfigFileReader.h"
#include "config/ConfigStanzas.h"
#include "config/MasterConfigFile.h"
#include "config/TqShmConfig.h"

// Buffer types of the segment, in the order they are written.
inline constexpr int TQ_SEGMENT_BUFFER_TYPES[TQ_SHM_ENTRIES] = {2, 9, 5, 117, 176, 3};

// The name of the local cluster's stanza.
inline constexpr const char* TQ_LOCAL_CLUSTER_STANZA = "tq_cluster";

// Stanza records by type (2 class, 3 cluster, 5 group, 9 user, 117
// multi-cluster, 176 machine group).  The set
// holds one reference on each record.  Within a type the stanza named
// "default" comes first, the others follow in name order.
class TqStanzaSet {
public:
    TqStanzaSet() = default;
    ~TqStanzaSet();
    TqStanzaSet(const TqStanzaSet&) = delete;
    TqStanzaSet& operator=(const TqStanzaSet&) = delete;

    // Adds the record (taking a reference), replacing one of the same name.
    void add(TqStanza* stanza);
    TqStanza* find(int type, const std::string& name) const;
    const std::vector<TqStanza*>& of(int type) const;
    int size() const;
    void clear();

private:
    std::map<int, std::vector<TqStanza*>> byType_;
};

// Builds the records of the stanzas of the files into *set (which is
// emptied first): class, user, group, cluster, multi-cluster and machine
// group records; every machine becomes a member of its machine group, every
// region a member of the local cluster's stanza (made when the files have
// none).  The records are then linked (tq_link_cluster_records).
void tq_build_stanza_set(const ConfigFileSet& files, TqStanzaSet* set);

// Gives the local cluster its multi-cluster record: the mcluster stanza with
// LOCAL = true, which sets the multi-cluster setting to 1 (0 without one).
void tq_link_cluster_records(const TqStanzaSet& set);

// The route word a stanza buffer of the type is decoded with.
unsigned tq_stanza_decode_route(int type);

// The sources as they are now: the master file and the configuration files
// it names; dbTime is the database's own change time (0 without one).
TqShmConfigStats tq_current_source_stats(const MasterConfigData& master, int64_t dbTime = 0);

// Writes statistics and the six buffers into the segment and marks it
// complete (0744).  The caller holds the segment's lock.
// false with *error on failure; the segment then stays incomplete (0700).
bool tq_write_config_segment(TqShmConfig& seg, const TqShmConfigStats& stats, const TqStanzaSet& set,
                             std::string* error);

// Reads the stanzas of a complete, verified segment into *set (emptied
// first).  false with *error when the segment is incomplete, not a
// configuration segment, or a buffer cannot be decoded; *set is then empty.
bool tq_read_config_segment(TqShmConfig& seg, TqStanzaSet* set, std::string* error);
