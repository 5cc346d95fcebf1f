/*
 * Turns command words into arrays that the caller owns, with small helpers for those lists and for
 * listing text. Most public readers are thin fronts for two loops, one copying words and one
 * parsing identifiers, which fill a zeroed growing array and hand it over only on success. A
 * reader moves the caller's cursor as it takes words, so the next reader goes on where it stopped.
 * Identifier arrays can then be split into step and job lists.
 */
#include "commands/frame/ArgLists.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "commands/frame/CmdFrame.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/text/texthelpers.h"

namespace {

constexpr int kFirstCapacity = 128;
constexpr int kGrowth = 32;

void noMemory() { dprintfx(CMD_MSG, 1, 9, "%1$s: 7261-010 Unable to allocate memory.\n", MyName); }

// A NULL-terminated array that grows by kGrowth entries, always ended.
template <class T>
class Growing {
public:
    // One entry beyond the capacity is allocated and zeroed, so 128 stored entries still leave an
    // end at index 128. For PROC_ID that end reads as cluster 0.
    bool start() {
        data_ = static_cast<T*>(std::calloc(kFirstCapacity + 1, sizeof(T)));
        cap_ = kFirstCapacity;
        return data_ != nullptr;
    }
    // Room for entry i; false when the array cannot grow.
    bool room(int i) {
        // Callers fill entries in order, so i equals the capacity when growth is due: at i 128 the
        // array grows to 160 entries plus the end.
        if (i < cap_) return true;
        const int newCap = cap_ + kGrowth;
        T* grown = static_cast<T*>(std::realloc(data_, (newCap + 1) * sizeof(T)));
        // A failed realloc leaves the old array in data_, so the caller can still release and free
        // it.
        if (grown == nullptr) return false;
        // realloc does not clear the added part; zeroing from i through the extra last entry keeps
        // the array ended.
        std::memset(static_cast<void*>(grown + i), 0, (newCap + 1 - i) * sizeof(T));
        data_ = grown;
        cap_ = newCap;
        return true;
    }
    T* data() const { return data_; }
    // Ownership passes to the caller. The class has no destructor, so a path that leaves after a
    // successful start must release the array and free it.
    T* release() {
        T* d = data_;
        data_ = nullptr;
        return d;
    }
    int capacity() const { return cap_; }

private:
    T* data_ = nullptr;
    int cap_ = 0;
};

// Null means there were no words or memory ran out. A first word that begins with "-" gives an
// empty list instead, which the caller must still free.
char** readWords(char*** cursor, int* count, bool hosts, bool adjust) {
    if (count) *count = 0;
    if (cursor == nullptr || *cursor == nullptr || **cursor == nullptr) return nullptr;
    Growing<char*> list;
    if (!list.start()) {
        noMemory();
        return nullptr;
    }
    int n = 0;
    for (; **cursor != nullptr && (**cursor)[0] != '-'; ++*cursor) {
        if (!list.room(n)) {
            noMemory();
            // The unused entries are zero, so free_list stops after the n copies made so far. The
            // cursor stays on the word that failed.
            free_list(list.release());
            return nullptr;
        }
        char* copy;
        if (hosts && adjust) {
            std::string name(**cursor);
            adjustHostName(name);
            copy = strdupx(name.c_str());
        } else {
            copy = strdupx(**cursor);
        }
        if (copy == nullptr) {
            noMemory();
            free_list(list.release());
            return nullptr;
        }
        list.data()[n++] = copy;
    }
    if (count) *count = n;
    return list.release();
}

// The outputs are cleared first and set only after the last word has parsed, so a failure leaves
// *ids null and *count 0, with the cursor on the failing word. No words at all is a success with
// an empty array.
int readProcs(char*** cursor, PROC_ID** ids, int* count, bool cutAt, bool stopAtDash) {
    if (ids) *ids = nullptr;
    if (count) *count = 0;
    if (ids == nullptr) return 0;
    Growing<PROC_ID> arr;
    if (!arr.start()) {
        noMemory();
        return 0;
    }
    int n = 0;
    if (cursor != nullptr && *cursor != nullptr) {
        for (; **cursor != nullptr && !(stopAtDash && (**cursor)[0] == '-'); ++*cursor) {
            char* word = **cursor;
            if (cutAt) {
                char* state = nullptr;
                char* cut = strtok_rx(word, "@", &state);
                if (cut != nullptr) word = cut;
            }
            PROC_ID id;
            if (!ConvertToProcId(word, &id)) {
                dprintfx(CMD_MSG, 12, 8,
                         "%1$s: 7261-232 The format of character string specified \"%2$s\" is not valid for a "
                         "Talvoren job or job step.\n",
                         MyName, word);
                std::free(arr.release());
                return 0;
            }
            if (!arr.room(n)) {
                noMemory();
                std::free(arr.release());
                return 0;
            }
            arr.data()[n++] = id;
        }
    }
    *ids = arr.release();
    if (count) *count = n;
    return 1;
}

bool addText(Growing<char*>& list, int* n, const std::string& text) {
    if (!list.room(*n)) return false;
    char* copy = strdupx(text.c_str());
    if (copy == nullptr) return false;
    list.data()[(*n)++] = copy;
    return true;
}

} // namespace

