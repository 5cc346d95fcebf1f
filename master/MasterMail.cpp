// The master's mail: obituaries of daemons, the restart limit, mail to the
// administrators.
#include "master/Master.h"

#include "master/MasterInternal.h"

// ---- mail ------------------------------------------------------------------------------------

std::string Master::adminRecipients() {
    MasterParams p = params();
    std::string r;
    // An empty result tells the callers to send no mail. Only the first entry is tested, so a list
    // that starts with an empty name counts as no administrators. Otherwise a space follows each
    // name: a and b give "a b ".
    if (p.admins.empty() || p.admins.front().empty()) return r;
    for (const std::string& a : p.admins) r += a + " ";
    return r;
}

// Mails the administrators that a daemon ended, with the last lines of the log at `logPath`.
// `status` is an encoded wait status, not a plain exit code.
void Master::obituary(int status, const std::string& name, const std::string& path, const std::string& logPath) {
    dprintfx(D_DAEMON, "Entering Master::obituary\n");
    MasterParams p = params();
    const std::string to = adminRecipients();
    if (!p.publishObituaries || to.empty()) {
        dprintfx(D_DAEMON, "Leaving Master::obituary\n");
        return;
    }
    dprintfx(D_DAEMON, "Sending obituary to %s\n", to.c_str());
    // The log is read here, in the process: no shell and no temporary copy.
    std::vector<std::string> tail;
    // A log that cannot be read does not hold the mail back: `opened` is kept, and the body then
    // says so between the same two heading lines.
    bool opened = masterTailLines(logPath, p.obituaryLines, &tail);
    const std::string me = localName();
    LocalMailer mail;
    mail.initialize(to.c_str(), "", subjectLine("Talvoren Problem\n").c_str());
    // The low seven bits hold the signal; when they are zero, the next byte is the exit code. A
    // status of 9 reads as signal 9, while 256 has no signal bits and gives (256 >> 8) & 0xFF = 1.
    if (status & 0x7F)
        addText(mail,
                formatText("\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(), me.c_str(), status & 0x7F));
    else
        addText(mail, formatText("\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n", name.c_str(),
                                 path.c_str(), me.c_str(), (status >> 8) & 0xFF));
    addText(mail, formatText("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", p.obituaryLines,
                             name.c_str()));
    if (opened) {
        for (const std::string& l : tail) addText(mail, l);
    } else {
        dprintfx(D_ALWAYS, "Can't open %s\n", logPath.c_str());
        addText(mail, formatText("Can't open %s\n", logPath.c_str()));
    }
    addText(mail, formatText("\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", p.obituaryLines,
                             name.c_str()));
    mail.send();
    dprintfx(D_DAEMON, "Leaving Master::obituary\n");
}

// Only tells the administrators; nothing here stops a daemon or the master. The number mailed is
// the bounded budget from masterRestartBudget, so a configured 500 is reported as 120.
void Master::mail_exceeded_restarts_per_hour(const char* name) {
    dprintfx(D_DAEMON, "Entering Master::mail_exceeded_restarts_per_hour\n");
    const std::string to = adminRecipients();
    if (!to.empty()) {
        dprintfx(D_DAEMON, "Sending mail to %s\n", to.c_str());
        LocalMailer mail;
        mail.initialize(to.c_str(), "", subjectLine("Talvoren Problem\n").c_str());
        addText(mail, "HELP!\n\n");
        addText(mail, formatText("The Talvo_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                                 localName().c_str(), params().restartsPerHour, name));
        addText(mail, "Talvoren will be terminated.\n");
        mail.send();
        dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
        dprintfx(D_ALWAYS, "Talvoren will be terminated.\n");
    }
    dprintfx(D_DAEMON, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

// With `lines` at 0 or below the mail is just `text`, as MasterFsHost::fsMail asks for; a positive
// count adds that many last lines of the master's own log. A null `subject` becomes an empty one
// in subjectLine.
void Master::mail_to_admin(const char* subject, const char* text, int lines) {
    dprintfx(D_DAEMON, "Entering Master::mail_to_admin\n");
    const std::string to = adminRecipients();
    if (to.empty()) return;
    MasterParams p = params();
    dprintfx(D_DAEMON, "Sending mail to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to.c_str(), "", subjectLine(subject).c_str());
    // `text` is an argument and not the format, so a percent sign in it is not taken as a
    // conversion.
    addText(mail, formatText("%s\n\n", text));
    if (lines > 0) {
        addText(mail, formatText("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines,
                                 p.masterLog.c_str()));
        std::vector<std::string> tail;
        if (masterTailLines(p.masterLog, lines, &tail)) {
            for (const std::string& l : tail) addText(mail, l);
        } else {
            dprintfx(D_ALWAYS, "Can't open %s\n", p.masterLog.c_str());
            addText(mail, formatText("Can't open %s\n", p.masterLog.c_str()));
        }
        addText(mail,
                formatText("\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines, p.masterLog.c_str()));
    }
    mail.send();
    dprintfx(D_DAEMON, "Leaving Master::mail_to_admin\n");
}
