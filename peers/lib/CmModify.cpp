// The central manager stand-in's modify command (JobModify, 35) in its
// scripts: "mod:STEP[,STEP...]/KIND[=TYPE:VALUE]/..." routes one
// TqModifyParms with the steps and, per KIND word (decimal or 0x...), its
// value: l: a 64-bit integer, i: an integer, s: a text.  A KIND without a
// value makes the value list shorter than the kind list.
#include <cstdlib>
#include <sstream>

#include "peers/lib/PeerRequest.h"
#include "tqrapi/job/ModifyParms.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/record/StreamOps.h"
#include "tqrapi/stream/TqStream.h"

namespace {

bool number(const std::string& t, long long* out) {
    if (t.empty()) return false;
    char* end = nullptr;
    *out = std::strtoll(t.c_str(), &end, 0);
    return end && *end == '\0';
}

std::vector<std::string> split(const std::string& t, char c) {
    std::vector<std::string> out;
    std::istringstream in(t);
    for (std::string p; std::getline(in, p, c);) out.push_back(p);
    return out;
}

} // namespace

TqModifyParms* peerModifyParms(const std::string& spec, std::string* why) {
    std::vector<std::string> parts = split(spec, '/');
    if (parts.empty() || parts[0].empty()) {
        *why = "a modify item needs its steps: mod:STEP[,STEP]/KIND[=TYPE:VALUE]/...";
        return nullptr;
    }
    auto* p = new TqModifyParms;
    p->get_ref(TQ_FUNC);
    for (const std::string& id : split(parts[0], ',')) p->steps.insert(string(id.c_str()));
    for (size_t k = 1; k < parts.size(); ++k) {
        const std::string& c = parts[k];
        const size_t eq = c.find('=');
        long long kind = 0, v = 0;
        if (!number(c.substr(0, eq), &kind)) {
            *why = "not a kind word: " + c;
            p->rel_ref(TQ_FUNC);
            return nullptr;
        }
        p->kinds.insert(static_cast<int>(kind));
        if (eq == std::string::npos) continue;
        const std::string value = c.substr(eq + 1);
        Element* e = nullptr;
        if (value.rfind("s:", 0) == 0)
            e = Element::allocate_string(value.substr(2).c_str());
        else if (value.rfind("l:", 0) == 0 && number(value.substr(2), &v))
            e = Element::allocate_int64(v);
        else if (value.rfind("i:", 0) == 0 && number(value.substr(2), &v))
            e = Element::allocate_int(static_cast<int>(v));
        if (!e) {
            *why = "not a value (l:N, i:N or s:TEXT): " + value;
            p->rel_ref(TQ_FUNC);
            return nullptr;
        }
        p->addValue(e);
    }
    return p;
}

int peerRouteModifyParms(TqStream& s, const std::string& spec) {
    std::string why;
    TqModifyParms* p = peerModifyParms(spec, &why);
    if (!p) return 0;
    Element* e = p;
    const int ok = tq_route_item(s, e);
    p->rel_ref(TQ_FUNC);
    return ok;
}
