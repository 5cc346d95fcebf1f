/*
 * Builds a credential from the local passwd and group databases, looked up by uid or by name; both
 * lookups end in fromPasswd.
 */
#include "tqrapi/job/Credential.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace {

Credential* fromPasswd(const struct passwd& pw) {
    auto* c = new Credential;
    c->userName = pw.pw_name;
    c->uid = static_cast<int>(pw.pw_uid);
    c->gid = static_cast<int>(pw.pw_gid);
    struct group gr, *res = nullptr;
    std::vector<char> buf(16384);
    // A failed or empty group lookup is not an error: groupName stays empty and the credential is
    // still returned.
    if (getgrgid_r(pw.pw_gid, &gr, buf.data(), buf.size(), &res) == 0 && res) c->groupName = res->gr_name;
    return c;
}

} // namespace

Credential* Credential::ofLocalUser(uid_t uid) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    // An unknown uid can return 0 with a null res, so both are tested.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return nullptr;
    return fromPasswd(pw);
}

Credential* Credential::ofLocalUser(const char* name) {
    if (!name || !*name) return nullptr;
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &res) != 0 || !res) return nullptr;
    // pw's strings point into buf, so they must be copied before this function returns.
    return fromPasswd(pw);
}

std::span<const TqField<Credential>> Credential::fieldTable() {
    static const TqField<Credential> t[] = {
        {TQS_CredUserName, RC_ALL, &Credential::userName}, {TQS_CredUid, RC_ALL, &Credential::uid},
        {TQS_CredGid, RC_ALL, &Credential::gid},           {TQS_CredGroupName, RC_ALL, &Credential::groupName},
        {TQS_CredFlags, RC_ALL, &Credential::flags},
    };
    return t;
}
