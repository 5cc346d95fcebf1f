// The option parser of the command programs.
//
// A description names the letters a command takes:
//   "x"   the option -x alone;
//   "x:"  -x with one value: the rest of the word ("-xVALUE") or the next word;
//   "x^"  -x with a list: the following words up to the next one that begins
//         with "-" (list());
//   "x!%" -x with a list of the following words that begin with "%"
//         (the "!%" follows its letter: "r!%f!%w" gives lists to -r and -f).
// A word "-abc" holds the letters a, b and c while each takes nothing; a
// letter that takes a value or a list ends the word.  "--" ends the options:
// the words after it are bare words.  Words that are no option come back as
// the letter '@' with the word as value() (bare words), in command-line
// order.
#pragma once

#include <string>
#include <vector>

class TqGetOpt {
public:
    // Answers of next().
    static constexpr int END = -1;
    static constexpr int OPTION = 0;  // a letter of the description
    static constexpr int UNKNOWN = 1; // a letter the description lacks
    static constexpr int MISSING = 2; // a letter whose value is missing

    // Over the arguments after the program name (argv[1] .. argv[argc-1]).
    TqGetOpt(int argc, char** argv, const char* description);
    TqGetOpt(const TqGetOpt&) = delete;
    TqGetOpt& operator=(const TqGetOpt&) = delete;
    ~TqGetOpt();

    // 0 when the description is well formed, else -1 (a letter given
    // twice, or a letter that is not a letter, digit, '?' or '@').
    int check_valid_optlist() const;

    // The next option: its letter in *letter ('@' for a bare word) and one
    // of the answers above; END when the words are used up.
    int next(int* letter);

    // The value of the option last answered (null when it takes none).
    const char* value() const { return value_; }
    // The list of the option last answered: a NULL-terminated array of the
    // words (not copies); null when it takes no list.  Valid until the next
    // call of next() or freelist().
    char** list();
    void freelist();

    // The index of the word that next() will look at.
    int index() const { return word_; }

private:
    enum Kind { NONE, VALUE, LIST, PERCENT_LIST };
    Kind kindOf(int letter, bool* known) const;

    int argc_;
    char** argv_;
    std::string description_;
    int word_ = 1;
    int inWord_ = 0; // position inside a word of grouped letters; 0: none
    bool endOfOptions_ = false;
    const char* value_ = nullptr;
    std::vector<char*> list_;
    bool hasList_ = false;
};
