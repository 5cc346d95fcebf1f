// Job queue throughput: jobs of two steps stored through JobQueue and
// scanned back, and a scan of many stored jobs beside decoding the same
// records from memory (what the file costs over the decoding itself).
//
//   jobqueue_bench [dir] [jobs to store] [jobs to scan]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tqrapi/queue/JobQueue.h"

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Job* makeJob(int key) {
  Job* j = Job::allocate();
  j->get_ref("bench");
  j->id(string("bench.host.") + string(key));
  j->number = key;
  j->jobQueueKey = key;
  j->owner = "alice";
  j->executables.insert("/home/alice/bin/prog");
  for (int i = 0; i < 2; ++i) {
    Step* s = Step::allocate();
    s->number = i;
    s->stepVars().className = "batch";
    s->stepVars().iwd = "/home/alice/work";
    s->addMachine("node1.example")->update(Status::PENDING);
    j->addStep(s);
  }
  return j;
}

void cleanup(const std::string& path) {
  ::unlink((path + ".pag").c_str());
  ::unlink((path + ".dir").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  int storeN = argc > 2 ? std::atoi(argv[2]) : 10000;
  int scanN = argc > 3 ? std::atoi(argv[3]) : 100000;
  std::string path = dir + "/jobqueue_bench." + std::to_string(::getpid());

  // 1. Store jobs of two steps, then scan them back.
  cleanup(path);
  {
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
    double t0 = now();
    for (int k = 1; k <= storeN; ++k) {
      Job* j = makeJob(k);
      if (q.store(*j) != 0) {
        std::fprintf(stderr, "store failed at %d\n", k);
        return 1;
      }
      j->rel_ref("bench");
    }
    double t1 = now();
    int n = q.scan(+[](Job* j) {
      j->get_ref("bench");
      j->rel_ref("bench");
      return 0;
    });
    double t2 = now();
    std::printf("store %d jobs (2 steps each): %.3f s, %.0f jobs/s (each on disk before it returns)\n", storeN,
                t1 - t0, storeN / (t1 - t0));
    std::printf("scan  %d jobs: %.3f s, %.0f jobs/s\n", n, t2 - t1, n / (t2 - t1));
  }
  cleanup(path);

  // 2. Many stored jobs: scan against decoding the same records in memory.
  std::vector<std::string> jobs, steps;
  {
    Job* j = makeJob(1);
    jobs.push_back(JobQueue::encodeRecord(*j));
    steps.push_back(JobQueue::encodeRecord(*j->stepAt(0)));
    j->rel_ref("bench");
  }
  {
    JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr, 2);
    // Stored in batches of one journal entry per job; the files hold them all.
    for (int k = 1; k <= scanN; ++k) {
      Job* j = makeJob(k);
      std::vector<std::string> st{JobQueue::encodeRecord(*j->stepAt(0)), JobQueue::encodeRecord(*j->stepAt(1))};
      q.store_().storeJob(k, JobQueue::encodeRecord(*j), st);
      j->rel_ref("bench");
    }
    q.compress();
    double t0 = now();
    int n = q.scan(+[](Job* j) {
      j->get_ref("bench");
      j->rel_ref("bench");
      return 0;
    });
    double t1 = now();
    std::vector<tq::queue::QueueStore::StepRecord> recs{{0, steps[0]}, {1, steps[0]}};
    for (int k = 0; k < scanN; ++k) {
      Job* j = JobQueue::buildJob(jobs[0], recs);
      j->rel_ref("bench");
    }
    double t2 = now();
    std::printf("scan %d stored jobs: %.3f s, %.0f jobs/s\n", n, t1 - t0, n / (t1 - t0));
    std::printf("decode %d jobs from memory: %.3f s, %.0f jobs/s\n", scanN, t2 - t1, scanN / (t2 - t1));
    std::printf("scan / decode time ratio: %.2f\n", (t1 - t0) / (t2 - t1));
  }
  cleanup(path);
  return 0;
}
