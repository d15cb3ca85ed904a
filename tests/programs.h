// Programs and inputs shared by the suites that compare evaluators: hand-made
// token programs of every kind that a program can hold, random lines of the
// grammar, and inputs with the special values of double arithmetic.
#ifndef QUORLIN_TESTS_PROGRAMS_H
#define QUORLIN_TESTS_PROGRAMS_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Quorlin.h"

namespace {

// Supplies what a comparison of evaluators needs: token programs in postfix order with known
// results, seeded random expression text, seeded random doubles, and an equality that works on
// bits. Small helpers build tokens, program() packs a token list into an Rpn, and the table of
// cases pairs such lists with a point and its value. The table and LineMaker use the names diff,
// first and twice; the expected values hold only if a suite binds these to functions that behave
// like difference, firstOf and twice.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

// The batch path works on blocks of this many points; counts around it matter.
constexpr std::size_t kBlock = 256;

inline Token num(double value) { return Token(Token::NUMBER, value, ""); }
// Takes a plain int, so the table can also build tokens that are no operator, such as LPAR, 42 or
// -1.
inline Token op(int lex) { return Token(lex, 0, ""); }
inline Token call(const char* name) { return Token(Token::NAME, 0, name); }
const Token X = op(Token::X);
const Token Y = op(Token::Y);

inline Rpn program(const std::vector<Token>& tokens) {
    Rpn rpn;
    rpn.insert(rpn.end(), tokens.begin(), tokens.end());
    return rpn;
}

// Copying the bytes avoids an aliasing violation, and the integers tell 0.0 from -0.0, which == on
// doubles does not.
inline std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Same bits, or both NaN.
inline bool same(double a, double b) {
    // The NaN test is needed because NaNs may differ in sign or payload: qnan and -qnan count as
    // the same, while 0.0 and -0.0 do not.
    return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b);
}

// Two-argument entries: their results show which value went where.
inline double difference(double u, double v) { return u - v; }
inline double firstOf(double u, double) { return u; }

inline FunctionDescriptor twoArguments(double (*f)(double, double)) {
    // The descriptor holds a one-argument pointer, so the 2 is what tells a caller to cast back to
    // double (*)(double, double) before calling; a call through the stored type would be
    // undefined. The step through void (*)() keeps compilers from warning about mismatched
    // function types.
    return {reinterpret_cast<double (*)(double)>(reinterpret_cast<void (*)()>(f)), 2};
}

inline double twice(double u) { return 2 * u; }

// Inputs: special values first (zeros of both signs, infinities, NaN,
// subnormals, extremes), then pseudo-random values of every magnitude.
inline std::vector<double> inputs(std::size_t count, std::uint32_t seed) {
    static const double specials[] = {
        0.0,    -0.0,    1.0,    -1.0,     2.0,  0.5,   inf,    -inf,  qnan, -qnan, 1e308, -1e308,
        5e-324, -5e-324, 1e-310, 2.2e-308, 3.25, -7.75, 1e-300, 1e300, 0.1,  -0.3,  4.0,   1e16};
    std::mt19937 engine(seed);
    std::vector<double> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pick = engine();
        // About one slot in four gets a special value, so they are mixed with the random ones.
        // Dividing by 4 drops the bits just tested; without it only every fourth of the 24 entries
        // could be reached. A pick of 8 gives index 2, which is 1.0.
        if (pick % 4 == 0) {
            values.push_back(specials[(pick / 4) % (sizeof specials / sizeof specials[0])]);
        } else {
            // Scales a 32-bit draw to [-0.5, 0.5).
            const double mantissa = static_cast<double>(engine()) / 4294967296.0 - 0.5;
            // The exponent runs from -40 to 39; the cast comes before the subtraction because an
            // unsigned result would wrap. A mantissa of 0.25 with exponent 3 gives 2.
            values.push_back(std::ldexp(mantissa, static_cast<int>(engine() % 80) - 40));
        }
    }
    return values;
}

// Random lines of the grammar: numerals, x and y, parentheses, chains of both
// levels, and calls of known one- and two-argument entries and unknown names
// with one or two arguments.
class LineMaker {
public:
    explicit LineMaker(std::uint32_t seed) : engine(seed) {}

    std::string line() { return expression(0); }

private:
    unsigned below(unsigned n) { return static_cast<unsigned>(engine() % n); }

    // Precedence comes from the nesting: a sum is a chain of terms and a term a chain of factors.
    // Depth passes through both unchanged, and factor() alone raises it.
    std::string expression(int depth) { return chain(depth, "+-", &LineMaker::term); }
    std::string term(int depth) { return chain(depth, "*/", &LineMaker::factor); }

    std::string chain(int depth, const char* ops, std::string (LineMaker::*part)(int)) {
        std::string text = (this->*part)(depth);
        // Each further operand has a 35 percent chance, so a chain has no fixed maximum length but
        // averages about 1.5 operands.
        while (below(100) < 35) {
            text += ops[below(2)];
            text += (this->*part)(depth);
        }
        return text;
    }

