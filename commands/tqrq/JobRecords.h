// The job query records of tqrq.
//
// tqrq never lists from the job model the resource manager sends: each job
// of an answer first becomes a tree of flat records (a TQQ_JOB with its
// TQQ_STEP records, each step with its machines, adapter requirements,
// limits and nodes, each node with its machines and tasks, each task with
// its instances), in which every text is an owned copy (malloc'd) and every
// number is already in the form the listings print.  The listings read only
// these records.
//
// Every record is one zero-filled block; an array of sub-records holds
// count + 1 pointers, the last one null, and is null when the count is
// below 1.  A job record keeps one counted reference on its Job, a step
// record one on its Step.  Memory exhaustion ends the program through
// OutOfMemory; a builder never answers a partly built record.
#pragma once

#include <cstdint>
#include <vector>

class Job;
class Step;
class Node;
class Task;
class TaskInstance;
class CpuUsage;
class StepVars;

struct TQQ_STEP;
struct TQQ_MACH;

// One CPU usage as text.
struct TQQ_TASK_CPU {
    char* cpu_usage;
};

struct TQQ_MACH {
    char* name;
    char* status_name; // node records only: the step status of the machine, or "IDLE"
    int cpu_usage_count;
    TQQ_TASK_CPU** cpu_usage;
};

struct TQQ_TASK_INST {
    int task_id;
    TQQ_MACH* machine; // name only; null without a machine
    int cpu_usage_count;
    TQQ_TASK_CPU** cpu_usage;
};

struct TQQ_TASK {
    int master;
    char* executable;
    char* arguments;
    char* resources;
    int instance_count;
    TQQ_TASK_INST** instances;
};

struct TQQ_NODE {
    char* name;
    int min;
    int max;
    char* requirements;
    char* preferences;
    int machine_count;
    TQQ_MACH** machines;
    int task_count;
    TQQ_TASK** tasks;
    char* resources;
};

// An adapter requirement of the step (not owned; the model has none yet).
struct TQQ_ADAPTER_REQ {
    const void* adapter_req;
};

// Fourteen (hard, soft) pairs, hard first.
struct TQQ_LIMITS {
    int64_t cpu_hard, cpu_soft;
    int64_t data_hard, data_soft;
    int64_t core_hard, core_soft;
    int64_t file_hard, file_soft;
    int64_t rss_hard, rss_soft;
    int64_t stack_hard, stack_soft;
    int64_t step_cpu_hard, step_cpu_soft;
    int64_t wall_clock_hard, wall_clock_soft;
    int ckpt_hard, ckpt_soft;
    int64_t as_hard, as_soft;
    int64_t nproc_hard, nproc_soft;
    int64_t memlock_hard, memlock_soft;
    int64_t locks_hard, locks_soft;
    int64_t nofile_hard, nofile_soft;
};

struct TQQ_SWITCH; // never filled
struct TQQ_USAGE {
    char* text;
};

struct TQQ_JOB {
    int version; // always 10
    int job_number;
    char* job_name;
    char* schedd_host;
    char* submit_host;
    int queue_date;
    char* owner;
    char* unix_group;
    int step_count;
    TQQ_STEP** steps;
    Job* job; // counted reference
    char* scheduler_id;
};

// Flag bits of TQQ_STEP::flags.
enum : int {
    TQQ_USER_HOLD = 0x4,
    TQQ_SYSTEM_HOLD = 0x8,
    TQQ_CKPT_2 = 0x80,
    TQQ_CKPT_YES = 0x100,
    TQQ_CKPT_INTERVAL = 0x200,
    TQQ_SERIAL = 0x400,
    TQQ_PARALLEL = 0x800,
    TQQ_PVM = 0x1000,
    TQQ_BATCH = 0x8000,
    TQQ_INTERACTIVE = 0x10000,
    TQQ_SHARED_0 = 0x20000,
    TQQ_SHARED_1 = 0x40000,
    TQQ_SHARED_2 = 0x80000,
    TQQ_NOT_SHARED = 0x100000,
    TQQ_NO_RESTART = 0x200000,
    TQQ_RESTART = 0x400000,
    TQQ_CHECKPOINTING = 0x800000,
    TQQ_SLICE_NOT_SHARED = 0x4000000,
    TQQ_MOVE_HOLD = 0x8000000,
    TQQ_DSTG_1 = 0x20000000,
    TQQ_DSTG_2 = 0x40000000,
};

