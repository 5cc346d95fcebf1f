/*
 * Walks the command line one option per call of next(), looking each letter up in the description
 * through kindOf(). Two positions carry the state between calls: word_ is the word in hand and
 * inWord_ the letter inside it, 0 when the next call starts a new word. Values and list entries
 * point into argv, which must therefore outlive them, and a call of next() drops the list of the
 * call before.
 */
#include "tqrapi/netproc/TqGetOpt.h"

#include <cctype>
#include <cstring>

TqGetOpt::TqGetOpt(int argc, char** argv, const char* description)
    : argc_(argv != nullptr && argc > 0 ? argc : 0), argv_(argv), description_(description ? description : "") {}

TqGetOpt::~TqGetOpt() = default;

int TqGetOpt::check_valid_optlist() const {
    bool seen[256] = {};
    for (size_t i = 0; i < description_.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(description_[i]);
        if (c == ':' || c == '^') continue;
        // The pair is one suffix; a '!' without its '%' falls through to the letter test and
        // fails.
        if (c == '!' && i + 1 < description_.size() && description_[i + 1] == '%') {
            ++i;
            continue;
        }
        if (!std::isalnum(c) && c != '?') return -1;
        if (seen[c]) return -1;
        seen[c] = true;
    }
    return 0;
}

TqGetOpt::Kind TqGetOpt::kindOf(int letter, bool* known) const {
    *known = false;
    for (size_t i = 0; i < description_.size(); ++i) {
        char c = description_[i];
        // Suffix characters are never options themselves, so the word "-:" comes back as UNKNOWN.
        if (c == ':' || c == '^' || c == '!' || c == '%') continue;
        if (c != letter) continue;
        *known = true;
        if (i + 1 < description_.size()) {
            if (description_[i + 1] == ':') return VALUE;
            if (description_[i + 1] == '^') return LIST;
            if (description_[i + 1] == '!' && i + 2 < description_.size() && description_[i + 2] == '%')
                return PERCENT_LIST;
        }
        return NONE;
    }
    return NONE;
}

char** TqGetOpt::list() {
    if (!hasList_) return nullptr;
    return list_.data();
}

void TqGetOpt::freelist() {
    list_.clear();
    hasList_ = false;
}

int TqGetOpt::next(int* letter) {
    value_ = nullptr;
    freelist();
    if (letter) *letter = 0;
    if (!argv_) return END;
    const char* word = nullptr;
    if (inWord_ == 0) {
        if (word_ >= argc_ || argv_[word_] == nullptr) return END;
        word = argv_[word_];
        if (!endOfOptions_ && std::strcmp(word, "--") == 0) {
            endOfOptions_ = true;
            ++word_;
            if (word_ >= argc_ || argv_[word_] == nullptr) return END;
            word = argv_[word_];
        }
        // A lone "-" is a bare word, and after "--" so is "-x".
        if (endOfOptions_ || word[0] != '-' || word[1] == '\0') {
            if (letter) *letter = '@';
            value_ = word;
            ++word_;
            return OPTION;
        }
        inWord_ = 1;
    }
    word = argv_[word_];
    const int c = static_cast<unsigned char>(word[inWord_]);
    if (letter) *letter = c;
    bool known = false;
    const Kind kind = kindOf(c, &known);
    const bool restOfWord = word[inWord_ + 1] != '\0';
    if (!known) {
        // The rest of the word may be a value of an option that the
        // description does not know: it is not looked at.
        inWord_ = 0;
        ++word_;
        return UNKNOWN;
    }
    if (kind == NONE) {
        // With the description "ab:" and the word "-ab5", a moves inWord_ to 2 and keeps the word;
        // the next call reads b and takes "5" as its value.
        if (restOfWord) {
            ++inWord_;
        } else {
            inWord_ = 0;
            ++word_;
        }
        return OPTION;
    }
    char* rest = argv_[word_] + inWord_ + 1;
    inWord_ = 0;
    ++word_;
    if (kind == VALUE) {
        if (restOfWord) {
            value_ = rest;
            return OPTION;
        }
        // The next word is taken whatever it begins with: "-x -y" gives x the value "-y". MISSING
        // means that the words ran out.
        if (word_ >= argc_ || argv_[word_] == nullptr) return MISSING;
        value_ = argv_[word_++];
        return OPTION;
    }
    hasList_ = true;
    if (restOfWord) list_.push_back(rest);
    while (word_ < argc_ && argv_[word_] != nullptr) {
        char* w = argv_[word_];
        // The word that ends the list stays at word_ for the next call, so a "--" here still ends
        // the options.
        if (kind == LIST && w[0] == '-') break;
        if (kind == PERCENT_LIST && w[0] != '%') break;
        list_.push_back(w);
        ++word_;
    }
    // An option with no words after it still gets an array, holding just this null; list() itself
    // answers null only when hasList_ is unset.
    list_.push_back(nullptr);
    return OPTION;
}
