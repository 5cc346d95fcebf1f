// The argument-list readers of the commands and the small text helpers of
// their listings.
//
// A list reader takes the address of a cursor into a NULL-terminated array
// of words (the program's arguments, or the words of an option's list),
// consumes words from it and leaves it on the first word it did not
// consume.  String lists are NULL-terminated arrays of malloc'd copies;
// free them with free_list.  Memory exhaustion prints 7261-010 and fails
// the reader.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/text/tqhost.h"
#include "tqrapi/text/tqstring.h"

// The category arrays of "-f", "-r" and the like hold at most this many
// values.
inline constexpr int CMD_MAX_CATEGORIES = 32;

// ---- string lists ----------------------------------------------------------------
char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);
// Host names; with adjust 1 each first goes through adjustHostName.
char** GetHosts(char*** cursor, int adjust);
char** GetHosts2(char*** cursor, int* count);

// ---- job and step identifiers ---------------------------------------------------
// Every word to the end of the array (a word beginning with "-" is taken as
// an identifier).  1 with the array in *ids (ended by job number 0, hosts
// pointing into the words), 0 on a bad identifier (7261-232) or memory
// exhaustion.  Free the array with free().
int GetProcs(char*** cursor, PROC_ID** ids);
// Up to a word beginning with "-"; each word is first cut at its "@".
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);
// The step identifiers ("host.job.step") and job identifiers ("host.job")
// of an identifier array, as two string lists.
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nsteps, int* njobs);

// ---- output categories ------------------------------------------------------------
// The command's own category check: the value of `name`, -1 for a name not
// in its table, -2 for one that `values` (of `count` entries) holds
// already; *out is the value to store (-1 for an unknown name).
using CheckUserFormatFn = int (*)(const char* name, const int* values, int count, int* out);
// Every word that begins with "%"; values has room for `capacity` entries
// (at most CMD_MAX_CATEGORIES are used).  0, or -1 when a word was refused
// (unknown 7261-296, repeated 7261-293, one too many for the array
// 7261-296) or the cursor was at the end.
int GetUserFormatList(char*** cursor, int* values, int* count, CheckUserFormatFn check,
                      int capacity = CMD_MAX_CATEGORIES);

// ---- cluster names -----------------------------------------------------------------
// What "all" stands for: the local multi-cluster name and every remote
// cluster that has inbound hosts and hosts in its second host list.
struct CmdRemoteCluster {
    std::string name;
    int inboundHosts = 0;
    int otherHosts = 0;
};
struct CmdClusterView {
    bool multiClusterProcessing = false;
    std::string localName;
    std::vector<CmdRemoteCluster> remotes;
};
// Every word up to one beginning with "-", blanks stripped, added to
// `names` unless there already.  "all" adds the clusters of `cluster` (when
// given and multi-cluster processing is on); "any" prints its refusal and
// ends the process with 1.
void GetClusters(char*** cursor, const CmdClusterView* cluster, SimpleVector<string>& names);

// ---- string-list utilities ----------------------------------------------------------
char** create_new_list(const char* text);
void add_string_to_list(char*** list, const char* text);
int size_of_list(void** list);
// Frees the entries and the list.
void free_list(char** list);

// ---- text utilities ------------------------------------------------------------------
// The strings separated by one blank (a new malloc'd text); null for null.
char* VectorStringToChar3(Vector<string>* strings);
int z_imax(int value, int limit);
// The text itself when shorter than `length`, else its first `length`
// characters (at most 4095) in a static buffer that the next call reuses.
const char* trunc_string(const char* text, int length);

// ---- central manager record -------------------------------------------------------------
// "<directory>/Talvo_CM" opened with `mode` under the file mask 022; null
// for a null directory or a failed open.
FILE* OpenCmFile(const char* directory, const char* mode);
// The first 256 bytes of the record (a new malloc'd text), null when it
// cannot be read.
char* ReadCmRec(const char* directory);
