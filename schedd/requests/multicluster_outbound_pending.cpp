// The exchanges of the multi-cluster requests whose handlers are not built
// yet go here, each failing its attempt with a log line, until they are
// built.  Every request of multicluster_outbound.h has its exchange now.
#include "schedd/requests/multicluster_outbound.h"
