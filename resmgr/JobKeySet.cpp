/*
 * Gives each schedd name its own block of job keys and keeps the assignments in a spool list file.
 * A name already in memory is answered without touching the file. For an unknown name the file is
 * opened, read, merged with the sets in memory, searched again and, if need be, extended by one
 * set and saved before it is closed. Sets pass between lists by reference, so the merge builds a
 * temporary list that then replaces sets_.
 */
#include "resmgr/JobKeySet.h"

#include <set>
#include <string>

#include "tqrapi/log/dprintf.h"
#include "tqrapi/stream/TqStream.h"

namespace {

// The strings are matched to the fields by position; two swapped entries would still compile but
// log the wrong message.
const SpoolListFile::Texts kKeyTexts = {
    "JobKeySetManager::openFile() LOCK: ",
    "JobKeySetManager::closeFile() LOCK: ",
    "Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n",
    "Loading Job Key Sets.\n",
    "Saving Job Key Sets.\n",
    "JobKeySetManager::doLoadJobKeySets() ERROR routing version\n",
    "JobKeySetManager::doLoadJobKeySets() ERROR routing registrations\n",
    "JobKeySetManager::doSaveJobKeySets() ERROR routing version\n",
    "JobKeySetManager::doSaveJobKeySets() ERROR routing registrations\n",
};

const char* routeFn = "virtual int JobKeySet::routeFastPath(TqStream&)";

// Logs the outcome and passes ok through unchanged, so a caller can test or return it directly;
// spec serves only the log line.
int routed(int ok, const char* field, long spec) {
    if (ok)
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", tq_program_name(), field, spec, routeFn);
    else
        dprintfx(D_ALWAYS | D_ROUTE | D_CATALOG, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 tq_program_name(), field, spec, routeFn);
    return ok;
}

} // namespace

// The order of the two fields is the record's layout in the file, so changing it would make
// existing files unreadable.
int JobKeySet::routeFastPath(TqStream& s) {
    if (!routed(s.route(_name), "_name", 150001L)) return 0;
    return routed(s.route(_job_key_range_start), "_job_key_range_start", 150002L);
}

// The factory entry has to exist before the first load, since reading a set from the file depends
// on it.
JobKeySetManager::JobKeySetManager() : file_("keys", kKeyTexts) {
    file_.directory(spool_.c_str());
    // A list read from the file makes its sets through the record factory.
    context_factory().add_context_allocator(TQ_TYPE_JOB_KEY_SET, []() -> Context* { return JobKeySet::createNew(); });
}

JobKeySetManager::~JobKeySetManager() { destroyJobKeySets(); }

void JobKeySetManager::spoolDirectory(const string& dir) {
    spool_ = dir;
    file_.directory(dir.c_str());
}

// After a 0 the file stays open, so every path that follows must reach closeFile(). When the file
// had to be created, the sets in memory are dropped too.
int JobKeySetManager::openFile() {
    bool created = false;
    if (!file_.open(&created)) return -1;
    if (created) {
        // A new file holds an empty list from the start.
        destroyJobKeySets();
        doSaveJobKeySets(sets_);
    }
    return 0;
}

void JobKeySetManager::closeFile() { file_.close(); }

void JobKeySetManager::doLoadJobKeySets(ContextList<JobKeySet>& into) { file_.load(into); }

void JobKeySetManager::doSaveJobKeySets(ContextList<JobKeySet>& list) { file_.save(list); }

int JobKeySetManager::loadJobKeySets() {
    if (openFile() != 0) {
        dprintfx(D_ALWAYS, "loadJobKeySets() ERROR - Stream is not available.\n");
        return -1;
    }
    JobKeySetList read;
    doLoadJobKeySets(read);
    replaceJobKeySets(read);
    printJobKeySets(sets_);
    closeFile();
    return 0;
}

void JobKeySetManager::printJobKeySets(ContextList<JobKeySet>& list) {
    typename UiList<JobKeySet>::cursor_t cur = nullptr;
    while (JobKeySet* k = list.list.next(cur))
        dprintfx(D_DAEMON, "JobKeySet <name=\"%s\", job_key_range_start=0x%x>\n", k->_name.c_str(),
                 static_cast<unsigned>(k->_job_key_range_start));
}

void JobKeySetManager::addJobKeySet(JobKeySet* set) { sets_.insert_last(set); }

