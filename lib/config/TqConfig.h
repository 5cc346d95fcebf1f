// The configuration object: how a program comes by its configuration.
//
// Every program holds one TqConfig (or a subclass).  Its read() makes sure a
// current configuration segment exists, starting Talvo_configurator when it
// does not, and then decodes the segment's stanza buffers into the object's
// stanza set.  The local cluster's settings, the stanza named "tq_cluster",
// are kept in TqConfig::this_cluster for every part of the program.
//
//   TqConfig cfg;
//   cfg.read();                       // throws TqError* on failure
//   TqCluster* c = TqConfig::thisCluster();   // with a reference
//   ...  c->rel_ref("...");
//
// TqConfigMaster, the master daemon's object, also keeps the eight raw
// configuration buffers that it serves to configurators of other machines;
// it always runs the configurator with "-r" to get them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/ConfigSegment.h"
#include "config/ConfigStanzas.h"
#include "config/MasterConfigFile.h"
#include "config/TqShmConfig.h"
#include "tqrapi/stream/TqDatum.h"

class TqError;

// The raw buffers of the configuration exchange, by index.
inline constexpr int TQ_RAW_BUFFER_COUNT = 8;
inline constexpr int TQ_RAW_CLASS = 0;
inline constexpr int TQ_RAW_USER = 1;
inline constexpr int TQ_RAW_GROUP = 2;
inline constexpr int TQ_RAW_MCLUSTER = 3;
inline constexpr int TQ_RAW_MACHINE_GROUP = 4;
inline constexpr int TQ_RAW_CLUSTER = 5;
inline constexpr int TQ_RAW_NON_EXPANDABLE = 6;
inline constexpr int TQ_RAW_EXPANDABLE = 7;

// The segment buffer type of raw buffers 0 to 5.
inline constexpr int TQ_RAW_BUFFER_TYPES[6] = {2, 9, 5, 117, 176, 3};

// A reader of the configuration files that the record names: besides root
// and the effective user, the files of the record's TalvoUserid are trusted.
ConfigFileReader tq_config_file_reader(const MasterConfigData& master);

// Frees every buffer of the vector and empties each datum (the vector keeps
// its size).
void tq_free_raw_buffers(std::vector<datum>& buffers);

class TqConfig {
public:
    TqConfig();
    virtual ~TqConfig();
    TqConfig(const TqConfig&) = delete;
    TqConfig& operator=(const TqConfig&) = delete;

    // ---- the local cluster ---------------------------------------------------
    // The "tq_cluster" stanza of the configuration read last (null before the
    // first read, or when the configuration has none).  The static holds one
    // reference; a reread swaps it, never changing the old record.
    static TqCluster* this_cluster;
    // this_cluster with a reference for the caller (null when none).
    static TqCluster* thisCluster();
    // Makes `c` the local cluster (taking a reference; null clears it).
    static void setThisCluster(TqCluster* c);
    // A key of the local cluster's stanza (the global keywords of the
    // configuration files included); `fallback` when it has none.
    static std::string clusterValue(const std::string& key, const std::string& fallback = "");

    // ---- configuration counts ------------------------------------------------
    // One more at every successful readFromShm of any configuration object.
    static int global_config_count;
    static std::shared_mutex config_count_lock;
    // True when this object holds the configuration read last.
    bool isCurrent() const;
    void set_config_count(int count);
    int config_count() const;

    // ---- master configuration record ----------------------------------------
    // The record of "/etc/Talvo.cfg", read once and kept; null when the file
    // cannot be read.
    std::shared_ptr<const MasterConfigData> masterConfig();
    // Replaces the kept record (null drops it, so the next call reads again).
    void setMasterConfig(std::shared_ptr<const MasterConfigData> record);
    bool hasMasterConfig() const { return master_ != nullptr; }

    // ---- tables ----------------------------------------------------------------
    // Empties the stanza set and the two configuration string containers.
    virtual void initialize();
    TqStanzaSet& stanzas() { return stanzas_; }
    // A machine of the configuration's machine groups (its machine stanza),
    // with a reference for the caller; null when none names it.
    TqMachine* findConfiguredMachine(const std::string& name);
    const TqStanzaSet& stanzas() const { return stanzas_; }
    ConfigStringContainer globalNonExpandableConfigStrings;
    ConfigStringContainer globalExpandableConfigStrings;

    // ---- the segment ------------------------------------------------------------
    // The key the configuration segment lives under: the master record's fixed
    // key (bit 8), else the generated key of counter 1.
    key_t shmKey();
    // The configuration segment, attached, verified and complete; null when
    // there is none (the reason is logged under `mask`).  Release it with
    // releaseShm.
    TqShmConfig* getShm(uint64_t mask);
    void releaseShm(TqShmConfig* seg);
    // Decodes the segment's stanzas into this object; 1 on success, 0 on
    // failure (the object then keeps what it had).  On success the count of
    // the object becomes the new global count and this_cluster is set.
    int readFromShm(TqShmConfig* seg);
    // True when the segment holds the configuration of the sources as they
    // are now.
    bool isUpToDate(TqShmConfig& seg);
    // The sources (master file, configuration files) as they are now.
    TqShmConfigStats currentSourceStats();
    static key_t generateShmKey(int counter);

