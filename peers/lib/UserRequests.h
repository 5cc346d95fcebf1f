// A user's requests to a schedd that no command of the delivery sends yet:
// Query (31) and MakeReservationCmd (123), for the cluster tests, the
// query benchmark and the request tests.  Without a host the request goes
// to the schedd's Unix socket in COMM (the kernel tells the schedd who
// asks); with a host over TCP, the parameters carrying a MUNGE credential.
#pragma once

#include <string>
#include <vector>

#include "tqrapi/job/JobParms.h"
#include "tqrapi/job/Reservation.h"

class Job;
class TqStream;

// One job of a query's answer: its id, its owner and the ids of the steps
// that came with it.
struct PeerQueriedJob {
    std::string id;
    std::string owner;
    std::vector<std::string> steps;
    // Each step's reservation id (empty: none), beside `steps`.
    std::vector<std::string> reservations;
};

// Reads a query's answer: routed jobs until the ending integer element.
// Answers the ending integer's value (9), or -1 when the answer breaks off
// or holds something else; the jobs read so far are in *jobs.
int peerReadQueryAnswer(TqStream& s, std::vector<PeerQueriedJob>* jobs);

struct PeerUserTarget {
    std::string host; // empty: the Unix socket in `comm`
    int port = 9605;
    std::string comm = "/tmp";
    std::string mungeSocket;
    int timeoutMs = 10000;
};

// Sends the query (the parameters' uid and user name are the caller's
// claims; with a host they are signed through munged) and reads the
// answer.  Answers the ending integer, or -1 with the reason in *why.
int peerQuery(const PeerUserTarget& t, QueryParms& parms, std::vector<PeerQueriedJob>* jobs, std::string* why);

// The answer of a reservation request: the return code, the reservation's
// number and the schedd's name.
struct PeerReservationAnswer {
    int rc = 0;
    int number = -1;
    std::string host;
};
// Sends the request and reads its answer; false with the reason when the
// exchange breaks off.
bool peerMakeReservation(const PeerUserTarget& t, TqMakeReservationParms& parms, PeerReservationAnswer* out,
                         std::string* why);
