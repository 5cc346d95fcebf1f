/*
 * Adapts strcmpx on job and step identifiers to the -1, 0 or 1 answers of the stores' comparators;
 * a null key is compared as the empty identifier.
 */
#include "resmgr/store/ResMgrStores.h"

#include "tqrapi/text/texthelpers.h"

namespace {

int fold(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

} // namespace

int job_id_compare(void* stored_job, void* key) {
    const Job* j = static_cast<const Job*>(stored_job);
    const string* k = static_cast<const string*>(key);
    return fold(strcmpx(j->id().c_str(), k ? k->c_str() : ""));
}

int step_id_compare(void* stored_step, void* key) {
    const Step* s = static_cast<const Step*>(stored_step);
    const string* k = static_cast<const string*>(key);
    string id = s->id();
    return fold(strcmpx(id.c_str(), k ? k->c_str() : ""));
}
