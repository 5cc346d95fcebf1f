// Feeds arbitrary bytes to the element, record, vector and list readers.
// Nothing may crash, hang, leak or use memory it does not own.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tqrapi/containers/AttributedList.h"
#include "tqrapi/containers/ContextList.h"
#include "tqrapi/containers/list_test_records.h"
#include "tqrapi/stream/TqStream.h"

using namespace listtest;

namespace {

int read_into(TqStream& s, Element& target) {
    Element* t = &target;
    return Element::route_decode(s, t);
}

// The list readers write a line to standard error for every item they do
// not know, which random input produces by the thousand.  Standard error
// is pointed at /dev/null while a reader runs; sanitizer reports go to a
// copy of the real one.
int g_stderr = -1;
int g_null = -1;

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    recording() = false;
    register_test_types();
    g_stderr = dup(2);
    g_null = open("/dev/null", O_WRONLY);
    if (g_stderr >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(g_stderr)));
}

struct QuietStderr {
    QuietStderr() {
        if (g_null >= 0) dup2(g_null, 2);
    }
    ~QuietStderr() {
        if (g_stderr >= 0) dup2(g_stderr, 2);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    if (size < 2) return 0;
    const int which = data[0] % 8;
    static const int kPeers[] = {99, 150, 204, 204};
    const int peer = kPeers[data[1] & 3];
    const int mode = (data[1] >> 2) & 3;
    std::vector<uint8_t> body(data + 2, data + size);
    if (body.empty()) body.push_back(0);
    datum d{reinterpret_cast<char*>(body.data()), static_cast<int>(size - 2)};
    TqStream s(&d, XDR_DECODE);
    s.setRemoteVersion(peer);
    s.listMode = mode;

    // Two records that the lookups know.
    auto* k1 = new LocItem("k1", 1);
    auto* k2 = new LocItem("k2", 2);
    k1->get_ref("fuzz");
    k2->get_ref("fuzz");
    LocItem::known()["k1"] = k1;
    LocItem::known()["k2"] = k2;

    QuietStderr quiet;
    switch (which) {
        case 0: {
            Element* e = nullptr;
            Element::route_decode(s, e);
            tq_release_element(e);
            break;
        }
        case 1: {
            ContextList<Item> l;
            l.insert_last(new Item("k1", 5));
            read_into(s, l);
            break;
        }
        case 2: {
            ContextList<Item> l;
            l.insert_last(new Item("k2", 5));
            l.routeFastPath(s);
            break;
        }
        case 3: {
            ContextList<LocItem> l;
            l.locateElements = data[1] >> 7;
            read_into(s, l);
            break;
        }
        case 4: {
            AttributedList<LocItem, Tag> l;
            l.locateObjects = data[1] >> 7;
            l.list.insert_last(new AttributedList<LocItem, Tag>::AttributedAssociation(*k1));
            read_into(s, l);
            break;
        }
        case 5: {
            AttributedList<LocItem, Tag> l;
            l.locateObjects = data[1] >> 7;
            l.routeFastPath(s);
            break;
        }
        case 6: {
            Vector<Vector<string>> vv;
            Vector<unsigned int> vu;
            vv.route(s) && vu.route(s);
            break;
        }
        default: {
            Vector<Element*> ve;
            ve.route(s);
            for (int i = 0; i < ve.size(); ++i) tq_release_element(ve[i]);
            break;
        }
    }

    LocItem::known().clear();
    k1->rel_ref("fuzz");
    k2->rel_ref("fuzz");
    return 0;
}
