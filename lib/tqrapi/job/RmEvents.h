// Events that the resource manager sends to registered schedulers.
#pragma once

#include "tqrapi/job/Job.h"

class RmEvent : public Context {
 public:
  explicit RmEvent(int type) : type_(type) {}
  int sub_type() const override { return type_; }
  int encode(TqStream& s) override;
  Element* fetch(TQ_Specification id) override;
  using Context::fetch;
  int insert(TQ_Specification id, Element* e) override;
  static std::span<const TqField<RmEvent>> fieldTable();

  time_t time = 0;
  string jobId;
  string stepId;
  int state = 0;
  int oldState = 0;
  string machineName;
  string scheddHost;
  string rmHost;
  string newJobId;
  int code = 0;
  Vector<string> machines{0, 5};

 private:
  int type_;
};

class AddJobRmEvent : public RmEvent {
 public:
  AddJobRmEvent() : RmEvent(TQ_TYPE_ADD_JOB_EVENT) {}
  ~AddJobRmEvent() override;
  void job(Job* j);
  Job* job() const { return job_; }
  int encode(TqStream& s) override;
  int decode(TQ_Specification id, TqStream& s) override;

 private:
  Job* job_ = nullptr;
};

class UpdateStepRmEvent : public RmEvent {
 public:
  UpdateStepRmEvent() : RmEvent(TQ_TYPE_UPDATE_STEP_EVENT) {}
  ~UpdateStepRmEvent() override;
  void step(Step* s);
  Step* step() const { return step_; }
  int encode(TqStream& s) override;
  int decode(TQ_Specification id, TqStream& s) override;

 private:
  Step* step_ = nullptr;
};

class AllJobsRmEvent : public RmEvent {
 public:
  AllJobsRmEvent() : RmEvent(TQ_TYPE_ALL_JOBS_EVENT) {}
  ~AllJobsRmEvent() override;
  void addJob(Job* j);
  UiList<Job>& jobs() { return jobs_; }
  int encode(TqStream& s) override;
  int decode(TQ_Specification id, TqStream& s) override;

 private:
  UiList<Job> jobs_;
};

#define TQ_SIMPLE_RM_EVENT(Name, Type) \
  class Name : public RmEvent {        \
   public:                             \
    Name() : RmEvent(Type) {}          \
  }
TQ_SIMPLE_RM_EVENT(DeleteJobRmEvent, TQ_TYPE_DELETE_JOB_EVENT);
TQ_SIMPLE_RM_EVENT(JobStateChangeRmEvent, TQ_TYPE_JOB_STATE_CHANGE_EVENT);
TQ_SIMPLE_RM_EVENT(MachineConfigRmEvent, TQ_TYPE_MACHINE_CONFIG_EVENT);
TQ_SIMPLE_RM_EVENT(MachineUpdateRmEvent, TQ_TYPE_MACHINE_UPDATE_EVENT);
TQ_SIMPLE_RM_EVENT(MachineDownRmEvent, TQ_TYPE_MACHINE_DOWN_EVENT);
TQ_SIMPLE_RM_EVENT(ResourceManagerUpRmEvent, TQ_TYPE_RM_UP_EVENT);
TQ_SIMPLE_RM_EVENT(ResourceManagerDownRmEvent, TQ_TYPE_RM_DOWN_EVENT);
TQ_SIMPLE_RM_EVENT(JobMgrUpRmEvent, TQ_TYPE_JOB_MGR_UP_EVENT);
TQ_SIMPLE_RM_EVENT(JobMgrDownRmEvent, TQ_TYPE_JOB_MGR_DOWN_EVENT);
TQ_SIMPLE_RM_EVENT(AllMachinesRmEvent, TQ_TYPE_ALL_MACHINES_EVENT);
TQ_SIMPLE_RM_EVENT(JobIdChangedRmEvent, TQ_TYPE_JOB_ID_CHANGED_EVENT);
TQ_SIMPLE_RM_EVENT(MachineUpdateAdapterRmEvent, TQ_TYPE_MACHINE_UPDATE_ADAPTER_EVENT);
#undef TQ_SIMPLE_RM_EVENT
