// The job owner's credential record (type 18): the identity the job's steps
// run as and what they ask of the machines that run them.  It travels with
// the job to the starters of its steps (SendCredentials) and holds no secret:
// the user's exported credentials stay in the schedd's spool.
#pragma once

#include <sys/types.h>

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

    string userName;
    int uid = -1;
    int gid = -1;
    string groupName;
    int flags = 0;
};
