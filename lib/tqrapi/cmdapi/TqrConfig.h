// The command interface of the configuration database (tqrconfig).
//
//   TqError* err = nullptr;
//   char** answers = nullptr;
//   int rc = tqr_config(TQR_INTERFACE_LEVEL, TQR_CONFIG_DISPLAY, keywords, &answers, hosts, &err);
//   if (err) tq_error(err, 1);          // prints and frees the collected errors
//   ... answers: "host:keyword=value" ...
//   tqr_config_free_answers(answers);
//
// The database is the one the master configuration file's TalvoDB names.
#pragma once

class TqError;

enum : int {
    TQR_CONFIG_LOAD = 0,    // list: configuration files; fills the tables anew
    TQR_CONFIG_CHANGE = 1,  // list: "keyword=value" items, for every host of the host list
    TQR_CONFIG_DISPLAY = 2, // list: keywords; answers one text per host and keyword
};

// Answers of tqr_config.
enum : int {
    TQR_CONFIG_OK = 0,
    TQR_CONFIG_BAD_CALL = -1,     // a level other than 410, a bad mode or a missing list
    TQR_CONFIG_DB_FAILED = -2,    // the database cannot be reached or read
    TQR_CONFIG_CHECK_FAILED = -3, // the configuration (files, items) has errors
    TQR_CONFIG_DB_UPDATE = -4,    // the tables could not be written (nothing was changed)
    TQR_CONFIG_NO_TABLES = -5,    // the database holds no configuration tables of this release
    TQR_CONFIG_NO_ODBC = -10,     // the ODBC driver manager cannot be loaded
    TQR_CONFIG_NO_TALVODB = -11,  // the master configuration file names no database
    TQR_CONFIG_NO_MASTER = -12,   // the master configuration file cannot be read
};

// Mode 0 loads the files of `list` (and an administration file that their
// ADMIN_FILE keyword names) with the checks of every configuration load and
// replaces the tables' content in one transaction.  Mode 1 sets every item of
// `list` for every host of `hosts` ("default": the global keywords; another
// name: that machine's stanza, made when missing); the changed configuration
// must pass the load's checks, else nothing is changed.  Mode 2 answers, in
// *answers (a null-terminated array, tqr_config_free_answers), for every host
// and keyword "host:keyword=value", with "NULL" for no value and "#source#value"
// for a value the machine takes from its machine group or from the default
// machine ("default").  On failure *error (when given) holds the reasons.
int tqr_config(int level, int mode, char** list, char*** answers, char** hosts, TqError** error);
void tqr_config_free_answers(char** answers);

// Prints the explanation of `error` when `print` is 1, and deletes it.
void tq_error(TqError* error, int print);
