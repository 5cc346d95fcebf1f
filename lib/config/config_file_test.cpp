/*
 * Exercises the configuration reader from text to typed values: parsing of lines and stanzas,
 * reference expansion, error messages with file and line, and the defaults and checks of
 * ConfigKeys. Most tests pass text straight to the reader through a small helper, while the later
 * ones write real files to a scratch directory to test which files are refused. A recurring rule
 * is that a load is all or nothing: on failure the errors are filled and the earlier set stays as
 * it was. Expected line numbers count from 1 and must be adjusted whenever a sample text is
 * edited.
 */
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/ConfigFileReader.h"
#include "config/ConfigKeys.h"

namespace {

// Outcome of one load. The errors are kept beside the set so that a failed assertion can print
// them.
struct Loaded {
    bool ok;
    ConfigFileSet set;
    std::vector<std::string> errors;
};

// Uses a new reader and an empty set for each call, so nothing carries over between the cases of a
// table. HOST is fixed to node1, which the expansion tests rely on.
Loaded load(const std::string& text, const std::string& name = "cfg") {
    ConfigFileReader r;
    r.define("HOST", "node1");
    Loaded l;
    l.ok = r.loadTexts({{name, text}}, &l.set, &l.errors);
    return l;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += e + "\n";
    return s;
}

TEST(ConfigFileReader, ReadsGlobalsAndStanzas) {
    Loaded l = load(
        "# cluster settings\n"
        "SPOOL = /var/tq/spool\n"
        "  LOG=/var/tq/log  \n"
        "\n"
        "tq_cluster: type = cluster\n"
        "  MAIN_SCALE_ACROSS_CLUSTER = false\n"
        "small: type = class\n"
        "  max_jobs = 4\n"
        "  class_comment = short jobs\n"
        "node1: type = MACHINE\n"
        "  central_manager = true\n");
    ASSERT_TRUE(l.ok) << joined(l.errors);
    EXPECT_EQ(l.set.get("SPOOL"), "/var/tq/spool");
    EXPECT_EQ(l.set.get("log"), "/var/tq/log"); // keywords ignore case
    EXPECT_EQ(l.set.get("MISSING", "dflt"), "dflt");
    ASSERT_EQ(l.set.stanzas().size(), 3u);
    const ConfigStanza* c = l.set.findStanza("small", StanzaKind::Class);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get("MAX_JOBS"), "4");
    EXPECT_EQ(c->get("class_comment"), "short jobs");
    // The line of the stanza's header, counting the comment and the blank line: the class header
    // is the seventh line of the text.
    EXPECT_EQ(c->line, 7);
    // The kind is part of the lookup, so a class is not found as a user with the same label.
    EXPECT_EQ(l.set.findStanza("small", StanzaKind::User), nullptr);
    ASSERT_EQ(l.set.stanzasOf(StanzaKind::Machine).size(), 1u);
    EXPECT_EQ(l.set.stanzasOf(StanzaKind::Machine)[0]->get("central_manager"), "true");
    // Stanza keys do not leak into the global keywords.
    EXPECT_FALSE(l.set.has("max_jobs"));
}

TEST(ConfigFileReader, EveryStanzaKindIsKnown) {
    // Ties together the word in the file, the enum value and the numeric code. Region has no code
    // of its own and answers -1. The name must be exactly the word that was parsed, as the last
    // check compares both directions.
    struct Case {
        const char* word;
        StanzaKind kind;
        int type;
    } cases[] = {
        {"class", StanzaKind::Class, 2},
        {"user", StanzaKind::User, 9},
        {"group", StanzaKind::Group, 5},
        {"machine", StanzaKind::Machine, 6},
        {"machine_group", StanzaKind::MachineGroup, 176},
        {"cluster", StanzaKind::Cluster, 3},
        {"region", StanzaKind::Region, -1},
        {"mcluster", StanzaKind::MCluster, 117},
    };
    for (const Case& c : cases) {
        Loaded l = load(std::string("s1: type = ") + c.word + "\n  K = v\n");
        ASSERT_TRUE(l.ok) << c.word << ": " << joined(l.errors);
        ASSERT_EQ(l.set.stanzas().size(), 1u);
        EXPECT_EQ(l.set.stanzas()[0].kind, c.kind) << c.word;
        EXPECT_EQ(stanza_kind_type_code(c.kind), c.type) << c.word;
        EXPECT_STREQ(stanza_kind_name(c.kind), c.word);
    }
}

