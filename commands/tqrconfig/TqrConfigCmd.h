// The pieces of tqrconfig: the "-c" item splitter, the printing of "-d"
// answers, the master configuration file's passes and rollback, the answer
// to a question, and the conversion of a cluster topology file.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

// ---- "-c" items -----------------------------------------------------------------------
// Joins the words (each followed by one blank) and splits them into
// "keyword=value" items (a malloc'd null-terminated list, free_list); null
// when the words cannot be split.
char** strings_convert(char** words, char separator);

// ---- "-d" answers ---------------------------------------------------------------------
// Prints each "host:keyword=value" answer in the command's forms.
void print_answers(char** answers);

// ---- questions --------------------------------------------------------------------------
// Reads one answer from `in`: 1 for "y", 0 for "n" (either case); other
// answers prompt "Enter y or n: " again.  The end of the input, and a read
// broken by a signal, count as "n".
int read_answer(FILE* in);

// ---- the master configuration file ----------------------------------------------------
// "Key = value" lines: the value of the last line whose first token is `key`
// (case ignored) in `text`; false when none.
bool config_value_in(const std::string& text, const std::string& key, std::string* value);
// The text with every line whose first token is `key` (case ignored)
// commented out ("#" in front); comment and blank lines stay.  *changed tells
// whether a line was commented.
std::string comment_key_lines(const std::string& text, const std::string& key, bool* changed);

// The file's state during "-i" and its rollback.
struct MasterFileState {
    std::string path;     // the master configuration file
    bool existed = false; // it existed when the run began
    mode_t mode = 0644;   // g_master_mode
    uid_t uid = 0;
    gid_t gid = 0;
    bool changed = false; // this run wrote it
    std::string saved;    // its exact text before this run
};

// Makes the file point at `dsn`: creates it with its three lines, or
// comments out its TalvoDB lines and appends a new one (unless it names the
// DSN already), then comments out its TalvoConfig lines when `config` is
// set.  Every write goes through a synced temporary file renamed over the
// old one.  false with *error (the file is then as it was).
bool point_master_at(MasterFileState* st, const std::string& dsn, bool commentConfig, std::string* error);
// Writes the saved text back (or removes the file this run created) and
// prints "The database was not initialized.".
void file_rollback(MasterFileState* st);

// The DSN of the DSN location file ("DSN = name"); empty when none.
std::string get_dsn(const std::string& path);

// ---- topology conversion ------------------------------------------------------------
extern char topology_config[4096];
extern char topology_admin[4096];
int is_label_line(const char* line);
int gen_tmp_configs(const char* topology, const char* config, const char* admin);
// Makes the two temporary files ("<stem>.XXXXXX"); false when one cannot be
// made (nothing is left then).
bool make_tmp_configs(const std::string& configStem, const std::string& adminStem);
// Removes the temporary files that exist and empties the buffers.
void atexit_cleanup_tmp_config();

// ---- signals ------------------------------------------------------------------------------
// The handler of SIGTERM, SIGINT and SIGQUIT records the signal; during "-i"
// the command checks it where it can stop safely (and undo what it changed),
// otherwise (g_exit_on_signal), with nothing to undo, the handler ends the
// process with exit code 1 at once.
extern volatile sig_atomic_t g_signal;
extern volatile sig_atomic_t g_exit_on_signal;
void sigHandler(int signo);