struct TQQ_STEP {
    int job_number;
    int step_number;
    char* id_host;
    char* step_name;
    int step_type; // 0 serial, 1 parallel, 2 PVM
    int mpich;
    int job_type; // 1 interactive, else 0
    int dispatch_time;
    int extra_time;
    int completion_date;
    int completion_code;
    int flags;
    int state;
    int machine_count;
    TQQ_MACH** machines;
    char* dependency;
    char* dstg_dependency;
    char* task_geometry;
    int bulk_transfer;
    int adapter_req_count;
    TQQ_ADAPTER_REQ** adapter_reqs;
    char* account;
    char* blocking;
    TQQ_LIMITS* limits;
    int checkpoint;
    char* class_name;
    char* comment;
    char* error;
    int64_t image_size;
    char* iwd;
    char* shell;
    char* group;
    char* input;
    char* output;
    int notification;
    char* notify_user;
    int restart;
    int hold_until;
    TQQ_SWITCH* switch_data; // always null
    int node_count;
    TQQ_NODE** nodes;
    TQQ_JOB* job_rec; // not owned
    Step* step;       // counted reference
    int restart_same_nodes;
    int restart_from_ckpt;
    char* ckpt_dir;
    char* ckpt_file;
    char* ckpt_exec_dir;
    int large_page;
    int preemptable;
    const void* preempt_wait_list;
    int preempt_wait_count;
    char* rset;
    char* mcm_affinity;
    char* task_affinity;
    int cpus_per_core;
    int parallel_threads;
    char* preemption_text; // empty for a step its user preempted
    int coschedule;
    int smt_required;
    int ombrigrid_job;
    int ombrigrid_job_id;
    char* virtual_ip;
    int fanout;
    char* cluster_option;
};

// One row of the standard listing.
struct TQQ_STATUS_LINE {
    int rank;
    int submit_time;
    char* text;
};

// ---- builders ----------------------------------------------------------------------
TQQ_JOB* Create_TQQ_JOB(Job* job);
TQQ_STEP* Create_TQQ_STEP(Step* step, TQQ_JOB* job);
TQQ_NODE* Create_TQQ_NODE(Node* node, TQQ_STEP* step_rec, Step* step);
TQQ_TASK* Create_TQQ_TASK(Task* task, TQQ_NODE* node);
TQQ_TASK_INST* Create_TQQ_TASK_INST(TaskInstance* inst, TQQ_TASK* task);
TQQ_TASK_CPU* Create_TQQ_TASK_CPU(const CpuUsage* usage);
// The machine `name`; with a step its status name in the step's list, with a
// node its CPU usages there.
TQQ_MACH* Create_TQQ_MACH(const char* name, Step* step, Node* node);
TQQ_LIMITS* Create_TQQ_LIMITS(StepVars* vars);
TQQ_ADAPTER_REQ* Create_TQQ_ADAPTER_REQ(const void* req);

// ---- release: each frees what the record owns and its reference ----------------------
// Free_TQQ_JOB frees the job record's block too (the caller's pointer);
// the others leave the block to its owning array, as their release does.
void Free_TQQ_JOB(TQQ_JOB* job);
void Free_TQQ_STEP(TQQ_STEP* step);
void Free_TQQ_NODE(TQQ_NODE* node);
void Free_TQQ_TASK(TQQ_TASK* task);
void Free_TQQ_TASK_INST(TQQ_TASK_INST* inst);
void Free_TQQ_MACH(TQQ_MACH* mach);
void Free_TQQ_ADAPTER_REQ(TQQ_ADAPTER_REQ* req);
void Free_TQQ_TASK_CPU(TQQ_TASK_CPU* cpu);
void Free_TQQ_USAGE(TQQ_USAGE* usage);
void Free_TQQ_SWITCH(TQQ_SWITCH* sw);
TQQ_SWITCH* Create_TQQ_SWITCH();

// The rows of the standard listing, in the order their steps were listed.
extern std::vector<TQQ_STATUS_LINE*> query_status_lines;
// Frees every row and empties the vector.
void free_query_status_lines();
