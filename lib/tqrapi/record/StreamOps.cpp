// The stream operations of the record and container templates, over TqStream.
#include "tqrapi/record/StreamOps.h"

#include "tqrapi/stream/TqStream.h"

XDR* tq_xdr(TqStream& s) { return s.xdrs(); }

int tq_route_item(TqStream& s, string& v) { return s.route(v); }

int& tq_list_mode(TqStream& s) { return s.listMode; }
int& tq_list_locate_setting(TqStream& s) { return s.listLocateSetting; }
int& tq_list_delete_setting(TqStream& s) { return s.listDeleteSetting; }

int tq_peer_version(TqStream& s) { return s.remoteVersion(); }
