// Small text helpers of the class library.  Every helper treats a null
// text as the empty text unless its comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 0 when the texts are equal, else negative or positive like strcmp.
int strcmpx(const char* a, const char* b);
// As strcmpx, comparing at most n characters.
int strncmpx(const char* a, const char* b, size_t n);
// As strcmpx, ignoring the case of ASCII letters.
int stricmp(const char* a, const char* b);
int strnicmp(const char* a, const char* b, size_t n);
// An owned copy (free it with free()); null for a null text.
char* strdupx(const char* text);
// The length; 0 for null.
size_t strlenx(const char* text);
// Copies like strcpy/strcat; a null source copies nothing.
char* strcpyx(char* dst, const char* src);
char* strcatx(char* dst, const char* src);
// The first occurrence of c or of a text, null when absent.
char* strchrx(const char* text, int c);
char* strstrx(const char* text, const char* what);

// Reentrant tokeniser: cuts the text in place at the delimiters, like
// strtok_r.  Pass the text first, then null with the same state.
char* strtok_rx(char* text, const char* delims, char** state);

// Decimal text to int like strtol(text, 0, 10): 0 for garbage or null.
int atoix(const char* text);
// Decimal text to int; -1 when the text is not a number (blanks around it
// are allowed) or does not fit into 32 bits.
int atoi32x(const char* text);
// 64-bit decimal text, 0 for garbage.
int64_t atoi64x(const char* text);

// A 64-bit value clamped into the 32-bit range.
int32_t i64toi32(int64_t value);

// Nonzero when the text holds a byte outside 7-bit ASCII; `program` names
// the caller for its message and may be null.
int nls_verify_string(const char* program, const char* text);

// The text without the white space at its two ends.
std::string tq_trim(const std::string& text);
// The text with its ASCII letters in lower case.
std::string tq_lower(std::string text);

// The text of an error number in the caller's buffer; answers the buffer.
char* tq_linux_strerror_r(int err, char* buf, size_t len);
