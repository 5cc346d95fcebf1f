// The command interface's creation of the cluster's security material
// (tqrclusterauth), and the text of a command interface error.
//
//   TqrKeyRequest req{TQR_KEY_CREATE};
//   TqrKeyRequest* list[] = {&req, nullptr};
//   TqError* err = nullptr;
//   int rc = tqr_cluster_auth(TQR_INTERFACE_LEVEL, list, &err);
//   if (char* text = tqr_error(&err, 0)) { ... print it ...; free(text); }
//
// The material goes into the daemons' security directory,
// /etc/talvoren/security (below the path prefix of TqPaths.h): the
// directory 0700 and every file 0600, owned by the caller, holding the
// private key "private.pem" (P-256), its self-signed certificate
// "certificate.pem" (common name: this machine's name), the directory of
// the peer clusters' certificates "authorized_keys/" and the 32 random bytes
// of "cluster.key".  What exists already is never replaced (ClusterKeys.h).
#pragma once

class TqError;

// What one key request asks for.
enum TqrKeyAction {
    TQR_KEY_CREATE = 0, // make whatever of the material is missing
};

struct TqrKeyRequest {
    int action = TQR_KEY_CREATE;
};

// Carries out the requests of the null-terminated list (at least one) at
// the interface level 410.  Answers 0 when all were done; otherwise
// nonzero with a new error in *error (when given): -1 for another level, no
// request or an unknown action, -2 when the material could not be made (the
// error says what and why).
int tqr_cluster_auth(int level, TqrKeyRequest** requests, TqError** error);

// The text of the error in *error (its whole explanation), which the caller
// frees with free(); null when there is none.  The error is deleted and
// *error becomes null.  With mode 1 the text is also printed on the default
// printer.
char* tqr_error(TqError** error, int mode);
