// The job owner's credential record (type 18): the identity the job's steps
// run as and what they ask of the machines that run them.  It travels with
// the job to the starters of its steps (SendCredentials) and holds no secret:
// the user's exported credentials stay in the schedd's spool.
#pragma once

#include <sys/types.h>

#include <vector>

#include "tqrapi/job/JobFields.h"
#include "tqrapi/text/tqstring.h"

class Credential : public TqTableRecord<Credential, TQ_TYPE_CREDENTIAL> {
public:
    // The steps need a credential proxy process started by the schedd.
    static constexpr int FLAG_PROXY = 0x1000;

    static Credential* createNew() { return new Credential; }
    // The credential of a user of this machine from the local user and
    // group data (the primary group's name empty when it has none); null
    // when there is no such user.  New, with no reference taken.
    static Credential* ofLocalUser(uid_t uid);
    static Credential* ofLocalUser(const char* name);
    static std::span<const TqField<Credential>> fieldTable();
    const char* type_name() const override { return "Credential"; }
    using Context::type_name;

    bool wantsProxy() const { return (flags & FLAG_PROXY) != 0; }

    // ---- taking on the user (the user proxy's first stage, as root) --------
    // Each answers 0, or a code that errorMsg explains.  The user is the one
    // of this machine named by userName: the ids that came with the record
    // are never used.  Nothing changes the process's ids before setGroups.
    // Resolves the user: refuses a missing name, an unknown user and root.
    int setUserEuid();
    // Looks up the user's groups and home directory.
    int setCredentials();
    // Sets the supplementary groups (root only).
    int setGroups();
    // Takes on the user's group and user ids (real, effective and saved)
    // and checks that root cannot be taken back.  `flags` is kept for the
    // callers' form; every id is always changed.
    int setProcessCredentials(int flags);
    // The text of a code of the setters, for `program`.
    void errorMsg(int code, const char* program, string& text) const;
    // What the user should be told about the credential (empty: nothing).
    void mailMsg(const char* program, string& text) const;
    // New tokens for a step's start under the cluster's token setting:
    // answers 0 when taken; -1 when the setting names no mechanism this
    // build has (none is built in), which the caller logs.
    int getNewToks(const string& setting, const string& stepId);

    // The user as resolved by setUserEuid (-1 before).
    int localUid() const { return localUid_; }
    int localGid() const { return localGid_; }
    const string& homeDirectory() const { return home_; }

    string userName;
    int uid = -1;
    int gid = -1;
    string groupName;
    int flags = 0;

private:
    int localUid_ = -1;
    int localGid_ = -1;
    string home_;
    string shell_;
    std::vector<gid_t> groups_;
    int errno_ = 0;
};
