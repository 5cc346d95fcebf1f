// Stanza records and the stanza buffers that carry them.
//
// A stanza record holds the stanza's name and its "KEY = value" table as
// read from the configuration files (values expanded).  The typed settings
// of each kind are read from that table by the kind's own accessors.
//
// A stanza buffer is an XDR byte buffer of pairs: a string element with the
// stanza's name, then the stanza routed as an element (its sub-type first);
// the integer element -1 ends the list.  A reader stops at the first element
// that is not a string element.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigFileReader.h"
#include "config/ConfigStringContainer.h"
#include "tqrapi/record/Context.h"
#include "tqrapi/stream/TqDatum.h"

// Field identifiers of a stanza's items.
enum : int {
  TQS_StanzaName = 160001,
  TQS_StanzaKeys = 160002,
  TQS_StanzaValues = 160003,
};

// Stanza record types (also the types of the segment's buffers).
inline constexpr int TQ_STANZA_CLASS = 2;
inline constexpr int TQ_STANZA_CLUSTER = 3;
inline constexpr int TQ_STANZA_GROUP = 5;
inline constexpr int TQ_STANZA_USER = 9;

// Route words of the stanza buffers: the configurator (13) to a receiver
// of stanza buffers (10), code 115 for the segment, 79 for the raw exchange.
inline constexpr unsigned TQ_ROUTE_STANZA_SHM = 0xDA000073u;
inline constexpr unsigned TQ_ROUTE_STANZA_RAW = 0xDA00004Fu;

class TqStanza : public Context {
 public:
  explicit TqStanza(int stanzaType) : stanzaType_(stanzaType) {}

  int sub_type() const override { return stanzaType_; }
  // The class's name also through the record interface ("TqClass", ...).
  const char* type_name() override { return static_cast<const TqStanza*>(this)->type_name(); }
  const char* type_name() const override { return "TqStanza"; }
  int encode(TqStream& s) override;
  Element* fetch(TQ_Specification id) override;
  int insert(TQ_Specification id, Element* e) override;
  int verify_content() override { return keys_.size() == values_.size() ? 1 : 0; }

  const std::string& name() const { return name_; }
  void setName(const std::string& n) { name_ = n; }
  // Takes the name and the expanded table of a stanza read from the files.
  void setFrom(const ConfigStanza& s);
  // The value of a key (case ignored); false when the stanza has none.
  bool get(const std::string& key, std::string* value) const;
  void set(const std::string& key, const std::string& value);
  int count() const { return static_cast<int>(keys_.size()); }
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  int stanzaType_;
  std::string name_;
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
};

class TqClass : public TqStanza {
 public:
  TqClass() : TqStanza(TQ_STANZA_CLASS) {}
  const char* type_name() const override { return "TqClass"; }
};

class TqUser : public TqStanza {
 public:
  TqUser() : TqStanza(TQ_STANZA_USER) {}
  const char* type_name() const override { return "TqUser"; }
};

class TqGroup : public TqStanza {
 public:
  TqGroup() : TqStanza(TQ_STANZA_GROUP) {}
  const char* type_name() const override { return "TqGroup"; }
};

class TqCluster : public TqStanza {
 public:
  TqCluster() : TqStanza(TQ_STANZA_CLUSTER) {}
  const char* type_name() const override { return "TqCluster"; }
};

// Registers the allocators of the stanza records and of the configuration
// string container with the record factory; safe to call more than once.
void tq_register_config_records();

// A new stanza record of the type (2, 3, 5, 9), null for another type.  The
// caller holds one reference.
TqStanza* tq_new_stanza(int type);

// The stanzas of one kind as records, each with one reference for the
// caller: the one named "default" first, then the others in file order.
std::vector<TqStanza*> tq_stanzas_from_files(const ConfigFileSet& set, StanzaKind kind);

// Encodes (name, record) pairs and the end element into *out, a malloc'd
// buffer the caller frees.  false when routing fails (*error names the
// stanza); *out is then left empty.
bool tq_encode_stanza_buffer(const std::vector<std::pair<std::string, Context*>>& pairs,
                             unsigned routeWord, datum* out, std::string* error);

// Decodes a stanza buffer.  For each name, `target` answers the record to
// decode into (which it keeps), or null to have the reader build one from
// the registered allocator and hand it to `adopt`.  false on the first
// failure, with *error saying what could not be read ("Cannot route %s
// name", "Cannot route %s stanza %s" with `typeName`).
using StanzaTarget = std::function<Context*(const std::string& name)>;
using StanzaAdopt = std::function<void(const std::string& name, Context* record)>;
bool tq_decode_stanza_buffer(const datum& in, unsigned routeWord, const char* typeName,
                             const StanzaTarget& target, const StanzaAdopt& adopt,
                             std::string* error);

// A configuration string container as one routed element, no name, no end
// marker.
bool tq_encode_config_strings(ConfigStringContainer& c, unsigned routeWord, datum* out);
bool tq_decode_config_strings(const datum& in, unsigned routeWord, ConfigStringContainer* c);
