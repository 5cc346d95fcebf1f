// tquserproxy: the program through which the schedd touches a job's files
// as the job's user.
//
//   tquserproxy -i OPERATION      (started by the schedd, as root)
//   tquserproxy -f OPERATION      (the second stage, as the user)
//   tquserproxy -v
//
// OPERATION is "-r" (send the listed files), "-w" (receive files), "-rw"
// (copy files locally), "-d" (delete files) or the re-parse request "-p
// submit_cwd jobid schedd_host steps executable code [-w|-rw]", each field
// an argument of its own (so a directory may hold blanks); the older form,
// the whole request as one blank-separated argument, is still read.  The first stage reads the user's credential from standard
// input, takes on the user (groups, group and user ids; root cannot be
// taken back) and executes the program again with "-f".  The second stage
// answers ready and runs the operation over the two standard streams.
// Diagnostics go to standard error.  The exit codes: 0 done, 1 the first
// stage failed, 2 usage, 4 ready not sent, 8 lists not read, 10 local copy,
// 12 send, 14 receive, 16 delete failed, 15 SIGTERM; a failed re-parse
// exits with its own result (-1, -2, -3 or the parser's).
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tqrapi/containers/SimpleVector.h"
#include "tqrapi/netproc/TqNetProcess.h"
#include "tqrapi/stream/FileDesc.h"
#include "tqrapi/stream/TqStream.h"
#include "tqrapi/text/tqstring.h"

class Job;

class TqUserProxy : public TqSingleNetProcess {
public:
    // Operation bits.
    static constexpr int OP_BECOME_USER = 0x01; // "-i"
    static constexpr int OP_SECOND = 0x02;      // "-f"
    static constexpr int OP_READ = 0x04;        // "-r", "-rw"
    static constexpr int OP_WRITE = 0x08;       // "-w", "-rw"
    static constexpr int OP_DELETE = 0x10;      // "-d"
    static constexpr int OP_PARSE = 0x20;       // "-p"

    // The longest "-p" field (its buffer holds one more byte).
    static constexpr int FIELD_MAX = 1023;

    // Log categories: the proxy's trace, and its failures.
    static constexpr uint64_t D_TRACE = 1ULL << 35;
    static constexpr uint64_t D_FAIL = (1ULL << 35) | (1ULL << 17);

    TqUserProxy();
    ~TqUserProxy() override;

    static TqUserProxy* theTqUserProxy;

    // The main sequence: initialize, config, set_sigs, startThreads; the
    // process always ends in startThreads.
    int main(int argc, char** argv) override;
    void startThreads() override;
    // Ends the process (once): removes the temporary files and _exits.
    void exit(int status) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    const char* myName() override { return "tquserproxy"; }

    static void sigtermSignalHandler(int);
    static void atExit();
    int removeTmpFile();

    // ---- the stages and operations (public for the tests) -----------------
    void initStdIO();
    void becomeUser(string& message);
    int getFileLists(string& message);
    int writeFilesToPipe(string& message);
    int readFilesFromPipe(string& message);
    int localFileCopy(string& message);
    void directCopy(const string& source, const string& destination);
    int deleteFiles(string& message);
    int parseUsersJCF(string& message);
    int receiveUsersJCF(const char* path);

    int operationFlags() const { return opFlags_; }
    const char* shortName() const { return shortName_.c_str(); }
    // The operation as one string (for the log), and as the arguments the
    // second stage is started with ("-p" and each field on its own).
    string operationString() const;
    std::vector<std::string> operationWords() const;

private:
    void secondStage();
    void firstStage();
    // "<short name>: "
    string prefix() const;
    // Remembers (or forgets, with null) the temporary file that a signal
    // must remove; kept in a fixed buffer that the handler can read.
    static void markTemporary(int slot, const char* path);

    int status_ = 1;
    int opFlags_ = 0;
    string tmpFileName_;
    char* tmpJcf_ = nullptr;
    char* scheddHost_ = nullptr;
    char* submitCwd_ = nullptr;
    char* executableName_ = nullptr;
    int jobid_ = 0;
    int stepCount_ = 0;
    int routingCode_ = 0;
    volatile sig_atomic_t exiting_ = 0;
    Vector<string> readList_{0, 5};
    Vector<string> writeList_{0, 5};
    Vector<string> deleteList_{0, 5};
    FileDesc* inDesc_ = nullptr;
    FileDesc* outDesc_ = nullptr;
    TqStream* in_ = nullptr;
    TqStream* out_ = nullptr;
    string programPath_;
    string shortName_;
    string commandDebug_;
    string hostName_;
    Job* parsedJob_ = nullptr;
};

// The debug categories of a command debug setting: numbers (decimal, hex
// or octal) and the names D_ALWAYS and D_FULLDEBUG, blank- or
// comma-separated; anything else is ignored.
uint64_t tq_userproxy_debug_flags(const char* text);

// Splits a re-parse string into its fields.  False (with the reason) for a
// string that is not "-p" and six fields, with an optional seventh
// operation word, separated by single blanks, each field at most
// TqUserProxy::FIELD_MAX bytes and each number a decimal integer.
struct TqReparseFields {
    string submitCwd, scheddHost, executable, operation;
    int jobid = 0, steps = 0, code = 0;
};
bool tq_userproxy_parse_fields(const char* text, TqReparseFields* out, string* why);
// The same for the fields as separate words ("-p" first); a field may hold
// blanks, but none may be empty, hold a newline or pass FIELD_MAX bytes.
bool tq_userproxy_parse_words(const std::vector<std::string>& words, TqReparseFields* out, string* why);
