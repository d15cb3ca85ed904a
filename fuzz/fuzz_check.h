// Helpers shared by the fuzz targets.
#ifndef QUORLIN_FUZZ_CHECK_H
#define QUORLIN_FUZZ_CHECK_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <streambuf>

#include "Quorlin.h"  // the library's header or the module's, by include path

// A property that must hold for every input. A violation aborts, which
// libFuzzer records as a crash and saves the input that caused it.
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : fuzzCheckFailed(#condition, __FILE__, __LINE__))

[[noreturn]] inline void fuzzCheckFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

// A stream buffer that accepts and drops everything.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Bitwise equality, so that two NaN results compare equal when they are the
// same NaN.
inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Bitwise equality, except that any two NaNs count as equal: where both
// operands of an operator are NaN, which of the two comes out (and so the sign
// of the NaN) is the compiler's choice, since it may swap the operands of +
// and *.
inline bool sameValue(double a, double b) { return (a != a && b != b) || sameBits(a, b); }

// Two tokens, and two programs, that are the same field for field.
inline bool sameToken(const Token& a, const Token& b) {
    return a.lex == b.lex && sameBits(a.number, b.number) && a.name == b.name;
}

inline bool sameProgram(const Rpn& a, const Rpn& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameToken(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

#endif  // QUORLIN_FUZZ_CHECK_H
