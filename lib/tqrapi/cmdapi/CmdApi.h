// The command interface: how a command program opens and closes its link
// to the resource manager.
//
//   TqrResmgrHandle* h = nullptr;
//   TqError* err = nullptr;
//   if (tqr_init_resmgr(TQR_INTERFACE_LEVEL, &h, &err) != 0) {
//       err->explain(D_ALWAYS);
//       delete err;
//       ...
//   }
//   ... TqNetProcess::theConfig (null when no configuration could be read)
//   tqr_free_resmgr(&h, &err);
#pragma once

class TqError;

// The interface level the commands of this release are built for.
inline constexpr int TQR_INTERFACE_LEVEL = 410;

// An open command interface (opaque).
struct TqrResmgrHandle;

// Opens the interface: makes the interface's process object
// (ResourceManagerApiProcess::theResourceManagerApiProcess), reads the
// configuration into TqNetProcess::theConfig and picks the resource manager
// host of the local cluster.  A configuration that cannot be read is not a
// failure of the open: theConfig is then null (the reason is traced under
// the configuration category) and the caller reports it.  Answers 0 with
// *handle set; otherwise nonzero with a new error in *error (the caller
// deletes it): -1 for a level other than 410 or a null handle pointer, -2
// when an open interface exists already.
int tqr_init_resmgr(int level, TqrResmgrHandle** handle, TqError** error);

// Closes what tqr_init_resmgr opened: the configuration object, the process
// object and the handle; *handle becomes null.  0, or -1 with a new error in
// *error (when given) for a handle that is not the open one.
int tqr_free_resmgr(TqrResmgrHandle** handle, TqError** error = nullptr);