    // ---- loading -------------------------------------------------------------------
    // Reads the configuration files that the master record names into the
    // stanza set and the string containers.  The global keywords of the files
    // are also given to the "tq_cluster" stanza (made when the files have
    // none) wherever the stanza does not set them itself.  Throws TqError*.
    void getRawConfigFromFiles();
    // The same from the configuration database that the master record's
    // TalvoDB names (TqConfigDB.cpp).  Throws TqError*.
    void getRawConfigFromDB();

    // The process's pool of connections to the configuration database
    // `dsn`: `initial` opened now, up to `maximum` later.  false (the reason
    // logged) when no connection can be opened.
    static bool initDBConnectionPool(const std::string& dsn, int initial, int maximum);
    static void terminateDBConnectionPool();
    // Makes a loaded configuration the object's tables (what both loads end
    // with).
    void takeConfigSet(const ConfigFileSet& set);
    // Encodes the stanza set into the raw buffers 0 to 5 (route code 115 for
    // the segment, 79 for the exchange) and, with `withStrings`, the string
    // containers into 6 and 7.  *out is resized to 8 and owns the buffers.
    // Throws TqError*; buffers made before the failure stay in *out.
    void prepareRawBuffers(std::vector<datum>* out, int code, bool withStrings);
    // Decodes eight raw buffers into this object (tables emptied first);
    // this_cluster becomes the "tq_cluster" stanza (null when there is none).
    // false with *error at the first buffer that cannot be decoded.
    bool readRawBuffers(const std::vector<datum>& buffers, std::string* error);

    // ---- virtual operations ----------------------------------------------------
    // Makes sure the segment is current and reads it; 0, or throws TqError*.
    virtual int read();
    // read(), with a failure logged for `program` instead of thrown: 0, or
    // -1 when no configuration could be read.
    int readLogged(const char* program);
    // Logs every typed keyword of the local cluster's values that does not
    // suit the keyword table ("<program>: KEY: why; it is not used."): values
    // that reached the segment without the load's check.  Answers how many.
    static int reportBadKeywords(const char* program);
    // The local cluster's typed keywords that do not suit the keyword table:
    // "file:line: KEY: why" where the raw texts tell the line (a load from a
    // configuration server), else "KEY: why".
    std::vector<std::string> badKeywords() const;
    // Removes the machine's configuration segments except the one of `spare`;
    // the counters may be null.  0.
    virtual int deleteShm(key_t spare, int* sems, int* shms);
    virtual int updateShm();
    // Rereads the configuration (a SIGHUP): read() again.  0, or throws.
    virtual int refresh();
    virtual int reInit();
    // Runs the configurator (fork and exec, no shell) and waits for it; with
    // the "-r" records when configuratorArgs() asks for them.  0 on exit 0,
    // otherwise throws TqError*.  A null or empty path takes
    // configuratorPath().
    virtual int runConfigurator(const char* path);

    // The configurator's path: TQ_CONFIGURATOR_PATH unless changed (tests).
    static void setConfiguratorPath(const std::string& path);
    static std::string configuratorPath();
    // How long a configurator run may take before it is killed (ms).
    static void setConfiguratorTimeout(int ms);
    static int configuratorTimeout();

protected:
    // The configurator's run and the read of the segment it wrote (the last
    // step of read()); throws a TqError when the segment cannot be read.
    int readAfterConfigurator();
    // The arguments after the program name.
    virtual std::vector<std::string> configuratorArgs() { return {}; }
    // Reads the "-r" records from the configurator's output; 0 or throws.
    virtual void takeRawRecords(int fd);

    std::shared_ptr<const MasterConfigData> master_;
    TqStanzaSet stanzas_;
    int configCount_ = 0;
};

// The master daemon's configuration object.
class TqConfigMaster : public TqConfig {
public:
    TqConfigMaster();
    ~TqConfigMaster() override;

    // Always runs the configurator with "-r", then reads the segment.
    int read() override;
    // The eight raw buffers of the last run (owned).
    const std::vector<datum>& rawBuffers() const { return raw_; }

protected:
    std::vector<std::string> configuratorArgs() override { return {"-r"}; }
    void takeRawRecords(int fd) override;

private:
    std::vector<datum> raw_;
};

// Reads the two "-r" records (the count, then the counted buffers) from a
// stream descriptor into *out (freed and replaced).  false with *error on a
// short, malformed or over-long transfer; *out is then empty.
bool tq_read_raw_records(int fd, int timeoutSeconds, std::vector<datum>* out, std::string* error);
// Writes them; false on a write failure.
bool tq_write_raw_records(int fd, const std::vector<datum>& buffers, std::string* error);