char** GetStrings(char*** cursor) { return readWords(cursor, nullptr, false, false); }
char** GetStrings2(char*** cursor, int* count) { return readWords(cursor, count, false, false); }
char** GetHosts(char*** cursor, int adjust) { return readWords(cursor, nullptr, true, adjust == 1); }
char** GetHosts2(char*** cursor, int* count) { return readWords(cursor, count, true, true); }

int GetProcs(char*** cursor, PROC_ID** ids) { return readProcs(cursor, ids, nullptr, false, false); }
int GetProcs2(char*** cursor, PROC_ID** ids, int* count) { return readProcs(cursor, ids, count, true, true); }

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
    return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

// For host "a" and cluster 12, proc -1 gives the job "a.12" and proc 3 gives the step "a.12.3".
// The array must end with cluster 0; when its first entry is that end, the answer is 0 and both
// lists are null.
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nsteps, int* njobs) {
    if (nsteps) *nsteps = 0;
    if (njobs) *njobs = 0;
    if (steps) *steps = nullptr;
    if (jobs) *jobs = nullptr;
    if (steps == nullptr || jobs == nullptr || ids == nullptr || ids[0].cluster == 0) return 0;
    Growing<char*> stepList, jobList;
    if (!stepList.start() || !jobList.start()) {
        noMemory();
        free_list(stepList.release());
        free_list(jobList.release());
        return 0;
    }
    int ns = 0, nj = 0;
    for (PROC_ID* id = ids; id->cluster != 0; ++id) {
        // Unusable entries are passed over without a message, as is a proc below -1, so the answer
        // can be 1 with two empty lists.
        if (id->cluster <= 0 || id->host == nullptr || std::strlen(id->host) > 255) continue;
        bool ok = true;
        if (id->proc == -1) {
            ok = addText(jobList, &nj, std::string(id->host) + "." + std::to_string(id->cluster));
        } else if (id->proc >= 0) {
            ok = addText(stepList, &ns,
                         std::string(id->host) + "." + std::to_string(id->cluster) + "." + std::to_string(id->proc));
        }
        if (!ok) {
            noMemory();
            free_list(stepList.release());
            free_list(jobList.release());
            return 0;
        }
    }
    *steps = stepList.release();
    *jobs = jobList.release();
    if (nsteps) *nsteps = ns;
    if (njobs) *njobs = nj;
    return 1;
}

// A refused word does not stop the loop, so one call reports every bad category and leaves the
// cursor past them. A first word without "%" gives 0 and no values.
int GetUserFormatList(char*** cursor, int* values, int* count, CheckUserFormatFn check, int capacity) {
    if (count) *count = 0;
    if (cursor == nullptr || *cursor == nullptr || **cursor == nullptr) return -1;
    if (capacity > CMD_MAX_CATEGORIES) capacity = CMD_MAX_CATEGORIES;
    // Without an array the words are still checked, but each is then refused and nothing is
    // written.
    if (values == nullptr || capacity < 0) capacity = 0;
    int n = 0;
    bool refused = false;
    for (; **cursor != nullptr && (**cursor)[0] == '%'; ++*cursor) {
        const char* name = **cursor + 1;
        int out = -1;
        const int rc = check ? check(name, values, n, &out) : -1;
        if (rc == -1) {
            dprintfx(CMD_MSG, 15, 88,
                     "%1$s: 7261-296 An invalid category associated with -f or -r option has been specified.\n",
                     MyName);
            refused = true;
        } else if (rc == -2) {
            dprintfx(CMD_MSG, 15, 85,
                     "%1$s: 7261-293 A duplicate category associated with -f or -r option has been specified.\n",
                     MyName);
            refused = true;
        }
        // With capacity 2, "%a %b %c" stores two values, refuses the third and answers -1 with
        // count 2.
        if (n >= capacity) {
            // No room left: the word is refused, nothing is written past the
            // caller's array.
            if (rc != -1)
                dprintfx(CMD_MSG, 15, 88,
                         "%1$s: 7261-296 An invalid category associated with -f or -r option has been "
                         "specified.\n",
                         MyName);
            refused = true;
            continue;
        }
        // Unknown and repeated words are stored and counted too, so the answer must be looked at
        // before the values are used.
        values[n++] = out;
    }
    if (count) *count = n;
    return refused ? -1 : 0;
}

