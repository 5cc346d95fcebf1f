/*
 * Turns a step's numeric state and hold flags into display text, builds its printable identifier
 * and ranks states for sorting. A state name is picked in a switch, with hold bits refining the
 * idle and held states, and is then copied into g_state; identifiers are assembled in strings,
 * shortened and copied into g_id. Both results point to static storage, so a caller must use or
 * copy a result before calling the same function again, and two threads must not share these
 * functions. The sort rank keeps no state.
 */
#include "commands/tqrq/StepStatus.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/frame/CmdFrame.h"
#include "commands/tqrq/JobRecords.h"

namespace {

char g_state[64];
char g_id[1024];

struct Names {
    const char* longName;
    const char* shortName;
};

// States 0 and 15 (and 17 with its own plain name) by their hold bits.
Names holdNames(int flags, bool hold_state) {
    // A move hold counts as a system hold, so moved implies system. The combined case must be
    // tested first: user plus move hold gives "User & System Hold (Move Job)" and "HS", where a
    // later test would lose one of the two.
    const bool user = (flags & TQQ_USER_HOLD) != 0;
    const bool system = (flags & (TQQ_SYSTEM_HOLD | TQQ_MOVE_HOLD)) != 0;
    const bool moved = (flags & TQQ_MOVE_HOLD) != 0;
    if (user && system) return {moved ? "User & System Hold (Move Job)" : "User & System Hold", "HS"};
    if (system) return {moved ? "System Hold (MoveJob)" : "System Hold", "S"};
    if (user) return {"User Hold", "H"};
    // Without hold bits only the caller's state number decides: 17 still reads as held, 0 and 15
    // read as idle.
    return hold_state ? Names{"Hold", "H"} : Names{"Idle", "I"};
}

const char* put(const char* text) {
    size_t n = std::strlen(text);
    // At most 63 characters are kept, leaving room for the terminator.
    if (n > sizeof(g_state) - 1) n = sizeof(g_state) - 1;
    std::memcpy(g_state, text, n);
    g_state[n] = '\0';
    return g_state;
}

// Appends the decimal form of v.
void appendInt(std::string& out, int v) {
    char buf[16];
    // Digits come out lowest first, so the buffer is filled from its end backwards. A 32-bit value
    // needs at most 11 of the 16 characters, sign included.
    char* p = buf + sizeof(buf);
    // Negating in unsigned arithmetic keeps the most negative int defined, where -v would
    // overflow.
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    // The body runs once even for 0, which therefore prints as "0" and not as nothing.
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) *--p = '-';
    out.append(p, static_cast<size_t>(buf + sizeof(buf) - p));
}

// The first `n` characters of `s` with the last kept one replaced by "-".
std::string cut(const std::string& s, long n) {
    // A zero or negative room yields an empty string, which also keeps back() away from an empty
    // result. With n = 4, "abcdef" becomes "abc-".
    if (n <= 0) return std::string();
    if (static_cast<size_t>(n) >= s.size()) return s;
    std::string r = s.substr(0, static_cast<size_t>(n));
    r.back() = '-';
    return r;
}

} // namespace