void JobKeySetManager::destroyJobKeySets() { sets_.clearList(); }

// Takes the first set each time with a fresh cursor, because removing an element would leave a
// running cursor on a set that is gone; appending keeps the order. `from` must not be sets_
// itself, which is emptied first.
void JobKeySetManager::replaceJobKeySets(ContextList<JobKeySet>& from) {
    destroyJobKeySets();
    while (from.list.count > 0) {
        typename UiList<JobKeySet>::cursor_t cur = nullptr;
        JobKeySet* k = from.list.next(cur);
        // Held across the move: the source list gives its reference up.
        k->get_ref(TQ_FUNC);
        from.delete_elem(k);
        addJobKeySet(k);
        k->rel_ref(TQ_FUNC);
    }
}

int JobKeySetManager::freeStart() {
    std::set<int> taken;
    typename UiList<JobKeySet>::cursor_t cur = nullptr;
    while (JobKeySet* k = sets_.list.next(cur)) taken.insert(k->_job_key_range_start);
    // The counter is wider than int because the step after LAST_START is 0x80000000, which an int
    // cannot hold. With 0x10000 and 0x30000 taken, the answer is 0x20000. 0 is free to mean
    // "none", as no range starts there.
    for (long long c = JobKeySet::FIRST_START; c <= JobKeySet::LAST_START; c += JobKeySet::RANGE)
        if (!taken.count(static_cast<int>(c))) return static_cast<int>(c);
    return 0;
}

namespace {

// Answers the first match and takes no reference, so the set lives only as long as something else
// holds it.
JobKeySet* findSet(ContextList<JobKeySet>& list, const string& name) {
    typename UiList<JobKeySet>::cursor_t cur = nullptr;
    while (JobKeySet* k = list.list.next(cur))
        if (k->_name == name) return k;
    return nullptr;
}

} // namespace

JobKeySet* JobKeySetManager::getJobKeySet(const string& name) {
    if (JobKeySet* k = findSet(sets_, name)) {
        dprintfx(D_DAEMON, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n", k->_name.c_str(),
                 static_cast<unsigned>(k->_job_key_range_start));
        return k;
    }
    dprintfx(D_DAEMON, "getJobKeySet(): \"%s\" requests JobKeySet for the first time.\n", name.c_str());
    if (openFile() != 0) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Stream is not available.\n");
        return nullptr;
    }
    // Under the lock the file is the reference: another resource manager
    // on this spool directory (an alternate during a fail-over) may have
    // handed out ranges since this one read it.  What the file holds is
    // taken over, and the ranges known only here are kept.
    JobKeySetList onFile;
    doLoadJobKeySets(onFile);
    {
        // File names go in first, so the file wins for a name found on both sides. If the file has
        // A at 0x10000 and memory has A at 0x20000 and B at 0x30000, the result is A at 0x10000
        // and B at 0x30000, and 0x20000 is free again.
        std::set<std::string> named;
        typename UiList<JobKeySet>::cursor_t cur = nullptr;
        while (JobKeySet* f = onFile.list.next(cur)) named.insert(f->_name.c_str());
        cur = nullptr;
        while (JobKeySet* mine = sets_.list.next(cur))
            if (named.insert(mine->_name.c_str()).second) onFile.insert_last(mine);
    }
    replaceJobKeySets(onFile);
    if (JobKeySet* k = findSet(sets_, name)) {
        dprintfx(D_DAEMON, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n", k->_name.c_str(),
                 static_cast<unsigned>(k->_job_key_range_start));
        closeFile();
        return k;
    }
    const int start = freeStart();
    if (start == 0) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Ran out of free JobKeySets.\n");
        closeFile();
        return nullptr;
    }
    auto* k = new JobKeySet(name, start);
    dprintfx(D_DAEMON, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> assigned for the first time.\n", name.c_str(),
             static_cast<unsigned>(start));
    addJobKeySet(k);
    // Calls the file directly because doSaveJobKeySets() drops the result, which decides here
    // whether the range may be given out.
    const bool saved = file_.save(sets_);
    closeFile();
    if (!saved) {
        // A range that is not on disk could be handed out again after a
        // restart: it is not given.
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - the range 0x%x for \"%s\" could not be saved.\n",
                 static_cast<unsigned>(start), name.c_str());
        // The list may hold the last reference, so k must not be used after this.
        sets_.delete_elem(k);
        return nullptr;
    }
    return k;
}
