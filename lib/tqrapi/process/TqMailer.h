// Mail to users and administrators.
//
// One mailer object makes one mail: initialize(user, host, subject), then
// append_line for each piece of the body (taken as given: a piece that
// should end a line carries its own "\n"), then send().
//
// LocalMailer hands the mail to the local mail program, started without a
// shell as {"sendmail", "-oi", "--", address...} with the message on its
// standard input ("To:", "Subject:", a blank line, the body).  The user
// text may hold several names separated by blanks; a name without "@"
// gets "@host" when the host is not empty.  Each address must match
// [A-Za-z0-9._+-]+(@[A-Za-z0-9.-]+)? and not begin with "-", and the
// subject must hold no CR or LF; otherwise the mail is logged and dropped.
#pragma once

#include <functional>
#include <vector>

#include "tqrapi/text/tqstring.h"

class Mailer {
public:
    Mailer() = default;
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;
    virtual ~Mailer();

    virtual void initialize(const ::string& user, const ::string& host, const ::string& subject) = 0;
    // A printf-style piece of the body.
    void append_line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // A literal piece of the body (never used as a format).
    void append_line(const ::string& text) { append_text(text); }
    virtual void append_text(const ::string& text) = 0;
    // 0 when the mail was handed on; negative when refused or failed.
    virtual int send() = 0;
};

class LocalMailer : public Mailer {
public:
    LocalMailer() = default;
    ~LocalMailer() override;

    void initialize(const ::string& user, const ::string& host, const ::string& subject) override;
    void append_text(const ::string& text) override;
    int send() override;

    // The addresses the mail goes to; empty when any name was refused.
    std::vector<::string> addresses() const;
    const ::string& user() const { return user_; }
    const ::string& host() const { return host_; }
    const ::string& subject() const { return subject_; }
    const ::string& body() const { return body_; }

    // The mail program: the build's default until changed (tests point it
    // at a recording script).
    static void setMailProgram(const char* path);
    static ::string mailProgram();
    // The longest a send waits for the mail program, in milliseconds.
    static void setSendTimeout(int ms);

    // True for a name that may go on the mail program's command line.
    static bool validAddress(const char* address);

protected:
    ::string user_;
    ::string host_;
    ::string subject_;
    ::string body_;
    bool initialized_ = false;
};

// A mailer that carries the name of the cluster whose user gets the mail.
class ClusterMailer : public LocalMailer {
public:
    void setCluster(const ::string& cluster) { cluster_ = cluster; }
    const ::string& cluster() const { return cluster_; }

protected:
    ::string cluster_;
};

// Mail for a user of another cluster.  Delivery goes through the daemon's
// path to that cluster's schedd, which the daemon installs with
// setDelivery; without it the mail is logged and dropped.
class RemoteMailer : public ClusterMailer {
public:
    using Delivery = std::function<int(const ::string& cluster, const ::string& user, const ::string& host,
                                       const ::string& subject, const ::string& body)>;
    int send() override;
    static void setDelivery(Delivery d);
};
