/*
 * Turns the name lists of a stanza into vectors and tests a job's step classes, group and user
 * against them. clusterAdmissionLists builds the lists; the check functions only read them and do
 * not depend on one another, so they can be called in whatever order suits the caller. Each check
 * picks what to test, refusal turns one name and its pair of lists into a reason, and answer turns
 * that reason into the return code and message. An empty reason means admitted throughout.
 */
#include "schedd/multicluster/ClusterAdmission.h"

#include <algorithm>

#include "config/ConfigStanzas.h"
#include "schedd/model/ZmJobModel.h"
#include "tqrapi/job/Credential.h"
#include "tqrapi/job/Job.h"
#include "tqrapi/job/StepParts.h"

namespace {

// The blank added to the value ends the last name, so nothing is left over after the loop: "a, b"
// gives a at the comma, nothing at the blank after it, and b at the added blank. A null stanza or
// a missing key gives an empty list.
std::vector<std::string> namesOf(const TqStanza* s, const char* key) {
    std::vector<std::string> out;
    std::string v;
    if (!s || !s->get(key, &v)) return out;
    std::string cur;
    for (char c : v + " ") {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

bool holds(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The refusal of `name` by the pair of lists, or "" when admitted.
std::string refusal(const std::vector<std::string>& exclude, const std::vector<std::string>& include, const char* what,
                    const char* whats, const std::string& name) {
    // The exclude list is asked first, so a name on both lists is refused.
    if (holds(exclude, name)) return "its " + std::string(what) + " " + name + " is excluded";
    // An empty include list sets no limit. A non-empty one also refuses an empty name, since
    // namesOf stores none.
    if (!include.empty() && !holds(include, name))
        return "its " + std::string(what) + " " + name + " is not among the included " + whats;
    return "";
}

int answer(const std::string& why, ZmJob& job, const std::string& command, const std::string& cluster,
           std::string& message) {
    // On admission the caller's message is left as it was.
    if (why.empty()) return 0;
    message = command + ": Job " + job.id().c_str() + " is not admitted to cluster " + cluster + ": " + why + ".\n";
    return 1;
}

} // namespace

ClusterAdmissionLists clusterAdmissionLists(const TqStanza* s) {
    ClusterAdmissionLists l;
    l.excludeClasses = namesOf(s, "exclude_classes");
    l.includeClasses = namesOf(s, "include_classes");
    l.excludeGroups = namesOf(s, "exclude_groups");
    l.includeGroups = namesOf(s, "include_groups");
    l.excludeUsers = namesOf(s, "exclude_users");
    l.includeUsers = namesOf(s, "include_users");
    return l;
}

int checkClusterClassExcludeInclude(const ClusterAdmissionLists& l, ZmJob& job, const std::string& command,
                                    const std::string& cluster, std::string& message) {
    UiList<Step>::cursor_t cur = nullptr;
    // The first refused step decides for the whole job and the later ones are not looked at; a job
    // without steps is admitted.
    for (Step* st = job.getFirstJobStep(cur); st; st = job.getNextJobStep(cur)) {
        const std::string why =
            refusal(l.excludeClasses, l.includeClasses, "class", "classes", st->stepVars().className.c_str());
        if (!why.empty()) return answer(why, job, command, cluster, message);
    }
    return 0;
}

int checkClusterGroupExcludeInclude(const ClusterAdmissionLists& l, ZmJob& job, const std::string& command,
                                    const std::string& cluster, std::string& message) {
    return answer(refusal(l.excludeGroups, l.includeGroups, "group", "groups", job.group.c_str()), job, command,
                  cluster, message);
}

int checkClusterUserExcludeInclude(const ClusterAdmissionLists& l, ZmJob& job, const std::string& command,
                                   const std::string& cluster, std::string& message) {
    // The cast gives null both for a missing credential and for one of another type; the job's
    // owner is then tested instead.
    auto* c = dynamic_cast<Credential*>(job.credential());
    const std::string user = c ? c->userName.c_str() : job.owner.c_str();
    return answer(refusal(l.excludeUsers, l.includeUsers, "user", "users", user), job, command, cluster, message);
}
