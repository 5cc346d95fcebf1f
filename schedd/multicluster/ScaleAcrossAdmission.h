// The class checks of a scale-across job that arrives from another
// cluster: every step's class must admit scale-across scheduling and its
// wall clock limits must lie within the class's; then the steps get the
// class's default resource requirements where the user gave none.
#pragma once

#include <string>

class TqStanzaSet;
class ZmJob;

// 0 admitted (the defaults applied), -1 refused with the reason in
// `message`.  A job whose first step is not scale-across is admitted
// untouched.  The caller holds the job's lock.
int scaleAcrossClassAdmission(ZmJob& job, const TqStanzaSet& classes, std::string& message);
