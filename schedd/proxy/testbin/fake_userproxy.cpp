// A stand-in for tquserproxy in the schedd's unit tests (never installed):
// it answers the channel as $TQ_FAKE_PROXY says.
//   ready0     the first stage refuses: 0 and a reason
//   die        ends before anything is read or written
//   ack:N      ready 1, reads the lists, acknowledges with N (0: and a text)
//   hold       ready 1, then waits for the end of its input
//   parse:F    ready 1, takes the command file, answers the job flag F (1:
//              and a job of one step; 2: and a parser message on stderr);
//              parse:1+cluster gives the job the record a cluster_list gives,
//              parse:1+sa marks its step scale-across (cluster_option)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqrapi/job/Job.h"
#include "tqrapi/job/StepParts.h"
#include "tqrapi/log/TqError.h"
#include "tqrapi/record/Element.h"
#include "tqrapi/stream/PipedNetFile.h"
#include "tqrapi/stream/TqStream.h"

int main() {
    tq_job_model_init();
    const char* m = std::getenv("TQ_FAKE_PROXY");
    std::string mode = m ? m : "";
    if (mode == "die") return 3;
    TqStream in(new FileDesc(0, false), true), out(new FileDesc(1, false), true);
    in.set_timeout(30);
    in.decode();
    out.encode();
    Element* e = nullptr;
    int ok = Element::route_decode(in, e);
    if (!ok || !e || e->sub_type() != 18) {
        int zero = 0;
        string why("fake: not a credential\n");
        out.route(zero);
        out.route(why);
        out.endofrecord(TRUE);
        return 1;
    }
    tq_release_element(e);
    if (mode == "ready0") {
        int zero = 0;
        string why("fake: no\n");
        out.route(zero);
        out.route(why);
        out.endofrecord(TRUE);
        return 1;
    }
    int one = 1;
    out.route(one);
    out.endofrecord(TRUE);
    if (mode == "hold") {
        char c;
        while (read(0, &c, 1) > 0) {}
        return 0;
    }
    if (mode.rfind("ack:", 0) == 0) {
        int ack = std::atoi(mode.c_str() + 4);
        in.skiprecord();
        Vector<string> list(0, 5);
        tq_route_item(in, list);
        // Before the answer: the schedd ends the child once it has it.
        std::fprintf(stderr, "fake diagnostic\n");
        out.route(ack);
        if (ack == 0) {
            string text("fake message\n");
            out.route(text);
        }
        out.endofrecord(TRUE);
        char c;
        while (read(0, &c, 1) > 0) {}
        return 0;
    }
    if (mode.rfind("parse:", 0) == 0) {
        int flag = std::atoi(mode.c_str() + 6);
        out.route(one);
        out.endofrecord(TRUE);
        FileDesc* sink = FileDesc::open("/dev/null", 1);
        in.skiprecord();
        PipedNetFile pf(string("jcf"), sink, nullptr, &in, &out);
        try {
            pf.receiveFile();
        } catch (TqError* err) {
            delete err;
            return 4;
        }
        delete sink;
        out.route(flag);
        out.endofrecord(TRUE);
        if (flag == 2) {
            std::fprintf(stderr, "parser: line 3: bad\n");
            return 255;
        }
        if (flag == 1) {
            Job* job = Job::allocate();
            job->number = 77;
            Step* step = Step::allocate();
            Node* node = Node::createNew();
            Task* task = Task::createNew();
            task->isMaster = 1;
            task->taskVars()->executable(string("/from/the/proxy"));
            node->addTask(task);
            step->addNode(node);
            job->addStep(step);
            if (mode.find("+sa") != std::string::npos) step->stepVars().flags |= TQ_STEPVARS_SCALE_ACROSS;
            if (mode.find("+cluster") != std::string::npos) {
                ClusterInfo* ci = ClusterInfo::createNew();
                ci->clusterList.insert(string("beta"));
                job->clusterInfo(ci);
            }
            out.setRouteFlag(0x8200008c);
            Element* je = job;
            tq_route_item(out, je);
            out.endofrecord(TRUE);
        }
        return flag == 1 ? 0 : 255;
    }
    return 5;
}
