// Command lines and settings files of the stand-in peers.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct PeerOptions {
    bool version = false;
    std::string comm;
    std::string configFile;
    std::string recordFile;
    std::string portFile;
    std::string logFile;
    std::optional<bool> silent;
    std::optional<bool> drop;
    bool stay = false;
    std::vector<std::string> allow;
    // Ports given on the command line, by listener name.
    std::map<std::string, int> ports;
    std::optional<int> interval;
    std::optional<int> keyBase;
    // The master double's sending mode: the code, -1 when not sending.
    int sendCode = -1;
    std::string to;
    std::optional<std::string> sendString;
    std::optional<int> sendInt;
    // The central manager's scripted mode: the script file, empty when not
    // scripting.
    std::string script;
    // The central manager schedules by itself (--autonomous).
    std::optional<bool> autonomous;
    // Only the arguments the master gives a daemon ("-f", "-d", "-c COMM",
    // "-C VALUE") were given.
    bool masterForm = true;
};

// Which program-specific options a program takes.
struct PeerOptionSet {
    // "--NAME-port" (or "--port" when the set has one name) per listener.
    std::vector<std::string> listeners;
    bool interval = false;
    bool keyBase = false;
    bool master = false;     // --stay, --send, --to, --string, --int
    bool script = false;     // --script, --to
    bool autonomous = false; // --autonomous
};

// Parses argv[1..]; "" on success, else the message for the user.
std::string parsePeerOptions(int argc, char** argv, const PeerOptionSet& set, PeerOptions* out);

// A decimal or 0x hexadecimal int, with an optional sign; the whole text.
bool parsePeerInt(const std::string& text, int* value);
// "HOST" or "HOST:PORT" into *host and *port (left as they are when the text
// has no part for them); false for a bad port.
bool parsePeerTarget(const std::string& text, std::string* host, int* port);
// "true"/"false" (also yes/no, 1/0, any case).
bool parsePeerBool(const std::string& text, bool* value);

// Reads "KEYWORD = value" lines ('#' starts a comment).  False, with the
// reason, when the file cannot be read or a line has no '='.
bool readPeerSettings(const std::string& path, std::map<std::string, std::string>* out, std::string* why);
