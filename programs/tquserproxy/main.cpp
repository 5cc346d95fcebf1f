// tquserproxy: see UserProxy.h.
#include "programs/tquserproxy/UserProxy.h"

int main(int argc, char** argv) {
    auto* proxy = new TqUserProxy();
    int rc = proxy->main(argc, argv);
    // Not reached: the proxy always ends through its own exit.
    delete proxy;
    return rc;
}
