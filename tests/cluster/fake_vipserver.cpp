// tq_fake_vipserver: the cluster tests' stand-in for the checkpoint
// product's outside virtual-address server (no such server exists here).
// It serves the schedd's line protocol (schedd/ckpt/VipServerClient.h),
// one request per connection, and records every request line as it came.
//
//   tq_fake_vipserver --port N --record FILE --pool A.B.C --first K --last L
//                     [--netmask M]
//
// GET hands out the lowest free addresses of A.B.C.K .. A.B.C.L and
// remembers which step got them; USE takes back for a step only addresses
// of the pool that this step got before and nobody holds now (a forged
// address is refused); RELEASE frees them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int port = 0, first = 1, last = 50;
    std::string record, pool = "10.77.0", netmask = "255.255.255.0";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            port = std::atoi(v.c_str());
        else if (k == "--record")
            record = v;
        else if (k == "--pool")
            pool = v;
        else if (k == "--first")
            first = std::atoi(v.c_str());
        else if (k == "--last")
            last = std::atoi(v.c_str());
        else if (k == "--netmask")
            netmask = v;
    }
    if (port <= 0 || record.empty()) {
        std::fprintf(stderr, "usage: tq_fake_vipserver --port N --record FILE [--pool A.B.C --first K --last L]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 16) != 0) {
        std::perror("tq_fake_vipserver: bind");
        return 1;
    }
    std::vector<std::string> addresses;
    for (int i = first; i <= last; ++i) addresses.push_back(pool + "." + std::to_string(i));
    std::map<std::string, std::string> holder;        // address -> step now
    std::map<std::string, std::set<std::string>> had; // step -> addresses it ever got
    for (;;) {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0) continue;
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[512];
        while (in.find('\n') == std::string::npos && in.size() < 65536) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        const std::string line = in.substr(0, in.find('\n'));
        {
            std::ofstream r(record, std::ios::app);
            r << line << "\n";
        }
        std::istringstream ws(line);
        std::string verb, answer = "ERR unknown request";
        ws >> verb;
        std::vector<std::string> w;
        for (std::string x; ws >> x;) w.push_back(x);
        if (verb == "STATUS") {
            answer = "OK " + std::to_string(holder.size()) + " in use";
        } else if (verb == "NETMASK") {
            answer = "OK " + netmask;
        } else if (verb == "GET" && w.size() == 2) {
            int n = std::atoi(w[0].c_str());
            std::string got;
            for (const std::string& a : addresses) {
                if (n <= 0) break;
                if (holder.count(a)) continue;
                holder[a] = w[1];
                had[w[1]].insert(a);
                got += " " + a;
                --n;
            }
            answer = n > 0 ? "ERR the pool is used up" : "OK" + got;
        } else if (verb == "USE" && !w.empty()) {
            answer = "OK";
            for (size_t i = 1; i < w.size(); ++i) {
                const bool mine = had[w[0]].count(w[i]) && (!holder.count(w[i]) || holder[w[i]] == w[0]);
                if (!mine) answer = "ERR " + w[i] + " is not an address of step " + w[0];
            }
            if (answer == "OK")
                for (size_t i = 1; i < w.size(); ++i) holder[w[i]] = w[0];
        } else if (verb == "RELEASE") {
            for (const std::string& a : w) holder.erase(a);
            answer = "OK";
        }
        answer += "\n";
        ssize_t ignored = write(c, answer.data(), answer.size());
        (void)ignored;
        close(c);
    }
}
