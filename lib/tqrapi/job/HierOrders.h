// Orders that travel down the tree of startds.  Their delivery belongs to
// the hierarchical communication; the library's deliver() only releases the
// sender.
#pragma once

#include "thread/Semaphore.h"
#include "tqrapi/job/Job.h"

class HierarchicalCommunique;

class JobStartOrder : public Context {
 public:
  JobStartOrder() = default;
  ~JobStartOrder() override;
  int sub_type() const override { return TQ_TYPE_JOB_START_ORDER; }
  const char* type_name() const override { return "JobStartOrder"; }
  using Context::type_name;
  int encode(TqStream& s) override;
  int decode(TQ_Specification id, TqStream& s) override;
  Element* fetch(TQ_Specification id) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int insert(TQ_Specification id, Element* e) override;
  virtual void deliver(Semaphore* done, int&, HierarchicalCommunique&) {
    if (done) done->v();
  }

  void setJob(Job* job);
  Job* job() const { return job_; }

  string stepId;
  int command = 0;

 private:
  Job* job_ = nullptr;
};

class HierJobCmd : public TqTableRecord<HierJobCmd, TQ_TYPE_HIER_JOB_CMD> {
 public:
  static std::span<const TqField<HierJobCmd>> fieldTable();
  const char* type_name() const override { return "HierJobCmd"; }
  using Context::type_name;
  virtual void deliver(Semaphore* done, int&, HierarchicalCommunique&) {
    if (done) done->v();
  }
  string stepId;
  int command = 0;
  time_t dispatchTime = 0;
  Vector<string> machines{0, 5};
};

class HierMasterPort : public TqTableRecord<HierMasterPort, TQ_TYPE_HIER_MASTER_PORT> {
 public:
  static std::span<const TqField<HierMasterPort>> fieldTable();
  const char* type_name() const override { return "HierMasterPort"; }
  using Context::type_name;
  virtual void deliver(Semaphore* done, int&, HierarchicalCommunique&) {
    if (done) done->v();
  }
  int port = 0;
  string host;
  string stepId;
};
