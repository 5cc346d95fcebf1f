// Program entry of Talvo_configurator.
#include <unistd.h>

#include <string>

#include "configurator/Configurator.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/log/dprintf.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/text/tqstring.h"

int main(int argc, char** argv) {
    // Installed set-user-id root: the work needs root's rights.
    if (geteuid() != 0 && seteuid(0) != 0) {
        dprintfx(D_ALWAYS | D_PLAIN, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 Configurator_cmdName);
        string text;
        dprintfToBuf(text, D_PLAIN, "%s owner must be root, and set-user-id bit set. Exiting.",
                     argc > 0 && argv[0] ? argv[0] : Configurator_cmdName);
        ZentixErrorLog(0x7E329831, "configurator/Configurator", __LINE__, "1.1", text.c_str());
        return 1;
    }
    // The configurator proves itself to the configuration server's master
    // with the cluster key, as the daemons do (root may read it); without
    // the key its requests are refused there.
    std::string why;
    if (!TqNetProcess::loadClusterKey(&why))
        dprintfx(D_CONFIG, "%s: No cluster key: %s.\n", Configurator_cmdName, why.c_str()); // configuration traces
    auto* c = new Configurator();
    int rc = c->main(argc, argv);
    if (rc == 0) rc = c->run();
    delete c;
    return rc;
}
