// tqcheckpriv: see CheckPriv.h.
#include "programs/tqcheckpriv/CheckPriv.h"

int main(int argc, char** argv) { return checkpriv_main(argc, argv); }
