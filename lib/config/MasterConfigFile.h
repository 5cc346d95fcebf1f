// The master configuration file ("/etc/Talvo.cfg"): where the cluster
// configuration lives and which segment key it uses.
//
//   TalvoDB            = <database name>          source 1
//   TalvoConfig        = <configuration file(s)>  source 2
//   TalvoConfigServer  = <host> [<host> ...]       source 4 (blanks or commas)
//   TalvoConfigShmKey  = <key, decimal or 0x hex>  source 8 when not 0
//   TalvoUserid        = <user that owns the files>
//   TalvoGroupid       = <its group>
// Keys are matched without regard to case; '#' starts a comment line; an
// unknown key is kept in the file and ignored.  When a key is given twice
// the last line wins.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

enum : int {
    TQ_SOURCE_DATABASE = 1,
    TQ_SOURCE_FILES = 2,
    TQ_SOURCE_SERVER = 4,
    TQ_SOURCE_FIXED_KEY = 8,
};

struct MasterConfigData {
    std::string path; // the file that was read
    int sourceFlags = 0;
    std::string database;             // TalvoDB
    std::string configFiles;          // TalvoConfig as written
    std::vector<std::string> servers; // TalvoConfigServer
    key_t shmKey = 0;                 // TalvoConfigShmKey
    std::string userid;               // TalvoUserid
    std::string groupid;              // TalvoGroupid

    // TalvoConfig split at blanks and commas.
    std::vector<std::string> configFileList() const;
    // The user id of TalvoUserid (a name or a number); false when it is not
    // set or names no user.
    bool talvoUid(uid_t* uid) const;
};

// The master file's location: "/etc/Talvo.cfg" below the path prefix.
std::string tq_master_config_path();

// Reads and parses the file.  It is read only when it is a regular file,
// reached without a symbolic link as its last component, not writable by
// group or others, owned by root, the effective user or the user its own
// TalvoUserid names, and held by a directory of such an owner that group and
// others may not write (unless it is sticky).  false with *error set when it
// cannot be read, fails a check ("path: why") or a line is malformed
// ("path:line: ..."); *out is then untouched.
bool read_master_config(const std::string& path, MasterConfigData* out, std::string* error);

// The record of tq_master_config_path(), read once and kept; null when
// the file cannot be read (the reason is logged).  reload_master_config()
// drops the kept record so that the next call reads the file again; holders
// of the old record keep it alive.
std::shared_ptr<const MasterConfigData> masterConfig();
void reload_master_config();

// Rewrites the file so that it holds exactly one `key` line, "key = value",
// as its last line; the old `key` lines are taken out.  A line matches only when its first token, up to blanks or '=', equals the
// key (case ignored); every other line is kept byte for byte.  The new text
// goes to a temporary file in the same directory, with the owner and mode
// of the old file, is synced and then renamed over it.  Nothing is written
// when the old file cannot be read or fails the checks of
// read_master_config.  false with *error set on failure.
bool tq_rewrite_config_key(const std::string& path, const std::string& key, const std::string& value,
                           std::string* error);

// Reads the whole file with the checks of read_master_config (whose file it
// is, links, the directory) but without parsing it; false with *error.
bool tq_read_trusted_master_text(const std::string& path, std::string* text, struct stat* st, std::string* error);

// Replaces the file's text safely: a temporary file in the same directory
// with the given owner and mode, written, synced and renamed over `path`
// (the directory is synced too), so that a reader sees the old or the new
// text, never a part.  false with *error; the old file is then unchanged.
bool tq_replace_master_text(const std::string& path, const std::string& text, uid_t uid, gid_t gid, mode_t mode,
                            std::string* error);

// The segment key line: "TalvoConfigShmKey = <key>" in decimal.
bool tq_save_shm_key(key_t key, const std::string& path, std::string* error);