// Bad inputs: each must fail with a message naming the file and the line
// where the bad logical line starts.
TEST(ConfigFileReader, BadLinesAreReportedWithFileAndLine) {
    struct Case {
        const char* text;
        const char* where;
        const char* what;
    } cases[] = {
        {"A = 1\nno equals sign here\n", "cfg:2: ", "expected \"KEYWORD = value\""},
        {"1BAD = x\n", "cfg:1: ", "bad keyword \"1BAD\""},
        {"SP OOL = x\n", "cfg:1: ", "bad keyword \"SP OOL\""},
        {"= x\n", "cfg:1: ", "bad keyword \"\""},
        {"s: type = queue\n", "cfg:1: ", "unknown type \"queue\""},
        {"s: kind = class\n", "cfg:1: ", "expected \"type = <kind>\""},
        {"s:\n", "cfg:1: ", "expected \"type = <kind>\""},
        {": type = class\n", "cfg:1: ", "bad stanza label"},
        {"a: type = user\nb: type = user\na: type = user\n", "cfg:3: ", "already defined at cfg:1"},
        {"A = 1\nB = x \\\n", "cfg:2: ", "continues past the end of the file"},
        {"A = $(B\n", "cfg:1: ", "unterminated"},
        {"A = $(B C)\n", "cfg:1: ", "bad keyword \"B C\""},
    };
    for (const Case& c : cases) {
        Loaded l = load(c.text);
        EXPECT_FALSE(l.ok) << c.text;
        std::string all = joined(l.errors);
        EXPECT_NE(all.find(std::string(c.where)), std::string::npos) << c.text << "\n" << all;
        EXPECT_NE(all.find(c.what), std::string::npos) << c.text << "\n" << all;
    }
}

TEST(ConfigFileReader, LabelsMayNameTheHost) {
    // HOST expands to node1 before the label is stored, so the lookup uses the expanded name.
    Loaded l = load("CM = $(HOST)\n$(HOST): type = machine\n  schedd_host = true\n");
    ASSERT_TRUE(l.ok) << joined(l.errors);
    ASSERT_NE(l.set.findStanza("node1", StanzaKind::Machine), nullptr);
    // Two labels that expand alike are the same stanza; an expansion that
    // leaves a bad label is refused.
    l = load("node1: type = machine\n$(HOST): type = machine\n");
    EXPECT_FALSE(l.ok);
    EXPECT_NE(joined(l.errors).find("cfg:2: stanza \"node1\" of type machine is already defined"), std::string::npos)
        << joined(l.errors);
    // An unset name expands to nothing, so the third line ends up with an empty label. Both bad
    // labels must be reported by the same load.
    l = load("SP = a b\n$(SP): type = user\n$(NONE): type = user\n");
    EXPECT_FALSE(l.ok);
    EXPECT_NE(joined(l.errors).find("cfg:2: bad stanza label \"a b\""), std::string::npos);
    EXPECT_NE(joined(l.errors).find("cfg:3: bad stanza label \"\""), std::string::npos);
}

TEST(ConfigFileReader, SameLabelWithDifferentKindsIsAllowed) {
    Loaded l = load("a: type = user\na: type = group\n");
    EXPECT_TRUE(l.ok) << joined(l.errors);
    EXPECT_EQ(l.set.stanzas().size(), 2u);
}

TEST(ConfigFileReader, ErrorsLeaveThePreviousResultUntouched) {
    ConfigFileReader r;
    ConfigFileSet set;
    std::vector<std::string> errors;
    ASSERT_TRUE(r.loadTexts({{"a", "KEEP = yes\nx: type = class\n"}}, &set, &errors));
    // One good file, one bad one: nothing of either may reach the result.
    EXPECT_FALSE(r.loadTexts({{"good", "NEW = 1\n"}, {"bad", "NEW2 = 2\ngarbage\n"}}, &set, &errors));
    // One message is expected although two files were given: the good file adds none, and its
    // keyword must not reach the set either.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("bad:2: ", 0), 0u) << errors[0];
    EXPECT_EQ(set.get("KEEP"), "yes");
    EXPECT_FALSE(set.has("NEW"));
    EXPECT_EQ(set.stanzas().size(), 1u);
}