const char* GetStepStatus(int state, int flags, int form, int* active, int* idle, const char* preemption) {
    int a = 0, i = 0;
    const bool longForm = form == 1;
    const char* text = nullptr;
    switch (state) {
        case 0:
        case 15: {
            // The step counts as idle here even when hold bits change its name to a hold; state 17
            // does not count as idle.
            i = 1;
            const Names n = holdNames(flags, false);
            text = longForm ? n.longName : n.shortName;
            break;
        }
        case 1:
            a = 1;
            text = longForm ? "Pending" : "P";
            break;
        case 2:
            a = 1;
            text = longForm ? "Starting" : "ST";
            break;
        case 3:
            a = 1;
            // The checkpoint flag matters only for state 3, and the step still counts as active.
            if (flags & TQQ_CHECKPOINTING)
                text = longForm ? "Checkpointing" : "CK";
            else
                text = longForm ? "Running" : "R";
            break;
        case 4: text = longForm ? "Complete Pending" : "CP"; break;
        case 5: text = longForm ? "Reject Pending" : "XP"; break;
        case 6: text = longForm ? "Remove Pending" : "RP"; break;
        case 7: text = longForm ? "Vacate Pending" : "VP"; break;
        case 8: text = longForm ? "Completed" : "C"; break;
        case 9: text = longForm ? "Rejected" : "X"; break;
        case 10: text = longForm ? "Removed" : "RM"; break;
        case 11: text = longForm ? "Vacated" : "V"; break;
        case 12: text = longForm ? "Canceled" : "CA"; break;
        case 13: text = longForm ? "Not Run" : "NR"; break;
        case 14: text = longForm ? "Terminated" : "TX"; break;
        case 16: text = longForm ? "Submission Error" : "SX"; break;
        case 17: {
            const Names n = holdNames(flags, true);
            text = longForm ? n.longName : n.shortName;
            break;
        }
        case 18: text = longForm ? "Deferred" : "D"; break;
        case 19: text = longForm ? "Not Queued" : "NQ"; break;
        case 20:
            if (!longForm) {
                text = "E";
            } else if (preemption == nullptr || *preemption == '\0') {
                text = "Preempted (user-initiated)";
            } else {
                // The preemption text is cut to the buffer, the ")" kept.
                const int room =
                    static_cast<int>(sizeof(g_state)) - static_cast<int>(sizeof("Preempted (system-initiated-)"));
                // Both sizes include a terminator, so room is 64 - 30 = 34: 29 fixed characters,
                // 34 of the reason and the terminator fill the 64 bytes exactly.
                std::snprintf(g_state, sizeof(g_state), "Preempted (system-initiated-%.*s)", room, preemption);
                if (active) *active = 0;
                if (idle) *idle = 0;
                // The text is already in g_state, so this path returns directly; put() would copy
                // the buffer onto itself.
                return g_state;
            }
            break;
        case 21:
            if (!longForm)
                text = "EP";
            else if (preemption == nullptr || *preemption == '\0')
                text = "Preempt Pending (user-initiated)";
            else
                text = "Preempt Pending (system-initiated)";
            break;
        case 22: text = longForm ? "Resume Pending" : "MP"; break;
        default: text = longForm ? "Unknown" : "?"; break;
    }
    if (active) *active = a;
    if (idle) *idle = i;
    return put(text);
}

const char* CreateIdString(const TQQ_STEP* step, int width, int host_limit, int id_limit) {
    std::string host;
    const char* scheddHost = "";
    int job = 0, number = 0;
    // A null step still gives a string: host and schedd stay empty and both numbers 0, which
    // yields ".0.0@".
    if (step != nullptr) {
        if (step->id_host) {
            host = step->id_host;
            const size_t dot = host.find('.');
            if (dot != std::string::npos) host.resize(dot);
        }
        job = step->job_number;
        number = step->step_number;
        if (step->job_rec && step->job_rec->schedd_host) scheddHost = step->job_rec->schedd_host;
    }
    std::string id;
    id.reserve(24);
    appendInt(id, job);
    id += '.';
    appendInt(id, number);
    id += '@';
    id += scheddHost;

    const long hl = static_cast<long>(host.size()), il = static_cast<long>(id.size());
    // The 1 taken off the width pays for the dot that joins host and id.
    if (!W_option && hl + il > width - 1) {
        if (hl > host_limit && il > id_limit) {
            // Each part gets its own limit, so the result fits the width only if the two limits
            // add up to at most width - 1.
            host = cut(host, host_limit);
            id = cut(id, id_limit);
        } else if (il > id_limit) {
            // The host is kept whole and the id gets what is left. With width 24, a host of 5 and
            // an id of 21, the id is cut to 18, and 5 + 1 + 18 = 24.
            id = cut(id, width - hl - 1);
        } else {
            // The id is within its limit, so the host gives way. With width 24, an id of 12 and a
            // host of 14, the host is cut to 11.
            host = cut(host, width - il - 1);
        }
    }
    // Bounded as the buffer bounds it.
    std::string whole = host;
    whole += '.';
    whole += id;
    const size_t n = whole.size() < sizeof(g_id) - 1 ? whole.size() : sizeof(g_id) - 1;
    std::memcpy(g_id, whole.data(), n);
    g_id[n] = '\0';
    return g_id;
}

// A larger rank goes with the more advanced live states: running has 15, idle 12. States not named
// here share rank 6, between Not Queued at 9 and Remove Pending at 3.
int StepSortRank(int state) {
    switch (state) {
        case 3: return 15;
        case 2: return 14;
        case 1: return 13;
        case 0: return 12;
        case 15: return 11;
        case 17: return 10;
        case 19: return 9;
        case 6: return 3;
        case 10: return 2;
        case 8: return 1;
        default: return 6;
    }
}
