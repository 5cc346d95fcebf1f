// The checkpoint product's files of an Ombrigrid step (a parallel step with
// checkpointing on): at its first start the step gets virtual IPv4
// addresses from its network's virtual-address server (one per machine
// entry, one for the master process, one that the schedd mounts as an
// alias on its own interface), and the schedd writes them into
// ".ckpt_vip.dat" and the product's job id into ".ombrigrid_job_id.dat" in
// the step's checkpoint directory; at a restart from a checkpoint it reads
// both back, has the server take the same addresses again and gives every
// task instance its old address.  When the step ends, is vacated or is
// rejected the addresses go back.
//
// The files are written and read as the job's owner, in the calling thread
// (no child process, no shell, no file in /tmp): the text is written to a
// private temporary name in the checkpoint directory and renamed into
// place.  Everything read back is checked; a file that does not match the
// step, or an address the server does not give back to the step, fails the
// start, never the daemon.
#pragma once

#include <string>
#include <vector>

class NodeMachineUsage;
class Step;
class TaskInstance;
class ZmStep;

// What the schedd keeps of an Ombrigrid step's addresses.
struct ZmStepVip {
    std::string network;
    std::string masterAddress;
    std::string netmask;
    std::string jobId;                          // the product's job id (the job's id unless the step carries one)
    std::vector<std::string> pmdAddresses;      // per machine entry, in walk order
    std::vector<std::string> instanceAddresses; // per task instance, in walk order
};

namespace ckptproduct {

constexpr int kApiVersion = 410;
constexpr const char* kVipFile = ".ckpt_vip.dat";
constexpr const char* kJobIdFile = ".ombrigrid_job_id.dat";

// One machine entry of the task-instance walk.
struct WalkEntry {
    std::string machine;
    NodeMachineUsage* usage = nullptr;
    int taskInstanceCount = 0;
    std::vector<TaskInstance*> instances;
};

// A parallel step whose step variables carry the Ombrigrid flag.
bool eligible(const Step& step);
// The step's checkpoint directory (ckpt_subdir when absolute, else the
// checkpoint directory, else the initial working directory, joined with
// ckpt_subdir); empty with the reason in err when it is not absolute or
// holds a line break.
std::string checkpointDirectory(const Step& step, std::string& err);
// The walk: nodes, their tasks but the master task, their instances; a new
// entry for each node and each change of machine.  false with err when an
// instance has no machine or a machine has no usage record.
bool walk(Step& step, std::vector<WalkEntry>& out, std::string& err);
// The step's machine count: the machine associations of all its nodes.
int machineCount(Step& step);
// The file's text for the master address, the machine count, the walk and
// the machine entries' addresses.
std::string vipFileText(const std::string& master, int machines, const std::vector<WalkEntry>& entries,
                        const std::vector<std::string>& pmd);

// The first start: addresses, the alias mount, the file's text.  0, or -1
// with the texts in errors (the addresses then given back).
int addOmbrigridVirtualInfo(ZmStep& step, std::string& text, std::string& errors);
// The restart: the file read back as `user`, checked against the step, the
// addresses taken again at the server, a new alias mounted.
int addOmbrigridVirtualRestartInfo(ZmStep& step, const std::string& user, std::string& errors);
// The job-id file: the id and one NUL byte.
int addOmbrigridJobIdInfo(ZmStep& step, const std::string& user, std::string& errors);
// Gives the step's addresses back (once) and removes the alias.
void releaseVirtualAddresses(ZmStep& step);
// The steps whose addresses go back when they end, are vacated or are
// rejected: eligible ones that are not MPICH steps.
bool releasesAtEnd(const Step& step);

// Creates `dir` with its missing parents and writes `name` in it with
// exactly `content`, as `user` (never root): a private temporary name,
// then a rename over the old file.  0, or -1 with the reason in errors.
int writeAsUser(const std::string& user, const std::string& dir, const std::string& name, const std::string& content,
                std::string& errors);
// Reads at most `limit` bytes of the regular file `path` as `user` (no
// link is followed).  0; -1 with the reason in errors when the user cannot
// be taken on; a negative errno when the file cannot be read.
int readAsUser(const std::string& user, const std::string& path, size_t limit, std::string& content,
               std::string& errors);

// The whole of the step start's part: the first start or the restart of an
// eligible step (others answer 0 at once).  On failure the step's messages
// get the texts, the addresses are given back, and -1 is answered: the
// caller rejects the step.
int startFiles(ZmStep& step, const std::string& owner);

} // namespace ckptproduct