TEST(ConfigFileReader, AllBadLinesAreReportedAtOnce) {
    Loaded l = load("x\nA = 1\ny\nz: type = nothing\n");
    EXPECT_FALSE(l.ok);
    ASSERT_EQ(l.errors.size(), 3u) << joined(l.errors);
    EXPECT_EQ(l.errors[0].rfind("cfg:1: ", 0), 0u);
    EXPECT_EQ(l.errors[1].rfind("cfg:3: ", 0), 0u);
    EXPECT_EQ(l.errors[2].rfind("cfg:4: ", 0), 0u);
}

TEST(ConfigFileReader, MissingFileIsAnError) {
    ConfigFileReader r;
    ConfigFileSet set;
    std::vector<std::string> errors;
    EXPECT_FALSE(r.load({"/nonexistent/dir/Talvo.conf"}, &set, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("/nonexistent/dir/Talvo.conf: cannot open"), std::string::npos);
}

TEST(ConfigFileReader, ContinuationJoinsLinesAndKeepsTheFirstLineNumber) {
    Loaded l = load(
        "TALVO_ADMIN = root \\\n"
        "    ops, \\\n"
        "  night\n"
        "B = after\n"
        "bad \\\n"
        "  line\n");
    EXPECT_FALSE(l.ok);
    ASSERT_EQ(l.errors.size(), 1u) << joined(l.errors);
    EXPECT_EQ(l.errors[0].rfind("cfg:5: ", 0), 0u) << l.errors[0];

    l = load("TALVO_ADMIN = root \\\n    ops, \\\n  night\nB = after\n");
    ASSERT_TRUE(l.ok) << joined(l.errors);
    // The blanks around each join shrink to a single space. The administrator list is then split
    // at blanks as well as commas, which turns this value into three names.
    EXPECT_EQ(l.set.get("TALVO_ADMIN"), "root ops, night");
    EXPECT_EQ(l.set.find("B")->line, 4);
    EXPECT_EQ(ConfigKeys(l.set).talvoAdmin(), (std::vector<std::string>{"root", "ops", "night"}));
}

TEST(ConfigFileReader, CommentLinesDoNotContinue) {
    // If the backslash continued the comment, A would be swallowed and the lookup below would be
    // empty.
    Loaded l = load("# note \\\nA = 1\n");
    ASSERT_TRUE(l.ok) << joined(l.errors);
    EXPECT_EQ(l.set.get("A"), "1");
}

TEST(ConfigFileReader, ExpansionUsesStanzaThenGlobalThenBuiltins) {
    // PRICE covers two special cases at once: a doubled dollar sign gives one dollar sign, and an
    // unset reference gives nothing, leaving "$5 and !".
    Loaded l = load(
        "RELEASEDIR = /opt/tq\n"
        "BIN = $(RELEASEDIR)/bin\n"
        "LOG = $(RELEASEDIR)/log/$(HOST)\n"
        "PRICE = $$5 and $(UNSET)!\n"
        "small: type = class\n"
        "  RELEASEDIR = /other\n"
        "  where = $(RELEASEDIR) $(BIN)\n");
    ASSERT_TRUE(l.ok) << joined(l.errors);
    EXPECT_EQ(l.set.get("BIN"), "/opt/tq/bin");
    EXPECT_EQ(l.set.get("LOG"), "/opt/tq/log/node1");
    EXPECT_EQ(l.set.get("PRICE"), "$5 and !");
    // The stanza's own key wins inside the stanza; the global BIN keeps the
    // global RELEASEDIR.
    EXPECT_EQ(l.set.findStanza("small", StanzaKind::Class)->get("where"), "/other /opt/tq/bin");
    EXPECT_EQ(l.set.find("BIN")->raw, "$(RELEASEDIR)/bin");
}

TEST(ConfigFileReader, LaterDefinitionWinsEvenForEarlierReferences) {
    Loaded l = load("DIR = /a\nSPOOL = $(DIR)/spool\nDIR = /b\n");
    ASSERT_TRUE(l.ok) << joined(l.errors);
    EXPECT_EQ(l.set.get("SPOOL"), "/b/spool");
    EXPECT_EQ(l.set.find("DIR")->line, 3);
}

TEST(ConfigFileReader, RecursiveExpansionIsRefused) {
    // A cycle is reported at the key where the expansion began, as in the second case, where A
    // reaches itself through B and C. Appending to a variable's own old value, as a shell allows,
    // counts as a cycle too.
    struct Case {
        const char* text;
        const char* where;
    } cases[] = {
        {"A = x$(A)\n", "cfg:1: A: recursive expansion of A"},
        {"A = $(B)\nB = $(C)\nC = $(A)\n", "cfg:1: A: recursive expansion"},
        {"s: type = user\n  K = $(K)\n", "cfg:2: K: recursive expansion of K"},
        {"PATH = $(PATH):/x\n", "cfg:1: PATH: recursive expansion"},
    };
    for (const Case& c : cases) {
        Loaded l = load(c.text);
        EXPECT_FALSE(l.ok) << c.text;
        EXPECT_NE(joined(l.errors).find(c.where), std::string::npos) << joined(l.errors);
    }
    // A diamond is not a cycle.
    Loaded ok = load("A = $(B)$(C)\nB = $(D)\nC = $(D)\nD = d\n");
    ASSERT_TRUE(ok.ok) << joined(ok.errors);
    EXPECT_EQ(ok.set.get("A"), "dd");
}

TEST(ConfigFileReader, RawTextsAreSplitByExpandability) {
    // The containers are parallel arrays: index i of keys, values, stanzas, kinds, lines and files
    // describes one entry. Globals have an empty stanza name and kind 0, while G carries stanza s
    // and 5, the code for a group.
    Loaded l = load("A = plain\nB = $(A)/x\nC = $$(A)\ns: type = group\n  G = $(A)\n  H = h\n", "f.cfg");
    ASSERT_TRUE(l.ok) << joined(l.errors);
    const ConfigStringContainer& ex = l.set.globalExpandableConfigStrings;
    const ConfigStringContainer& ne = l.set.globalNonExpandableConfigStrings;
    EXPECT_EQ(ex.keys, (std::vector<std::string>{"B", "G"}));
    EXPECT_EQ(ex.values, (std::vector<std::string>{"$(A)/x", "$(A)"}));
    EXPECT_EQ(ex.stanzas, (std::vector<std::string>{"", "s"}));
    EXPECT_EQ(ex.kinds, (std::vector<int>{0, 5}));
    EXPECT_EQ(ex.lines, (std::vector<int>{2, 5}));
    EXPECT_EQ(ex.files[0], "f.cfg");
    // "$$(" is an escaped dollar, not a reference.
    EXPECT_EQ(ne.keys, (std::vector<std::string>{"A", "C", "H"}));
    EXPECT_EQ(l.set.get("C"), "$(A)");
    // The answer is an index into the arrays: C is second after A. H is present too, but belongs
    // to a stanza, so a search among globals gives -1.
    EXPECT_EQ(ne.findGlobal("C"), 1);
    EXPECT_EQ(ne.findGlobal("H"), -1);
}

TEST(ConfigFileReader, CarriageReturnsAndTrailingLineWithoutNewline) {
    // The carriage return must not become part of the value, and the last line counts even without
    // a newline.
    Loaded l = load("A = 1\r\nB = 2");
    ASSERT_TRUE(l.ok) << joined(l.errors);
    EXPECT_EQ(l.set.get("A"), "1");
    EXPECT_EQ(l.set.get("B"), "2");
}

TEST(ConfigKeys, DefaultsAndConfiguredValues) {
    // An empty text is a valid configuration, so each getter has to supply its own default.
    Loaded empty = load("");
    ASSERT_TRUE(empty.ok);
    ConfigKeys d(empty.set);
    EXPECT_EQ(d.spool(), TQ_DEFAULT_SPOOL);
    EXPECT_EQ(d.comm(), TQ_DEFAULT_COMM);
    EXPECT_EQ(d.scheddInterval(), 120);
    EXPECT_EQ(d.restartsPerHour(), TQ_DEFAULT_RESTARTS_PER_HOUR);
    EXPECT_EQ(d.pollingFrequency(), 5);
    EXPECT_EQ(d.ckptCleanupInterval(), 0);
    EXPECT_TRUE(d.talvoAdmin().empty());
    EXPECT_EQ(d.servicePort("ScheddService"), 9605);
    EXPECT_EQ(d.servicePort("ScheddStatusService"), 9606);
    EXPECT_EQ(d.servicePort("MasterService"), 9616);
    EXPECT_EQ(d.servicePort("MasterConfigService"), 9601);
    EXPECT_EQ(d.servicePort("ResourceManagerService"), 9618);
    EXPECT_EQ(d.servicePort("RegionalManagerService"), 9680);
    // An unknown service name gives -1, which cannot be mistaken for a port number.
    EXPECT_EQ(d.servicePort("NoSuchService"), -1);

    // SCHEDD_STREAM_PORT is the keyword behind ScheddService, as the changed port below shows.
    Loaded set = load(
        "SPOOL = /s\nEXECUTE = /e\nBIN = /b\nLOG = /l\nCOMM = /c\nSCHEDD_INTERVAL = 30\n"
        "RESTARTS_PER_HOUR = 0\nSCHEDD_STREAM_PORT = 19605\n");
    ASSERT_TRUE(set.ok);
    ConfigKeys k(set.set);
    EXPECT_EQ(k.spool(), "/s");
    EXPECT_EQ(k.execute(), "/e");
    EXPECT_EQ(k.bin(), "/b");
    EXPECT_EQ(k.log(), "/l");
    EXPECT_EQ(k.comm(), "/c");
    EXPECT_EQ(k.scheddInterval(), 30);
    EXPECT_EQ(k.restartsPerHour(), 0); // 0 is a valid budget
    EXPECT_EQ(k.servicePort("ScheddService"), 19605);
    std::vector<std::string> errors;
    EXPECT_TRUE(k.check(&errors)) << joined(errors);
}

TEST(ConfigKeys, BadTypedValuesFailTheLoadWithTheirLines) {
    ConfigFileReader r;
    ConfigFileSet set;
    std::vector<std::string> errors;
    // Gives the set a known earlier value; the failing load below writes to the same set, so a
    // leak would show.
    ASSERT_TRUE(r.loadTexts({{"old", "SPOOL = /kept\n"}}, &set, &errors));
    const char* text =
        "SPOOL = relative/spool\n"
        "SCHEDD_INTERVAL = 0\n"
        "POLLING_FREQUENCY = often\n"
        "SCHEDD_STATUS_PORT = 70000\n"
        "RESTARTS_PER_HOUR = 12x\n"
        "tq_cluster: type = cluster\n"
        "  LOG = logs\n";
    EXPECT_FALSE(r.loadTexts({{"cfg", text}}, &set, &errors));
    std::string all = joined(errors);
    EXPECT_NE(all.find("cfg:1: SPOOL: \"relative/spool\" is not an absolute path"), std::string::npos) << all;
    EXPECT_NE(all.find("cfg:3: POLLING_FREQUENCY:"), std::string::npos) << all;
    EXPECT_NE(all.find("cfg:4: SCHEDD_STATUS_PORT:"), std::string::npos) << all;
    EXPECT_NE(all.find("cfg:5: RESTARTS_PER_HOUR:"), std::string::npos) << all;
    // The local cluster's keys win over the globals where programs read them,
    // so they are checked too.
    EXPECT_NE(all.find("cfg:7: LOG: \"logs\" is not an absolute path"), std::string::npos) << all;
    EXPECT_EQ(errors.size(), 5u) << all;
    // Nothing of the bad load was taken.
    EXPECT_EQ(set.get("SPOOL"), "/kept");
    EXPECT_FALSE(set.has("SCHEDD_INTERVAL"));
}

TEST(ConfigKeys, NonPositiveIntervalsFallBackToTheirDefaults) {
    // Such values pass the load and the check, and are replaced by the getter: -3 becomes the
    // polling default of 5.
    Loaded l = load("SCHEDD_INTERVAL = 0\nPOLLING_FREQUENCY = -3\n");
    ASSERT_TRUE(l.ok) << joined(l.errors);
    ConfigKeys k(l.set);
    EXPECT_EQ(k.scheddInterval(), 120); // 0 means the default
    EXPECT_EQ(k.pollingFrequency(), 5);
    EXPECT_EQ(k.servicePort("ScheddStatusService"), 9606);
    EXPECT_EQ(k.restartsPerHour(), TQ_DEFAULT_RESTARTS_PER_HOUR);
    std::vector<std::string> errors;
    EXPECT_TRUE(k.check(&errors)) << joined(errors);
}

TEST(ConfigKeys, ParseInt) {
    // Blanks around the number and a leading sign are accepted, but the whole text must be
    // decimal. 2147483647 is the largest 32-bit int, so one more must be refused rather than
    // wrapped.
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{"42", true, 42},        {" -7 ", true, -7}, {"+3", true, 3},    {"", false, 0},
                 {"-", false, 0},         {"1e3", false, 0},  {"0x10", false, 0}, {"2147483647", true, 2147483647},
                 {"2147483648", false, 0}};
    for (const Case& c : cases) {
        int v = 0;
        EXPECT_EQ(tq_parse_int(c.text, &v), c.ok) << c.text;
        // The value is compared after a success alone; for refused texts the table's 0 is a
        // filler.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

} // namespace

namespace {

// The shipped one-machine example must load cleanly on any host.
TEST(ConfigExample, OneMachineConfigurationLoads) {
    // The path is built from the test data directory set at compile time, so the example is found
    // whatever the working directory is.
    std::string dir = std::string(TQ_TEST_DATA_DIR) + "/../../../examples/one-machine";
    ConfigFileReader r;
    r.define("HOST", "testhost");
    ConfigFileSet set;
    std::vector<std::string> errors;
    ASSERT_TRUE(r.load({dir + "/talvo.config"}, &set, &errors)) << joined(errors);
    ConfigKeys keys(set);
    EXPECT_TRUE(keys.check(&errors)) << joined(errors);
    EXPECT_EQ(keys.spool(), "/opt/talvoren/local/spool");
    EXPECT_EQ(keys.comm(), "/opt/talvoren/local/comm");
    EXPECT_EQ(keys.bin(), "/opt/talvoren/bin");
    EXPECT_EQ(keys.talvoAdmin(), std::vector<std::string>{"root"});
    EXPECT_EQ(keys.scheddInterval(), 120);
    // The stanza is looked up by the name given to HOST above, not by the name of the real
    // machine.
    const ConfigStanza* m = set.findStanza("testhost", StanzaKind::Machine);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->get("central_manager"), "true");
    const ConfigStanza* c = set.findStanza("tq_cluster", StanzaKind::Cluster);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get("schedd_list"), "testhost");
    EXPECT_NE(set.findStanza("default", StanzaKind::Class), nullptr);
}

} // namespace