    std::string factor(int depth) {
        static const char* const numerals[] = {"0",  "1",       "2",   "0.5", "3.25",
                                               "10", "1000000", "0.1", "7",   "123456789.125"};
        static const char* const names[] = {"sin",   "cos", "diff", "first",
                                            "twice", "foo", "Sin",  "g_1"};
        // From depth 4 on, the pick stays below 70, which leaves just numerals, x and y. This ends
        // the recursion; above that depth, parentheses and calls take 15 percent each.
        const unsigned pick = below(depth < 4 ? 100 : 70);
        if (pick < 30) {
            // The bound must equal the number of numerals, as must the 8 used for names below.
            return numerals[below(10)];
        }
        if (pick < 50) {
            return "x";
        }
        if (pick < 70) {
            return "y";
        }
        if (pick < 85) {
            return "(" + expression(depth + 1) + ")";
        }
        std::string text = std::string(names[below(8)]) + "(" + expression(depth + 1);
        // The argument count ignores the name, so lines such as sin(x,y) and diff(x) occur too.
        if (below(2) == 0) {
            text += "," + expression(depth + 1);
        }
        return text + ")";
    }

    std::mt19937 engine;
};

struct ProgramCase {
    const char* what;
    // In evaluation order, operands before their operator: X, Y, diff at (10, 3) means 10 - 3.
    std::vector<Token> tokens;
    double x;
    double y;
    double expected;  // the single-point value at (x, y)
};

inline const std::vector<ProgramCase>& handMadePrograms() {
    // Expected values need same(), since some are NaN or -0.0. A step that finds too few values
    // makes the result NaN, as does an empty final stack; otherwise the result is the top value,
    // even with others left below. Unknown names leave the stack alone: 1 2 3 foo + adds 2 and 3
    // and gives 5.
    static const std::vector<ProgramCase> cases = {
        {"empty program", {}, 1, 2, qnan},
        {"operator on an empty stack", {op(Token::PLUS)}, 1, 2, qnan},
        {"operator with one value", {X, op(Token::MINUS)}, 1, 2, qnan},
        {"constant operator with one value", {num(4), op(Token::DIV)}, 1, 2, qnan},
        {"call on an empty stack", {call("sin")}, 1, 2, qnan},
        {"two-argument call with one value", {X, call("diff")}, 1, 2, qnan},
        {"short stack after earlier steps", {X, Y, op(Token::PLUS), op(Token::MUL)}, 1, 2, qnan},
        {"only unknown names", {call("foo"), call("bar")}, 1, 2, qnan},
        {"unknown name keeps both values", {num(1), num(2), call("foo")}, 1, 2, 2},
        {"unknown name then operator",
         {num(1), num(2), num(3), call("foo"), op(Token::PLUS)},
         1,
         2,
         5},
        {"names are case-sensitive", {X, call("SIN")}, 3, 0, 3},
        {"tokens without effect",
         {num(5), op(Token::LPAR), op(Token::RPAR), op(Token::COMMA), op(Token::ENDLINE),
          op(Token::ILLEGAL), op(42), op(-1)},
         1,
         2,
         5},
        {"two-argument entry takes (deeper, top)", {X, Y, call("diff")}, 10, 3, 7},
        {"two-argument entry on a constant and x", {num(10), X, call("diff")}, 4, 0, 6},
        {"two-argument entry on x and a constant", {X, num(10), call("diff")}, 4, 0, -6},
        {"two-argument entry on two constants", {num(9), num(2), call("first")}, 4, 0, 9},
        {"one-argument entry takes the top only", {num(1), num(2), call("twice")}, 0, 0, 4},
        {"one-argument entry on a constant", {num(0), call("cos")}, 5, 5, 1},
        {"right-grouped divisions",
         {num(8), num(4), num(2), op(Token::DIV), op(Token::DIV)},
         0,
         0,
         4},
        {"left-grouped divisions",
         {num(8), num(4), op(Token::DIV), num(2), op(Token::DIV)},
         0,
         0,
         1},
        {"constant top above computed values", {X, Y, op(Token::PLUS), num(3)}, 1, 2, 3},
        {"x on top above computed values", {X, Y, op(Token::PLUS), X}, 1, 2, 1},
        {"y alone", {Y}, 1, 2, 2},
        {"constants only",
         {num(1.5), num(2.25), op(Token::PLUS), num(4), op(Token::MUL)},
         0,
         0,
         15},
        {"constant zero over zero", {num(0), num(0), op(Token::DIV)}, 1, 2, qnan},
        {"constant one over zero", {num(1), num(0), op(Token::DIV)}, 1, 2, inf},
        {"x over y at zero", {X, Y, op(Token::DIV)}, 2, 0, inf},
        {"x over negative zero", {X, Y, op(Token::DIV)}, 2, -0.0, -inf},
        {"infinity minus infinity", {X, Y, op(Token::MINUS)}, inf, inf, qnan},
        {"zero times infinity", {X, Y, op(Token::MUL)}, 0, inf, qnan},
        {"sine of infinity", {X, call("sin")}, inf, 0, qnan},
        {"NaN flows on", {X, num(1), op(Token::PLUS), call("cos")}, qnan, 0, qnan},
        {"negative zero survives", {X, num(0), op(Token::MUL)}, -1, 0, -0.0},
        {"overflow to infinity", {X, X, op(Token::MUL)}, 1e200, 0, inf},
        {"operator chain feeding a call",
         {X, Y, op(Token::MINUS), num(2), op(Token::MUL), call("twice"), Y, op(Token::DIV)},
         5,
         2,
         6},
        {"result of one operator as right operand of the next",
         {X, Y, num(1), op(Token::PLUS), op(Token::MINUS)},
         10,
         2,
         7},
        {"result of one operator as left operand of the next",
         {X, Y, op(Token::MINUS), num(1), op(Token::MINUS)},
         10,
         2,
         7},
    };
    return cases;
}

}  // namespace

#endif  // QUORLIN_TESTS_PROGRAMS_H
