// The autonomous central manager's answers to the queries that its schedd
// passes on for a command of another cluster, from the central manager's own
// view: machines (32: one machine group whose members are the configured
// startd machines), clusters (18: the local cluster), jobs (31: the jobs
// held, with their owners) and classes (119: four vectors, the class names,
// maximum slots, free slots and class constraints, for the one class every
// machine serves).  Each request is the routed QueryParms; an answer of
// records ends with an integer element.  Only a configured schedd of this
// cluster that proves itself a daemon is answered; anything else is
// recorded as refused and its record skipped.
#pragma once

class CommandTable;

void cmSetRemoteQueryRows(CommandTable& t);