// ---- files the loader must refuse -----------------------------------------------

namespace {

// A temporary directory that lives as long as the object. The path stays empty when it could not
// be made, so users must check it before writing.
struct ScratchDir {
    ScratchDir() {
        char tmpl[] = "/tmp/tq_cfgfiles_XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~ScratchDir() {
        if (!path.empty()) {
            // Depth-first order removes the contents before their directory, which could not be
            // removed otherwise. FTW_PHYS keeps the walk from following symbolic links, so the
            // link goes and its target is not visited through it.
            nftw(
                path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
                FTW_DEPTH | FTW_PHYS);
        }
    }
    // The temporary stream is closed at the end of its statement, before the mode is set. An
    // explicit chmod is needed because the umask would usually strip the group or world write bits
    // that some cases depend on.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    std::string path;
};

// Bytes from 0x7f up count as well, so non-ASCII text must be escaped in messages too. The cast
// matters where char is signed: such bytes would be negative there.
bool has_raw_control_byte(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return true;
    return false;
}

} // namespace

TEST(ConfigFileReader, RefusedFilesReportWhyAndChangeNothing) {
    ScratchDir d;
    ASSERT_FALSE(d.path.empty());
    std::string fanOut = "E0 = xxxxxxxx\n";
    for (int i = 1; i <= 24; ++i)
        fanOut += "E" + std::to_string(i) + " = $(E" + std::to_string(i - 1) + ")$(E" + std::to_string(i - 1) + ")\n";
    std::string longLine = "A = 1\nB = " + std::string(300, 'b') + "\n";
    const char bin[] =
        "A = 1\n\x7f"
        "ELF\x02\x01 = x\0y\nK\x01Y = 2\n";
    // The length is passed explicitly because the text contains a NUL; the subtraction drops the
    // literal's own terminator.
    std::string binary(bin, sizeof bin - 1);
    mkdir((d.path + "/adir").c_str(), 0755);
    // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    mkfifo((d.path + "/fifo").c_str(), 0644);
    std::string good = d.write("good", "SPOOL = /var/x\n");
    // The target is the acceptable file itself, so the link is the sole reason for the refusal.
    symlink(good.c_str(), (d.path + "/link").c_str());
    std::string foreign = d.write("foreign", "SPOOL = /var/x\n");
    const bool root = geteuid() == 0;
    if (root) chown(foreign.c_str(), 65534, 65534);

    // The files are written while this table is being built. Each differs from an acceptable file
    // in one respect where possible: the oversized one, for example, is 5000 hash signs, a valid
    // comment apart from its length.
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> messages; // each must appear
        bool small;                        // with the small limits
    } cases[] = {
        {"directory", d.path + "/adir", {d.path + "/adir: is a directory, not a configuration file"}, false},
        {"FIFO", d.path + "/fifo", {d.path + "/fifo: is not a regular file"}, false},
        {"device", "/dev/zero", {"/dev/zero: is not a regular file"}, false},
        {"oversized file", d.write("big", std::string(5000, '#')), {"big: is larger than 4096 bytes"}, true},
        {"long line", d.write("long", longLine), {"long:2: line longer than 256 bytes"}, true},
        {"binary",
         d.write("bin", binary),
         {"bin:2: the line holds a NUL byte", "bin:3: bad keyword \"K\\x01Y\""},
         false},
        {"symbolic link", d.path + "/link", {d.path + "/link: cannot open: the path is a symbolic link"}, false},
        {"group-writable",
         d.write("gw", "SPOOL = /var/x\n", 0664),
         {"gw: is writable by its group or others (mode 0664)"},
         false},
        {"world-writable",
         d.write("ww", "SPOOL = /var/x\n", 0646),
         {"ww: is writable by its group or others (mode 0646)"},
         false},
        {"wrong owner", foreign, {"foreign: is owned by uid 65534, not by root or the Talvoren user"}, false},
        {"fan-out expansion",
         d.write("fan", fanOut),
         {"fan:19: E18: the value expands to more than 1048576 bytes"},
         false},
    };
    for (const Case& c : cases) {
        // Without root the owner could not be changed above, so this file would have no wrong
        // owner to report.
        if (!root && std::string(c.what) == "wrong owner") continue;
        ConfigFileReader r;
        if (c.small) {
            // Small limits keep the test files small. The long line has 304 bytes, over 256, while
            // its file stays well below 4096, so the two limits are tested apart.
            ConfigFileLimits lim;
            lim.maxFileBytes = 4096;
            lim.maxLineBytes = 256;
            r.setLimits(lim);
        }
        ConfigFileSet set;
        std::vector<std::string> errors;
        // Loads the acceptable file first, with the same reader and limits, so the checks at the
        // end can show that the refusal left its value and its file list in place.
        ASSERT_TRUE(r.load({good}, &set, &errors)) << joined(errors);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(r.load({c.path}, &set, &errors)) << c.what;
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Catches a loader that reads an endless device or builds the whole fan-out before it
        // looks at the size.
        EXPECT_LT(secs, 3.0) << c.what;
        std::string all = joined(errors);
        for (const std::string& m : c.messages) EXPECT_NE(all.find(m), std::string::npos) << c.what << ":\n" << all;
        // Messages quote text from the file, so a raw control byte could reach a terminal or a log
        // if it were not escaped.
        for (const std::string& e : errors) EXPECT_FALSE(has_raw_control_byte(e)) << c.what << ": " << e;
        EXPECT_EQ(set.get("SPOOL"), "/var/x") << c.what;
        EXPECT_EQ(set.files(), std::vector<std::string>{good}) << c.what;
    }
}

