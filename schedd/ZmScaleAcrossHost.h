// The daemon's side of the scale-across steps and of the other clusters'
// state (schedd/multicluster/ScaleAcross.h): the host, the object the
// request handlers find, the scale-across timer's hooks, the start order's
// hand-off and the step reports to other clusters' central managers.  All
// are wired at construction and taken back at destruction.
#pragma once

#include <memory>

class ScaleAcrossHost;
class ScheddScaleAcross;
class ZmDaemon;

class ZmScaleAcross {
public:
    explicit ZmScaleAcross(ZmDaemon& d);
    ~ZmScaleAcross();
    ScheddScaleAcross& scaleAcross() { return *sa_; }

private:
    ZmDaemon& d_;
    std::unique_ptr<ScaleAcrossHost> host_;
    std::unique_ptr<ScheddScaleAcross> sa_;
};

// The default scale-across wait (seconds), used when the local cluster's
// multi-cluster stanza sets no SCALE_ACROSS_WAIT.
constexpr int kScaleAcrossDefaultWait = 300;
