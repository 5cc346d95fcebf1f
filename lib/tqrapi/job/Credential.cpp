#include "tqrapi/job/Credential.h"

std::span<const TqField<Credential>> Credential::fieldTable() {
  static const TqField<Credential> t[] = {
      {TQS_CredUserName, RC_ALL, &Credential::userName}, {TQS_CredUid, RC_ALL, &Credential::uid},
      {TQS_CredGid, RC_ALL, &Credential::gid},           {TQS_CredGroupName, RC_ALL, &Credential::groupName},
      {TQS_CredFlags, RC_ALL, &Credential::flags},
  };
  return t;
}