TEST(ConfigFileReader, TheTalvorenUsersFilesAreTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    ScratchDir d;
    std::string p = d.write("cfg", "SPOOL = /var/x\n");
    ASSERT_EQ(chown(p.c_str(), 4242, 4242), 0);
    ConfigFileReader r;
    ConfigFileSet set;
    std::vector<std::string> errors;
    // The same file is refused first and accepted after trustOwner, so the owner is what decides.
    EXPECT_FALSE(r.load({p}, &set, &errors));
    r.trustOwner(4242);
    errors.clear();
    EXPECT_TRUE(r.load({p}, &set, &errors)) << joined(errors);
}

TEST(ConfigFileReader, EscapeShowsEveryByte) {
    // The length of 11 is given because the second byte is a NUL. A backslash is doubled, so that
    // an escaped byte cannot be confused with text that merely looks like one.
    EXPECT_EQ(tq_escape_text(std::string("a\0b\x01\t\x7f\xc3\xa9 z\\", 11)), "a\\x00b\\x01\\t\\x7f\\xc3\\xa9 z\\");
}

// The directories, log settings and cluster host lists that every daemon
// reads the same way.
TEST(ConfigKeys, DaemonDirectoriesLogAndClusterHosts) {
    // The functions under test fill these members by name, so the names must match what they use.
    // The log limit starts at -1 so that an expected 0 shows it was really set.
    struct Params {
        std::string spool, logDir, comm, logFile;
        long maxLogBytes = -1;
        bool truncateOnOpen = false;
        std::vector<std::string> centralManagers, resourceManagers, scheddHosts, clusterMachines;
    };
    // The names of the keys to read, with XLog as the file name placed under the log directory
    // when X_LOG is not set: LOG = /l gives /l/XLog.
    const TqDaemonLogKeys keys{"X_LOG", "XLog", "MAX_X_LOG", "X_TRUNC_LOG_ON_OPEN"};
    struct Case {
        const char* what;
        std::map<std::string, std::string> set;
        const char* spool;
        const char* comm;
        const char* logFile;
        long maxLog;
        bool truncate;
    } cases[] = {
        {"defaults", {}, "/var/talvoren/spool", "/var/talvoren/comm", "/var/talvoren/log/XLog", 0, false},
        {"own directories",
         {{"SPOOL", "/s"}, {"COMM", "/c"}, {"LOG", "/l"}, {"MAX_X_LOG", "4096"}, {"X_TRUNC_LOG_ON_OPEN", "yes"}},
         "/s",
         "/c",
         "/l/XLog",
         4096,
         true},
        {"own log file, bad limits",
         {{"X_LOG", "/x.log"}, {"MAX_X_LOG", "-5"}, {"X_TRUNC_LOG_ON_OPEN", "no"}},
         "/var/talvoren/spool",
         "/var/talvoren/comm",
         "/x.log",
         0,
         false},
        {"limit not a number",
         {{"MAX_X_LOG", "lots"}},
         "/var/talvoren/spool",
         "/var/talvoren/comm",
         "/var/talvoren/log/XLog",
         0,
         false},
    };
    for (const Case& c : cases) {
        // A missing key is answered with an empty string, which the function treats as not set.
        auto get = [&](const std::string& k) {
            auto it = c.set.find(k);
            return it == c.set.end() ? std::string() : it->second;
        };
        Params p;
        tq_read_daemon_dirs_and_log(get, keys, p);
        EXPECT_EQ(p.spool, c.spool) << c.what;
        EXPECT_EQ(p.comm, c.comm) << c.what;
        EXPECT_EQ(p.logFile, c.logFile) << c.what;
        EXPECT_EQ(p.maxLogBytes, c.maxLog) << c.what;
        EXPECT_EQ(p.truncateOnOpen, c.truncate) << c.what;
    }
    // The lists overlap on purpose and mix commas, blanks and a tab as separators.
    std::map<std::string, std::string> hosts{{"central_manager_list", "cm, rm"},
                                             {"resource_mgr_list", "rm"},
                                             {"schedd_list", "s1\ts2"},
                                             {"machine_list", "n1, s1, cm"}};
    Params p;
    // The count test keeps the map's index operator from adding an entry for each key asked about.
    // The last argument gives further hosts, of which s2 is already known.
    tq_read_cluster_hosts([&](const std::string& k) { return hosts.count(k) ? hosts[k] : std::string(); }, p,
                          {"reg", "s2"});
    EXPECT_EQ(p.centralManagers, (std::vector<std::string>{"cm", "rm"}));
    EXPECT_EQ(p.scheddHosts, (std::vector<std::string>{"s1", "s2"}));
    // The first mention decides the place: cm and rm from the managers, s1 and s2 from the
    // schedulers, then the extra reg, then n1 from the machine list. The repeated names add
    // nothing.
    EXPECT_EQ(p.clusterMachines, (std::vector<std::string>{"cm", "rm", "s1", "s2", "reg", "n1"}));
}