void GetClusters(char*** cursor, const CmdClusterView* cluster, SimpleVector<string>& names) {
    if (cursor == nullptr || *cursor == nullptr) return;
    auto add = [&names](const std::string& name) {
        if (names.find(string(name.c_str())) == 0) names.insert(string(name.c_str()));
    };
    for (; **cursor != nullptr && (**cursor)[0] != '-'; ++*cursor) {
        const std::string word = tq_trim(**cursor);
        if (word == "any") {
            dprintfx(D_ALWAYS, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n", "any");
            std::exit(1);
        }
        if (word == "all") {
            // With local c1, r1 (2 inbound, 1 other) and r2 (3 inbound, 0 other), "all" adds c1
            // and r1. Without a view, or with multi-cluster processing off, it adds nothing.
            if (cluster != nullptr && cluster->multiClusterProcessing) {
                add(cluster->localName);
                for (const CmdRemoteCluster& r : cluster->remotes)
                    if (r.inboundHosts > 0 && r.otherHosts > 0) add(r.name);
            }
            continue;
        }
        add(word);
    }
}

char** create_new_list(const char* text) {
    if (text == nullptr) return nullptr;
    auto** list = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (list == nullptr) return nullptr;
    list[0] = strdupx(text);
    if (list[0] == nullptr) {
        std::free(list);
        return nullptr;
    }
    return list;
}

// A text already in the list is not added again. A failed allocation leaves the list as it was,
// without a message.
void add_string_to_list(char*** list, const char* text) {
    if (text == nullptr || list == nullptr || *list == nullptr) return;
    int n = 0;
    for (; (*list)[n] != nullptr; ++n)
        if (strcmpx((*list)[n], text) == 0) return;
    char* copy = strdupx(text);
    if (copy == nullptr) return;
    // Room for the n old entries, the new one and the end: a list of 3 needs 5. The block may
    // move, so pointers to the old list must not be used afterwards.
    auto** grown = static_cast<char**>(std::realloc(*list, (n + 2) * sizeof(char*)));
    if (grown == nullptr) {
        std::free(copy);
        return;
    }
    grown[n] = copy;
    grown[n + 1] = nullptr;
    *list = grown;
}

int size_of_list(void** list) {
    if (list == nullptr) return 0;
    int n = 0;
    while (list[n] != nullptr) ++n;
    return n;
}

void free_list(char** list) {
    if (list == nullptr) return;
    for (char** p = list; *p != nullptr; ++p) std::free(*p);
    std::free(list);
}

char* VectorStringToChar3(Vector<string>* strings) {
    if (strings == nullptr) return nullptr;
    std::string out;
    for (int i = 0; i < strings->size(); ++i) {
        if (i > 0) out += " ";
        out += (*strings)[i].c_str();
    }
    return strdupx(out.c_str());
}

// Negative values become -1, others are held to the limit: with limit 5, 7 gives 5 and -3 gives
// -1.
int z_imax(int value, int limit) {
    if (value < 0) return -1;
    return value < limit ? value : limit;
}

const char* trunc_string(const char* text, int length) {
    static char buf[4096];
    if (text == nullptr) return nullptr;
    // The signed comparison matters for a negative length: as unsigned it would be huge and the
    // whole text would come back, while here the result is empty.
    if (static_cast<long>(std::strlen(text)) < length) return text;
    size_t n = length < 0 ? 0 : static_cast<size_t>(length);
    if (n > sizeof(buf) - 1) n = sizeof(buf) - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

FILE* OpenCmFile(const char* directory, const char* mode) {
    if (directory == nullptr || mode == nullptr) return nullptr;
    const std::string path = std::string(directory) + "/Talvo_CM";
    // The mask belongs to the whole process, so the old one is put back right after the open,
    // whether or not it succeeded.
    const mode_t old = umask(022);
    FILE* fp = std::fopen(path.c_str(), mode);
    umask(old);
    return fp;
}

char* ReadCmRec(const char* directory) {
    FILE* fp = OpenCmFile(directory, "rb");
    if (fp == nullptr) return nullptr;
    // One byte more than is read, for the ending zero. An empty record reads as an empty text, not
    // as a failed open.
    char buf[257];
    const size_t n = std::fread(buf, 1, 256, fp);
    std::fclose(fp);
    buf[n] = '\0';
    return strdupx(buf);
}
