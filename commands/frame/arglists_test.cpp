/*
 * Exercises the readers that turn a command's words into lists, and the small list, number and
 * text helpers beside them. Most reader tests wrap literal words in Words, pass the address of a
 * cursor to the reader, then check the result and often the word the cursor rests on. Messages
 * gathers the diagnostics so that their text can be compared, and the fixture sets the program
 * name they begin with. The lists handed back belong to the test, which gives them up with
 * free_list, and identifier arrays and joined texts with free.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/frame/ArgLists.h"
#include "commands/frame/CmdFrame.h"
#include "tqrapi/log/dprintf.h"

namespace {

// A NULL-terminated word array that the readers may cut in place.
struct Words {
    // The pointers are taken once `text` holds its final strings. Adding to `text` afterwards, or
    // copying a Words, would leave `ptrs` pointing into other storage.
    explicit Words(std::vector<std::string> w) : text(std::move(w)) {
        for (auto& t : text) ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
    }
    char** begin() { return ptrs.data(); }
    std::vector<std::string> text;
    std::vector<char*> ptrs;
};

// Copies the entries, so the result stays usable after free_list. A null list and an empty one
// both give an empty vector; a test that must tell them apart checks the pointer itself.
std::vector<std::string> entries(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p) out.push_back(*p);
    return out;
}

// Collects the messages printed meanwhile.
struct Messages {
    // The sink keeps `this`, so the object must stay where it is until the destructor takes the
    // sink away.
    Messages() {
        dprintf_set_sink([this](uint64_t, const char* text) { all += text; });
    }
    // Without this, a message printed after the test's scope ends would be added to a string that
    // is gone.
    ~Messages() { dprintf_set_sink({}); }
    std::string all;
};

// MyName is global: the messages expected below start with "tqrq:", and it is emptied again so
// that other tests do not inherit it.
class ArgListTest : public testing::Test {
protected:
    void SetUp() override { MyName = "tqrq"; }
    void TearDown() override { MyName = ""; }
};

TEST_F(ArgListTest, StringListsStopAtAnOptionWord) {
    Words w({"a", "b", "-x", "c"});
    char** cursor = w.begin();
    char** list = GetStrings(&cursor);
    EXPECT_EQ(entries(list), (std::vector<std::string>{"a", "b"}));
    // The word that ended the list is not consumed, so option parsing can go on from the cursor.
    EXPECT_STREQ(*cursor, "-x");
    free_list(list);
    // Started on the option word: an empty list, the cursor stays.
    int count = 7;
    // `count` comes in as 7, so the 0 below shows that it is stored even when no word is taken.
    list = GetStrings2(&cursor, &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(*cursor, "-x");
    free_list(list);
    // At the end: null.
    Words none({});
    cursor = none.begin();
    EXPECT_EQ(GetStrings2(&cursor, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(GetStrings(nullptr), nullptr);
}

TEST_F(ArgListTest, LongListsGrowAndStayTerminated) {
    // The sizes step across 128 and 160 one by one and then go far beyond, so an off-by-one in the
    // growth or in the place of the ending null would show.
    for (int n : {127, 128, 129, 160, 161, 200, 1000}) {
        std::vector<std::string> words;
        for (int i = 0; i < n; ++i) words.push_back("w" + std::to_string(i));
        Words w(words);
        char** cursor = w.begin();
        int count = 0;
        char** list = GetStrings2(&cursor, &count);
        EXPECT_EQ(count, n);
        EXPECT_EQ(entries(list), words);
        // Counting runs up to the first null, so this equals n only if the terminator directly
        // follows the last entry.
        EXPECT_EQ(size_of_list(reinterpret_cast<void**>(list)), n);
        EXPECT_EQ(*cursor, nullptr);
        free_list(list);
    }
}

TEST_F(ArgListTest, HostListsAdjustTheNames) {
    Words w({"Node1.Example.COM.", "n2", "-u"});
    char** cursor = w.begin();
    int count = 0;
    char** list = GetHosts2(&cursor, &count);
    // The name is put in lower case and loses its final dot; "n2" has nothing to adjust and gets
    // no domain added.
    EXPECT_EQ(entries(list), (std::vector<std::string>{"node1.example.com", "n2"}));
    EXPECT_EQ(count, 2);
    free_list(list);
    cursor = w.begin();
    // The same words are read again with 0 as the second argument. The original spelling comes
    // back, which also shows that GetHosts2 did not change the words in place.
    list = GetHosts(&cursor, 0);
    EXPECT_EQ(entries(list), (std::vector<std::string>{"Node1.Example.COM.", "n2"}));
    free_list(list);
}

TEST_F(ArgListTest, StepIdentifiers) {
    Words w({"h.1.0@cluster2", "h.7", "-l"});
    char** cursor = w.begin();
    PROC_ID* ids = nullptr;
    int count = 0;
    ASSERT_EQ(GetProcs2(&cursor, &ids, &count), 1);
    ASSERT_EQ(count, 2);
    // "h.1.0@cluster2" is cut at the "@", leaving host h, cluster 1, proc 0. "h.7" names no step,
    // which is recorded as proc -1.
    EXPECT_EQ(ids[0].cluster, 1);
    EXPECT_EQ(ids[0].proc, 0);
    EXPECT_STREQ(ids[0].host, "h");
    EXPECT_EQ(ids[1].cluster, 7);
    EXPECT_EQ(ids[1].proc, -1);
    // An entry with cluster 0 ends the array and is not part of `count`.
    EXPECT_EQ(ids[2].cluster, 0);
    EXPECT_STREQ(*cursor, "-l");
    free(ids);

    // A word that is no identifier.
    Messages m;
    Words bad({"h.1", "nonsense", "h.2"});
    cursor = bad.begin();
    // A junk address, so the null checked below must have been stored by the failing call,
    // although "h.1" before the bad word was valid.
    ids = reinterpret_cast<PROC_ID*>(0x1);
    EXPECT_EQ(GetProcs2(&cursor, &ids, &count), 0);
    EXPECT_EQ(ids, nullptr);
    EXPECT_NE(m.all.find("tqrq: 7261-232 The format of character string specified \"nonsense\" is not valid"),
              std::string::npos)
        << m.all;

    // GetProcs takes every word, "-" or not, and does not cut at "@".
    Words all({"h.3", "-x"});
    cursor = all.begin();
    // The result 0 is the failure: "-x" does not end the list here but is read as an identifier,
    // which it is not.
    EXPECT_EQ(GetProcs(&cursor, &ids), 0);
    Words empty({"-l"});
    cursor = empty.begin();
    // An option word right at the start is no failure: the result is an array holding just the
    // ending entry.
    ASSERT_EQ(GetProcs2(&cursor, &ids, &count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ids[0].cluster, 0);
    free(ids);

    // 300 identifiers: the array grows past its first 128 entries.
    std::vector<std::string> many;
    for (int i = 1; i <= 300; ++i) many.push_back("h." + std::to_string(i) + ".1");
    Words big(many);
    cursor = big.begin();
    ASSERT_EQ(GetProcs(&cursor, &ids), 1);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(ids[i].cluster, i + 1);
    EXPECT_EQ(ids[300].cluster, 0);
    free(ids);
}

TEST_F(ArgListTest, StepAndJobLists) {
    std::string longHost(300, 'h');
    char h[] = "h";
    // Of these entries two are used: {5, -1} becomes the job "h.5" and {5, 2} the step "h.5.2".
    // Proc -2, the negative cluster, the 300-character host and the null host are passed over, and
    // cluster 0 ends the array, so {9, 9} is not reached.
    PROC_ID ids[] = {
        {5, -1, h}, {5, 2, h}, {6, -2, h}, {-3, 1, h}, {7, 1, longHost.data()}, {8, 1, nullptr}, {0, 0, h}, {9, 9, h},
    };
    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = -1, nj = -1;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj), 1);
    EXPECT_EQ(entries(jobs), (std::vector<std::string>{"h.5"}));
    EXPECT_EQ(entries(steps), (std::vector<std::string>{"h.5.2"}));
    EXPECT_EQ(ns, 1);
    EXPECT_EQ(nj, 1);
    free_list(steps);
    free_list(jobs);
    PROC_ID none[] = {{0, 0, h}};
    // `steps` and `jobs` still hold the addresses freed above, so the nulls below must come from
    // this call.
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, none), 0);
    EXPECT_EQ(steps, nullptr);
    EXPECT_EQ(jobs, nullptr);
    EXPECT_EQ(CreateSteplistJoblist2(&steps, &jobs, nullptr, &ns, &nj), 0);
    EXPECT_EQ(ns, 0);
    EXPECT_EQ(nj, 0);
}

// Categories "jn" = 1, "o" = 2, "c<n>" = 100 + n; nothing else.
int check(const char* name, const int* values, int count, int* out) {
    int v = -1;
    if (std::strcmp(name, "jn") == 0) v = 1;
    if (std::strcmp(name, "o") == 0) v = 2;
    if (name[0] == 'c' && name[1] != '\0') v = 100 + std::atoi(name + 1);
    *out = v;
    // `*out` is set before either refusal, so the caller has a value to store for a bad word too:
    // a second "jn" gives 1 with the result -2, an unknown name -1 with the result -1.
    if (v < 0) return -1;
    for (int i = 0; i < count; ++i)
        if (values[i] == v) return -2;
    return v;
}

TEST_F(ArgListTest, UserFormatList) {
    Messages m;
    Words w({"%jn", "%xx", "%jn", "-l"});
    char** cursor = w.begin();
    int values[CMD_MAX_CATEGORIES] = {};
    int count = 0;
    // One bad word does not stop the reading: all three words up to "-l" are counted, the unknown
    // one is stored as -1, the duplicate as 1, and both messages appear. The result still reports
    // the failure.
    EXPECT_EQ(GetUserFormatList(&cursor, values, &count, check), -1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], -1);
    EXPECT_EQ(values[2], 1);
    EXPECT_STREQ(*cursor, "-l");
    EXPECT_NE(m.all.find("tqrq: 7261-296 An invalid category"), std::string::npos) << m.all;
    EXPECT_NE(m.all.find("tqrq: 7261-293 A duplicate category"), std::string::npos) << m.all;

    Words good({"%jn", "%o"});
    cursor = good.begin();
    EXPECT_EQ(GetUserFormatList(&cursor, values, &count, check), 0);
    EXPECT_EQ(count, 2);
    Words none({});
    cursor = none.begin();
    // No words at all is a failure too, with a count of 0.
    EXPECT_EQ(GetUserFormatList(&cursor, values, &count, check), -1);
    EXPECT_EQ(count, 0);
}

TEST_F(ArgListTest, UserFormatListNeverWritesPastTheArray) {
    std::vector<std::string> words;
    // The names map to 100 up to 139 and are all different, so the failure below comes from their
    // number alone.
    for (int i = 0; i < 40; ++i) words.push_back("%c" + std::to_string(i));
    Words w(words);
    char** cursor = w.begin();
    // Four slots beyond the limit are filled with -99 and must still hold it after the call.
    int values[CMD_MAX_CATEGORIES + 4];
    for (int& v : values) v = -99;
    int count = 0;
    Messages m;
    EXPECT_EQ(GetUserFormatList(&cursor, values, &count, check), -1);
    EXPECT_EQ(count, CMD_MAX_CATEGORIES);
    for (int i = 0; i < CMD_MAX_CATEGORIES; ++i) EXPECT_EQ(values[i], 100 + i);
    for (int i = CMD_MAX_CATEGORIES; i < CMD_MAX_CATEGORIES + 4; ++i) EXPECT_EQ(values[i], -99);
    // The surplus words are consumed although they are not stored.
    EXPECT_EQ(*cursor, nullptr);
    // A smaller array of the caller's.
    cursor = w.begin();
    for (int& v : values) v = -99;
    // The last argument lowers the capacity to 3, so values[3] becomes the first slot that must
    // stay untouched.
    EXPECT_EQ(GetUserFormatList(&cursor, values, &count, check, 3), -1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(values[3], -99);
}

TEST_F(ArgListTest, ClusterNames) {
    // Returns copies of the names, since the words and the vector they were read into end with the
    // call.
    auto names = [](std::vector<std::string> words, const CmdClusterView* view) {
        Words w(std::move(words));
        char** cursor = w.begin();
        SimpleVector<string> out(0, 5);
        GetClusters(&cursor, view, out);
        std::vector<std::string> got;
        for (int i = 0; i < out.size(); ++i) got.push_back(out[i].c_str());
        return got;
    };
    // Without a view "all" adds nothing, " c1 " is trimmed and then dropped as a duplicate, and
    // "-x" ends the list before "c3".
    EXPECT_EQ(names({"c1", "all", " c1 ", "c2", "-x", "c3"}, nullptr), (std::vector<std::string>{"c1", "c2"}));
    CmdClusterView off;
    off.localName = "here";
    EXPECT_EQ(names({"all"}, &off), std::vector<std::string>{});
    CmdClusterView on;
    on.multiClusterProcessing = true;
    on.localName = "here";
    on.remotes = {{"r1", 1, 1}, {"noinbound", 0, 2}, {"noother", 2, 0}, {"r2", 3, 1}};
    // "r2" keeps the place it was given first. "all" then adds the local name and the remaining
    // remotes, leaving out those with a 0 in either number.
    EXPECT_EQ(names({"r2", "all"}, &on), (std::vector<std::string>{"r2", "here", "r1"}));
    // The word "any" ends the process, so the call has to run inside EXPECT_EXIT.
    EXPECT_EXIT(names({"c1", "any"}, &on), testing::ExitedWithCode(1), "");
}

TEST_F(ArgListTest, ListAndTextUtilities) {
    char** list = create_new_list("a");
    EXPECT_EQ(create_new_list(nullptr), nullptr);
    add_string_to_list(&list, "b");
    add_string_to_list(&list, "a");
    add_string_to_list(&list, nullptr);
    // The second "a" and the null were ignored, so the list acts as a set that keeps its order.
    EXPECT_EQ(entries(list), (std::vector<std::string>{"a", "b"}));
    free_list(list);
    char** nolist = nullptr;
    // A null list is not started by adding to it; create_new_list has to make the first entry.
    add_string_to_list(&nolist, "x");
    EXPECT_EQ(nolist, nullptr);
    void* empty[] = {nullptr, reinterpret_cast<void*>(1)};
    // Counting stops at the leading null, so the invalid pointer behind it does not matter.
    EXPECT_EQ(size_of_list(empty), 0);
    EXPECT_EQ(size_of_list(nullptr), 0);

    EXPECT_EQ(z_imax(1234, 999), 999);
    // A negative value becomes -1, whatever its size; other values are capped at the limit.
    EXPECT_EQ(z_imax(-5, 999), -1);
    EXPECT_EQ(z_imax(12, 999), 12);

    const char* ten = "0123456789";
    // A limit above the length hands back the argument itself, while a limit equal to it already
    // gives a copy, so callers cannot rely on either.
    EXPECT_EQ(trunc_string(ten, 11), ten);
    EXPECT_STREQ(trunc_string(ten, 10), ten);
    EXPECT_NE(trunc_string(ten, 10), ten);
    EXPECT_STREQ(trunc_string(ten, 4), "0123");
    std::string huge(10000, 'z');
    // The copy holds at most 4095 characters, even if the limit asks for 9000.
    EXPECT_EQ(std::strlen(trunc_string(huge.c_str(), 9000)), 4095u);

    Vector<string> v(0, 5);
    // An empty vector still gives an allocated text that the caller frees; a null vector gives
    // null.
    char* joined = VectorStringToChar3(&v);
    EXPECT_STREQ(joined, "");
    free(joined);
    v.insert(string("a"));
    v.insert(string("bc"));
    joined = VectorStringToChar3(&v);
    EXPECT_STREQ(joined, "a bc");
    free(joined);
    EXPECT_EQ(VectorStringToChar3(nullptr), nullptr);
}

TEST_F(ArgListTest, CentralManagerRecord) {
    // A writable array, because mkdtemp puts the final name in place of the X's.
    char tmpl[] = "/tmp/tq_cmrec_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    EXPECT_EQ(ReadCmRec(dir.c_str()), nullptr);
    EXPECT_EQ(ReadCmRec(nullptr), nullptr);
    EXPECT_EQ(OpenCmFile(nullptr, "w"), nullptr);
    FILE* fp = OpenCmFile(dir.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(std::string(300, 'c').c_str(), fp);
    fclose(fp);
    char* rec = ReadCmRec(dir.c_str());
    ASSERT_NE(rec, nullptr);
    // 300 characters were written but the record read back ends after 256.
    EXPECT_EQ(std::string(rec), std::string(256, 'c'));
    free(rec);
    std::filesystem::remove_all(dir);
}

} // namespace
