// Mail to a job's owner when one of its steps reaches a state the owner
// asked to hear about, and the tracker run at those states.
//
// notifyUser decides between the two: an API job gets neither; Running
// runs the tracker only; Completed, Rejected, Removed, Vacated and Not Run
// run the tracker and then, unless the step is marked for no mail or is of
// job type 3, sendMail, which applies the step's notification setting
// (always, error, start, never, complete), picks the recipient (the
// notify_user text, else the owner at the submitting host, else for a step
// of another cluster that cluster's submitting user) and writes one of the
// four bodies.  Mail leaves only through a Mailer: LocalMailer passes the
// addresses to the mail program after "--" and refuses names that are not
// plain mail addresses.
#pragma once

#include <ctime>
#include <functional>
#include <memory>

#include "tqrapi/text/tqstring.h"

class Mailer;
class ScheddStep;
class TaskVars;

class OwnerMail {
public:
    enum MailId : int {
        MAIL_NONRESTARTABLE = 0,
        MAIL_COMPLETION = 1,
        MAIL_NOT_RUNNABLE = 2,
        MAIL_MAX_REJECTS = 3,
        MAIL_START = 4,
    };
    // Notification settings of a step.
    enum Notification : int { ALWAYS = 0, ERROR = 1, START = 2, NEVER = 3, COMPLETE = 4 };

    OwnerMail();

    void notifyUser(ScheddStep* step, int id, int state);
    void sendMail(ScheddStep* step, int id, int state);

    // True when a step with notification `n` mails for (id, state): the
    // filter of sendMail.  `code` is the completion wait status; `error`
    // tells that some machine's status carries a message above level 1.
    static bool wanted(int n, int id, int state, int code, bool error);

    void mailJobCompletion(ScheddStep* step, Mailer& mail, const ::string* extra);
    void mailCompleteNonrestartable(ScheddStep* step, Mailer& mail);
    void mailJobNotRunnable(ScheddStep* step, Mailer& mail);
    void mailJobMaxRejects(ScheddStep* step, Mailer& mail, int state);
    // "%25s %3d %02d:%02d:%02d\n": label, days, hours, minutes, seconds.
    static void mailFormatTime(Mailer& mail, const char* label, int seconds);

    // A mail to a job's owner: through the schedd of `cluster` when it names
    // another cluster, else on this machine.
    static void sendUserMail(const ::string& user, const ::string& submitHost, const ::string& subject,
                             const ::string& message, const ::string* cluster);
    // Whether the name is that of the cluster this schedd belongs to.
    static bool isLocalCluster(const ::string& name);

    // The mailer of one mail: a LocalMailer, or for a step of another
    // cluster (cluster not null) a RemoteMailer for that cluster.
    std::function<std::unique_ptr<Mailer>(const ::string* cluster)> makeMailer;
    // Runs the step's tracker for a state (set by the daemon).
    std::function<void(ScheddStep* step, int state)> invokeTracker;
    std::function<time_t()> now;
    // The hold put on a step at the reject limit: 1 system, else user.
    int rejectHoldType = 0;

private:
    // The state the current mail reports (the step moves to it only after
    // the notice).
    int mailState_ = -1;
    void stepHeader(ScheddStep* step, Mailer& mail, const char* line1);
    static TaskVars* masterTaskVars(ScheddStep* step);
};
