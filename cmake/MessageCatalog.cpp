// tq_catalog_gen: collects the catalogued messages of the programs' sources
// into a gencat message file.
//
//   tq_catalog_gen OUT.msg SOURCE...
//
// A catalogued message is a call dprintfx(MASK, SET, NUMBER, "text" ...) or
// dprintfToBuf(BUF, MASK, SET, NUMBER, "text" ...) whose set and number are
// decimal literals and whose text is one or more adjacent string literals
// (a text given by a macro or a variable is not collected; the program
// prints its built-in text).  A set and number that two places give
// different texts, or that a place gives by a macro or a variable, are left
// out, with a comment line naming them: a text of the catalogue replaces the
// built-in one wherever its arguments agree, so it must be the one text of
// its number.  Exit 0, or 1 when a file cannot
// be read or written.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Arg {
    bool isNumber = false;
    bool isText = true; // only string literals
    bool empty = true;
    long number = 0;
    std::string text; // the literals' bytes
};

// Decodes the C string literal at s[i] == '"' onto out; answers the index
// after it.
size_t readString(const std::string& s, size_t i, std::string* out) {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
        char c = s[i];
        if (c != '\\' || i + 1 >= s.size()) {
            out->push_back(c);
            continue;
        }
        c = s[++i];
        switch (c) {
            case 'n': out->push_back('\n'); break;
            case 't': out->push_back('\t'); break;
            case 'r': out->push_back('\r'); break;
            case 'a': out->push_back('\a'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'v': out->push_back('\v'); break;
            case 'x': {
                int v = 0, n = 0;
                while (i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) && n < 2) {
                    v = v * 16 + std::stoi(std::string(1, s[++i]), nullptr, 16);
                    ++n;
                }
                out->push_back(static_cast<char>(v));
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    int v = c - '0', n = 1;
                    while (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' && n < 3) {
                        v = v * 8 + (s[++i] - '0');
                        ++n;
                    }
                    out->push_back(static_cast<char>(v));
                } else {
                    out->push_back(c); // \" \\ \' \?
                }
        }
    }
    return i + 1;
}

// Skips a comment, a character literal or a raw-less string at i; answers
// the index after it, or i when there is none.
size_t skipNonCode(const std::string& s, size_t i) {
    if (s.compare(i, 2, "//") == 0) {
        size_t e = s.find('\n', i);
        return e == std::string::npos ? s.size() : e;
    }
    if (s.compare(i, 2, "/*") == 0) {
        size_t e = s.find("*/", i + 2);
        return e == std::string::npos ? s.size() : e + 2;
    }
    if (s[i] == '\'') {
        size_t j = i + 1;
        while (j < s.size() && s[j] != '\'') j += s[j] == '\\' ? 2 : 1;
        return j + 1;
    }
    if (s[i] == '"') {
        std::string ignored;
        return readString(s, i, &ignored);
    }
    return i;
}

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads the arguments of the call whose "(" is at i.
std::vector<Arg> readArgs(const std::string& s, size_t i) {
    std::vector<Arg> args(1);
    int depth = 0;
    for (++i; i < s.size();) {
        size_t j = skipNonCode(s, i);
        if (j != i) {
            Arg& a = args.back();
            if (s[i] == '"' && depth == 0) {
                readString(s, i, &a.text);
                a.empty = false;
            } else if (s[i] == '\'' && depth == 0) {
                a.isText = false;
                a.empty = false;
            }
            i = j;
            continue;
        }
        const char c = s[i];
        if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth-- == 0) break;
        } else if (c == ',' && depth == 0) {
            args.emplace_back();
            ++i;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(c))) {
            Arg& a = args.back();
            if (std::isdigit(static_cast<unsigned char>(c)) && a.empty) {
                size_t e = i;
                while (e < s.size() && identChar(s[e])) ++e;
                const std::string word = s.substr(i, e - i);
                bool digits = true;
                for (char d : word) digits = digits && std::isdigit(static_cast<unsigned char>(d));
                a.empty = false;
                a.isText = false;
                if (digits && word.size() < 9) {
                    a.isNumber = true;
                    a.number = std::stol(word);
                }
                i = e;
                continue;
            }
            a.isNumber = false;
            a.isText = false;
            a.empty = false;
        }
        ++i;
    }
    return args;
}

// The message in gencat's quoted form.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\%03o", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tq_catalog_gen OUT.msg SOURCE...\n");
        return 2;
    }
    std::map<std::pair<long, long>, std::string> texts;
    std::set<std::pair<long, long>> conflicts;
    for (int f = 2; f < argc; ++f) {
        std::ifstream in(argv[f], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "tq_catalog_gen: cannot read %s\n", argv[f]);
            return 1;
        }
        std::stringstream buf;
        buf << in.rdbuf();
        const std::string s = buf.str();
        for (size_t i = 0; i < s.size();) {
            size_t j = skipNonCode(s, i);
            if (j != i) {
                i = j;
                continue;
            }
            if (!identChar(s[i]) || (i > 0 && identChar(s[i - 1]))) {
                ++i;
                continue;
            }
            size_t e = i;
            while (e < s.size() && identChar(s[e])) ++e;
            const std::string word = s.substr(i, e - i);
            size_t p = e;
            while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
            const size_t skip = word == "dprintfx" ? 0 : word == "dprintfToBuf" ? 1 : std::string::npos;
            if (skip == std::string::npos || p >= s.size() || s[p] != '(') {
                i = e;
                continue;
            }
            std::vector<Arg> args = readArgs(s, p);
            i = p + 1;
            if (args.size() < skip + 4) continue;
            const Arg& set = args[skip + 1];
            const Arg& number = args[skip + 2];
            const Arg& text = args[skip + 3];
            if (!set.isNumber || !number.isNumber) continue;
            const auto key = std::make_pair(set.number, number.number);
            // A text given by a macro or a variable cannot be collected, and
            // no other place's text may stand in for it.
            if (!text.isText || text.empty) {
                conflicts.insert(key);
                continue;
            }
            auto it = texts.find(key);
            if (it == texts.end()) {
                texts[key] = text.text;
            } else if (it->second != text.text) {
                conflicts.insert(key);
            }
        }
    }
    std::ofstream out(argv[1], std::ios::trunc);
    out << "$ talvo.cat: the catalogued messages of the Talvoren programs, collected from their sources\n"
        << "$ at build time (cmake/MessageCatalog.cpp).  A translation keeps the $set lines and the\n"
        << "$ numbers and the conversions (%1$s ...) of each text.\n";
    for (const auto& k : conflicts)
        out << "$ set " << k.first << " number " << k.second
            << " is left out: its places give different texts, or one gives it by name\n";
    out << "$quote \"\n";
    long current = -1;
    for (const auto& [k, text] : texts) {
        if (conflicts.count(k)) continue;
        if (k.first != current) {
            out << "$set " << k.first << "\n";
            current = k.first;
        }
        out << k.second << " " << quoted(text) << "\n";
    }
    out.close();
    if (!out) {
        std::fprintf(stderr, "tq_catalog_gen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
