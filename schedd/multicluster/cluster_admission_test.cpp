// The admission of jobs from other clusters by the include and exclude
// lists of the local multi-cluster stanza: classes of every step, the job's
// group, the user the job runs as.
#include <gtest/gtest.h>

#include "config/ConfigStanzas.h"
#include "schedd/model/schedd_test_util.h"
#include "schedd/multicluster/ClusterAdmission.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/StepParts.h"

namespace {
class ClusterAdmission : public ScheddModelTest {};
} // namespace

TEST_F(ClusterAdmission, IncludeAndExcludeLists) {
    struct Case {
        const char* what;
        const char* key; // empty: no list
        const char* value;
        int classRc, groupRc, userRc;
        const char* reason; // part of the refusal, or ""
    } cases[] = {
        {"no lists", "", "", 0, 0, 0, ""},
        {"a class excluded (the second step's)", "exclude_classes", "other,large", 1, 0, 0,
         "its class large is excluded"},
        {"classes included", "include_classes", "small large", 0, 0, 0, ""},
        {"a class not included", "include_classes", "small", 1, 0, 0,
         "its class large is not among the included classes"},
        {"the group excluded", "exclude_groups", "research", 0, 1, 0, "its group research is excluded"},
        {"the group not included", "include_groups", "ops", 0, 1, 0, "not among the included groups"},
        {"the user excluded", "exclude_users", "dave", 0, 0, 1, "its user dave is excluded"},
        {"the user included", "include_users", "carol dave", 0, 0, 0, ""},
        {"names are exact", "exclude_users", "Dave dav", 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        TqMCluster mc;
        mc.setName("beta");
        if (*c.key) mc.set(c.key, c.value);
        const ClusterAdmissionLists l = clusterAdmissionLists(&mc);
        ZmJob* j = makeJob("a1", 7, {0, 1});
        stepOf(j, 0)->stepVars().className = "small";
        stepOf(j, 1)->stepVars().className = "large";
        j->group = "research";
        j->owner = "carol";
        // The user the job runs as (the mapped one), not its owner.
        auto* cred = new Credential;
        cred->userName = "dave";
        j->credential(*cred);
        std::string m1, m2, m3;
        EXPECT_EQ(checkClusterClassExcludeInclude(l, *j, "tqsubmit", "beta", m1), c.classRc) << c.what;
        EXPECT_EQ(checkClusterGroupExcludeInclude(l, *j, "tqsubmit", "beta", m2), c.groupRc) << c.what;
        EXPECT_EQ(checkClusterUserExcludeInclude(l, *j, "tqsubmit", "beta", m3), c.userRc) << c.what;
        const std::string all = m1 + m2 + m3;
        if (*c.reason) {
            EXPECT_NE(all.find(c.reason), std::string::npos) << c.what << ": " << all;
            EXPECT_EQ(all.rfind("tqsubmit: Job a1.7 is not admitted to cluster beta: ", 0), 0u) << all;
        } else {
            EXPECT_EQ(all, "") << c.what;
        }
        j->rel_ref("test");
    }
    // Without the local stanza nothing is refused.
    const ClusterAdmissionLists none = clusterAdmissionLists(nullptr);
    ZmJob* j = makeJob("a1", 8);
    std::string m;
    EXPECT_EQ(checkClusterClassExcludeInclude(none, *j, "tqsubmit", "beta", m), 0);
    j->rel_ref("test");
}
