// The standard syntax: a table of lines with their values, grouped by
// feature; every kind of refused line with its exact message and position;
// the limits of nesting and length; numerals against strtod in the "C" locale,
// under a comma-decimal locale too; and random lines run on every backend and
// call form against the reference walk over the parsed program, bit for bit,
// with the interpreter's instruction forms for the new operators all given
// and read back. Built twice: with this build's interpreter dispatch and with
// the portable switch compiled in (standard_syntax_portable_test).

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Analysis.h"
#include "Expression.h"
#include "Interpreter.h"
#include "StandardSyntax.h"

namespace {

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;
using quorlin::Options;
using quorlin::ParseError;
using quorlin::Precision;
using quorlin::Syntax;
using quorlin::detail::Analysis;
using quorlin::detail::InterpretedProgram;
using quorlin::detail::Operand;
using quorlin::detail::StandardItem;
using quorlin::detail::Step;

// With nan below, an expected value in the tables and an input among the special points. A
// condition counts infinity as true, and 1e400 reads as it.
constexpr double inf = std::numeric_limits<double>::infinity();
// Compared through same(), since a NaN is unequal to itself under ==. The lines themselves cannot
// name it: 'nan' and 'inf' are refused as unknown names.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The defaults, Jit and Exact, are those that ClassicStaysTheDefault expects of a plain Options,
// so a bare standard() differs from Options{} in its syntax alone. The variable list is left as it
// is; named() adds one on top.
Options standard(Backend backend = Backend::Jit, Precision precision = Precision::Exact) {
    Options options;
    options.backend = backend;
    options.precision = precision;
    options.syntax = Syntax::Standard;
    return options;
}

// Goes through memcpy because reading a double through an integer pointer breaks the aliasing
// rules. The bits tell -0.0 from 0.0, which == does not.
std::uint64_t bitsOf(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The same bits, or both NaN: of two NaN operands, which one an operation
// passes on is the processor's and the compiler's choice.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b); }

// 17 significant digits are enough to tell one double from its neighbours. The bits after them
// tell apart what the digits may not: the sign and payload of a NaN. std::hex changes how the
// integer prints, not the double before it.
std::string show(double value) {
    std::ostringstream out;
    out.precision(17);
    out << value << " (0x" << std::hex << bitsOf(value) << ")";
    return out.str();
}

// The tests loop over this list, so a further backend added here is compared with the hand-written
// values and with the reference walk without other changes.
constexpr Backend backends[] = {Backend::Interpreter, Backend::Jit};

// Every way of evaluating `e` at the points against `want`: the single
// point, batches of several lengths (across the block evaluator's blocks),
// results written over x, and the parallel overload.
::testing::AssertionResult agrees(const Expression& e, const std::vector<double>& xs,
                                  const std::vector<double>& ys, const std::vector<double>& want,
                                  const std::string& line) {
    // The count comes from xs; ys and want must be at least as long, which is not checked here.
    const std::size_t n = xs.size();
    // The single point goes first and the first mismatch returns at once, so a fault of the
    // expression itself is reported as a point and not as a batch.
    for (std::size_t i = 0; i < n; ++i) {
        const double got = e(xs[i], ys[i]);
        if (!same(got, want[i])) {
            return ::testing::AssertionFailure()
                   << "'" << line << "' at (" << xs[i] << ", " << ys[i] << "): point " << show(got)
                   << ", want " << show(want[i]);
        }
    }
    std::vector<double> batch(n);
    e.evaluate(xs.data(), ys.data(), batch.data(), n);
    // A copy, because its contents are overwritten by the results while xs is still needed for the
    // parallel run and for the message. A block must have read its x values before it writes over
    // them, or the results go wrong here.
    std::vector<double> over = xs;
    e.evaluate(over.data(), ys.data(), over.data(), n);
    std::vector<double> parallel(n);
    // The extra last argument selects the parallel overload; namedAgrees passes 0 in the same
    // place to run on all cores.
    e.evaluate(xs.data(), ys.data(), parallel.data(), n, 0);
    // The three batches are compared after all of them have run, so that a failure shows them side
    // by side: whether one form or all three are off is the first thing to know.
    for (std::size_t i = 0; i < n; ++i) {
        if (!same(batch[i], want[i]) || !same(over[i], want[i]) || !same(parallel[i], want[i])) {
            return ::testing::AssertionFailure()
                   << "'" << line << "' at (" << xs[i] << ", " << ys[i] << "): batch "
                   << show(batch[i]) << ", in place " << show(over[i]) << ", parallel "
                   << show(parallel[i]) << ", want " << show(want[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// The reference walk over the parsed program at the points.
std::vector<double> reference(const std::string& line, const FunctionTable& table,
                              const std::vector<double>& xs, const std::vector<double>& ys) {
    // Parsed afresh for each call and evaluated by the plain walk, with no Expression built. The
    // result owes nothing to a backend, which is what lets it serve as the expected value.
    std::vector<StandardItem> program;
    quorlin::detail::parseStandard(line, table.entries(), program);
    std::vector<double> out(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        out[i] = quorlin::detail::evaluateStandard(program, xs[i], ys[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Lines and their values.

struct Valued {
    // One line evaluated at one point. The line is a plain C string, so an entry here cannot hold
    // a NUL byte; Refused uses std::string for that.
    const char* line;
    double x;
    double y;
    // Compared by same(), so the sign of a zero counts: '-x' at 0 must give -0.0, while '0-x' at 0
    // must give 0. An expected nan is met by a NaN of any bits.
    double value;
};

// Grouped by feature; each value is written out by hand, not computed by
// the library.
const Valued valuedLines[] = {
    // precedence and grouping
    {"-x^2", 3, 0, -9},
    {"-x^2", -3, 0, -9},
    {"(-x)^2", 3, 0, 9},
    {"2^3^2", 0, 0, 512},
    {"(2^3)^2", 0, 0, 64},
    {"2**3**2", 0, 0, 512},
    {"2^-1", 0, 0, 0.5},
    {"2^-x^2", 1, 0, 0.5},
    {"-2^2", 0, 0, -4},
    {"x-y-1", 5, 1, 3},
    {"8/4/2", 0, 0, 1},
    {"x - y + 1", 5, 1, 5},
    {"2*3%4", 0, 0, 2},
    {"7 % 4 * 2", 0, 0, 6},
    {"-7 % 4", 0, 0, -3},
    {"1 + 2 * 3", 0, 0, 7},
    {"(1 + 2) * 3", 0, 0, 9},
    {"x ? 1 : y ? 2 : 3", 0, 1, 2},
    {"x ? 1 : y ? 2 : 3", 0, 0, 3},
    {"x ? 1 : y ? 2 : 3", 5, 0, 1},
    {"x ? y ? 1 : 2 : 3", 1, 0, 2},
    {"x ? y ? 1 : 2 : 3", 0, 1, 3},
    {"0 || 1 && 0", 0, 0, 0},
    {"1 || 0 && 0", 0, 0, 1},
    {"(0 || 1) && 0", 0, 0, 0},
    {"x + 1 < y * 2", 1, 1, 0},
    {"x + 1 < y * 2", 1, 1.5, 1},
    {"x < 0 ? 0 : x", -2, 0, 0},
    {"x < 0 ? 0 : x", 2.5, 0, 2.5},
    {"x > y ? x : y", 2, 7, 7},
    {"x > y ? x : y", 8, 7, 8},
    {"x == y || x < 0 ? 10 : 20", -1, 3, 10},
    {"1 ? 2 : 3 + 10", 0, 0, 2},
    {"0 ? 2 : 3 + 10", 0, 0, 13},
    {"!x + 1", 0, 0, 2},
    {"!(x + 1)", 0, 0, 0},
    {"!x == 0", 3, 0, 1},
    {"--x", 4, 0, 4},
    {"-+-x", 4, 0, 4},
    {"- - - x", 4, 0, -4},
    {"!!x", 4, 0, 1},
    {"!-x", 0, 0, 1},
    {"-!x", 0, 0, -1},
    {"+x", 4, 0, 4},
    {"X + Y", 1, 2, 3},
    // every comparison and logical operator, both ways
    {"x == y", 2, 2, 1},
    {"x == y", 2, 3, 0},
    {"x != y", 2, 2, 0},
    {"x != y", 2, 3, 1},
    {"x < y", 2, 3, 1},
    {"x < y", 3, 3, 0},
    {"x <= y", 3, 3, 1},
    {"x <= y", 4, 3, 0},
    {"x > y", 4, 3, 1},
    {"x > y", 3, 3, 0},
    {"x >= y", 3, 3, 1},
    {"x >= y", 2, 3, 0},
    {"x && y", 2, -3, 1},
    {"x && y", 2, 0, 0},
    {"x || y", 0, -0.0, 0},
    {"x || y", 0, 5, 1},
    {"(x < y) == 1", 1, 2, 1},
    {"x < (y < 1)", 1.5, 0, 0},
    // numerals
    {"5", 0, 0, 5},
    {"5.", 0, 0, 5},
    {".5", 0, 0, 0.5},
    {"1e-3", 0, 0, 0.001},
    {"2.5E+10", 0, 0, 2.5e10},
    {"5.e-1", 0, 0, 0.5},
    {"1E3", 0, 0, 1000},
    {"0.1", 0, 0, 0.1},
    {"007.50", 0, 0, 7.5},
    {"1e308*10", 0, 0, inf},
    {"1e400", 0, 0, inf},
    {"1e-400", 0, 0, 0},
    {"4.9406564584124654e-324", 0, 0, 0x1p-1074},
    {"2.4703282292062328e-324", 0, 0, 0x1p-1074},
    {"2.4703282292062327e-324", 0, 0, 0},
    {"1.7976931348623158e308", 0, 0, DBL_MAX},
    {"1.7976931348623159e308", 0, 0, inf},
    {"2.2250738585072011e-308", 0, 0, 0x0.fffffffffffffp-1022},
    {"123456789012345678901234567890", 0, 0, 1.2345678901234568e29},
    {"9007199254740993", 0, 0, 9007199254740992.0},
    {"9007199254740995", 0, 0, 9007199254740996.0},
    {"1e22", 0, 0, 1e22},
    {"1e23", 0, 0, 1e23},
    {"0e999999999999999999", 0, 0, 0},
    // constants
    {"pi", 0, 0, 3.141592653589793},
    {"e", 0, 0, 2.718281828459045},
    {"2*pi", 0, 0, 6.283185307179586},
    {"e^x", 0, 0, 1},
    // calls, white space
    {"sqrt(x*x + y*y)", 3, 4, 5},
    {"atan2(0, -1)", 0, 0, 3.141592653589793},
    {"max(x, y) - min(x, y)", 2, 7, 5},
    {"\tsqrt ( 16 ) \t", 0, 0, 4},
    {"x**2", 3, 0, 9},
    {"x^0.5", 16, 0, 4},
    {"x % 3", 7, 0, 1},
    {"x % 3", -7, 0, -1},
    {"sqrt(-1) == sqrt(-1)", 0, 0, 0},
    // signed zeros
    {"-x", 0, 0, -0.0},
    {"-x", -0.0, 0, 0},
    {"0-x", 0, 0, 0},
    {"-0*x", 5, 0, -0.0},
    {"-0*x", -5, 0, 0},
    {"-0", 0, 0, -0.0},
    {"x ? -0 : 1", 1, 0, -0.0},
    {"x == -0", 0, 0, 1},
    {"-x % 5", 5, 0, -0.0},
    // NaN in conditions and comparisons
    {"x ? 1 : 2", nan, 0, 1},
    {"x && 1", nan, 0, 1},
    {"x || 0", nan, 0, 1},
    {"!x", nan, 0, 0},
    {"x == x", nan, 0, 0},
    {"x != x", nan, 0, 1},
    {"x < y", nan, 1, 0},
    {"x <= y", nan, 1, 0},
    {"x > y", 1, nan, 0},
    {"x >= y", 1, nan, 0},
    {"x < 0 ? 0 : x", nan, 0, nan},
    {"x > y ? x : y", nan, 1, 1},
    {"x > y ? x : y", 1, nan, nan},
    // infinities
    {"x > 1e308", inf, 0, 1},
    {"-x < y", inf, -inf, 0},
    {"x ? 1 : 2", -inf, 0, 1},
};

// Builds each line on both backends, runs the call forms of agrees() on it, and then holds the
// reference walk to the same value.
TEST(StandardSyntaxValues, EachLineHasItsValueOnEveryBackendAndCallForm) {
    const FunctionTable table = FunctionTable::standard();
    for (const Valued& c : valuedLines) {
        SCOPED_TRACE(c.line);
        // The point and its neighbours in a batch long enough for blocks and
        // for the parallel overload's tasks.
        const std::size_t n = 40000;
        // All points are equal, so the expected batch is one value repeated, and a wrong result at
        // the edge of a block or in the remainder of a task shows up against it.
        const std::vector<double> xs(n, c.x);
        const std::vector<double> ys(n, c.y);
        const std::vector<double> want(n, c.value);
        for (const Backend backend : backends) {
            const Expression e(c.line, table, standard(backend));
            EXPECT_EQ(e.syntax(), Syntax::Standard);
            // A Standard expression leaves the token program empty; a Classic one fills it, with 5
            // tokens for 'x-y-1'.
            EXPECT_TRUE(e.program().empty());
            EXPECT_TRUE(agrees(e, xs, ys, want, c.line));
        }
        // The random tests take the reference walk as their truth. Checking it here against values
        // written by hand keeps it from being wrong in the same way as the backends without
        // notice.
        const std::vector<double> walked = reference(c.line, table, {c.x}, {c.y});
        EXPECT_TRUE(same(walked[0], c.value)) << show(walked[0]);
    }
}

// A function of the table named pi or e takes the constant's place; names
// are exact and case-sensitive.
double seven(double) { return 7; }
// Only pi is defined in the table, so e keeps its constant value in the same table. Defining pi
// turns the name into a function: without parentheses it is then refused, no longer read as
// 3.14159.
TEST(StandardSyntaxValues, TableFunctionsNamedLikeConstantsWin) {
    FunctionTable table = FunctionTable::standard();
    table.define("pi", seven);
    EXPECT_EQ(Expression("pi(0)", table, standard())(0, 0), 7);
    EXPECT_EQ(Expression("e + 1", table, standard())(0, 0), 2.718281828459045 + 1);
    try {
        const Expression e("pi", table, standard());
        ADD_FAILURE() << "pi without arguments accepted: " << e(0, 0);
    } catch (const ParseError& error) {
        EXPECT_STREQ(error.what(),
                     "expected '(' after the function 'pi', found the end of the line");
        // The fault is placed where the '(' was expected, which is the end of the line: 'pi' has 2
        // bytes, so the position is 2.
        EXPECT_EQ(error.position(), 2U);
    }
    // Neither the constant nor the function just defined is found under another case. X and Y are
    // the exception to this, and only with the default variable list.
    EXPECT_THROW(Expression("PI", table, standard()), ParseError);
}

// ---------------------------------------------------------------------------
// Refused lines.

struct Refused {
    // A std::string, so that a line can hold a NUL byte: the entry "1+\0" is built with an
    // explicit length of 3, without which it would end after the '+'.
    std::string line;
    std::string message;
    // Counted in bytes from 0. A fault at the end of the line has the line's length as its
    // position: '(x + 1' has 6 bytes and is refused at 6. A wrong argument count is placed at the
    // function's name, so '2 * sin(1, 2)' gives 4.
    std::size_t position;
};

// Where a line has two faults, the one further left is reported: 'x + z # ' is refused for the
// name z at 4, not for the '#' at 6. The UTF-8 letter of two bytes is refused at its first byte.
const Refused refusedLines[] = {
    // empty lines
    {"", "empty line", 0},
    {" \t ", "empty line", 3},
    // unexpected characters, line ends and NUL included
    {"x # y", "unexpected character '#'", 2},
    {"x\n", "unexpected character '\\n' (a line end)", 1},
    {"x\r\n", "unexpected character '\\r' (a line end)", 1},
    {std::string("1+\0", 3), "unexpected character '\\x00'", 2},
    {"1 + \xc3\xa9", "unexpected character '\\xc3'", 4},
    {"x = 1", "unexpected character '='; equality is '=='", 2},
    {"x & y", "unexpected character '&'; logical and is '&&'", 2},
    {"x | y", "unexpected character '|'; logical or is '||'", 2},
    {"_a", "unexpected character '_'", 0},
    {"x;", "unexpected character ';'", 1},
    // unexpected tokens and ends of line, with what was expected
    {"(x + 1", "expected ')' to close '(' at 0", 6},
    {"sin((x)", "expected ')' to close '(' at 3", 7},
    {"2 * (x + (y)", "expected ')' to close '(' at 4", 12},
    {"(1, 2)", "expected ')' to close '(' at 0, found ','", 2},
    {"x ? (1 : 2)", "expected ')' to close '(' at 4, found ':'", 7},
    {"x ? 1", "expected ':' to go with '?' at 2", 5},
    {"x ? 1 , 2", "expected ':' to go with '?' at 2, found ','", 6},
    {"1 +", "expected an operand, found the end of the line", 3},
    {"1 + * 2", "expected an operand, found '*'", 4},
    {"* 2", "expected an operand, found '*'", 0},
    {"()", "expected an operand, found ')'", 1},
    {"x ^ ^ 2", "expected an operand, found '^'", 4},
    {"!= x", "expected an operand, found '!='", 0},
    {"x !", "expected an operator or the end of the line, found '!'", 2},
    {"x)", "unexpected ')' with no '(' to close", 1},
    {"x, y", "unexpected ',' outside the arguments of a call", 1},
    {"x : y", "unexpected ':' with no '?' before it", 2},
    {"sin x", "expected '(' after the function 'sin', found 'x'", 4},
    {"sin", "expected '(' after the function 'sin', found the end of the line", 3},
    // implicit multiplication
    {"2x", "implicit multiplication: write '*' before 'x'", 1},
    {"2 pi", "implicit multiplication: write '*' before 'pi'", 2},
    {"2(x)", "implicit multiplication: write '*' before '('", 1},
    {"(x)(y)", "implicit multiplication: write '*' before '('", 3},
    {"x y", "implicit multiplication: write '*' before 'y'", 2},
    {"x(2)", "implicit multiplication: write '*' before '('", 1},
    {"sin(x) 2", "implicit multiplication: write '*' before '2'", 7},
    {"1e5e", "implicit multiplication: write '*' before 'e'", 3},
    // unknown names
    {"sinn(x)", "unknown function 'sinn'", 0},
    {"1 + sinn (x)", "unknown function 'sinn'", 4},
    {"z", "unknown name 'z'", 0},
    {"x + z # ", "unknown name 'z'", 4},
    {"inf", "unknown name 'inf'", 0},
    {"nan", "unknown name 'nan'", 0},
    {"Sin(x)", "unknown function 'Sin'", 0},
    {"xy", "unknown name 'xy'", 0},
    {std::string(50, 'a'), "unknown name '" + std::string(40, 'a') + "...'", 0},
    // argument counts
    {"atan2(1)", "'atan2' takes 2 arguments, not 1", 0},
    {"2 * sin(1, 2)", "'sin' takes 1 argument, not 2", 4},
    {"sin()", "'sin' takes 1 argument, not 0", 0},
    {"max(1, 2, 3)", "'max' takes 2 arguments, not 3", 0},
    // chained comparisons
    {"x < y < 1", "comparisons do not chain: '<' after '<'; put one of them in parentheses", 6},
    {"x < y == 1", "comparisons do not chain: '==' after '<'; put one of them in parentheses", 6},
    {"1 + x >= y - 1 != 0",
     "comparisons do not chain: '!=' after '>='; put one of them in parentheses", 15},
    // malformed numerals
    {"1e", "malformed numeral '1e'", 0},
    {"2 * 1e+", "malformed numeral '1e+'", 4},
    {"1e-x", "malformed numeral '1e-x'", 0},
    {"1.2.3", "malformed numeral '1.2.3'", 0},
    {"x + .", "malformed numeral '.'", 4},
    {"..5", "malformed numeral '..5'", 0},
    {"0x10", "malformed numeral '0x10'", 0},
    {"1e5.5", "malformed numeral '1e5.5'", 0},
    {"1.5e", "malformed numeral '1.5e'", 0},
};

// Both backends must refuse a line with the same message and position, as the fault lies in the
// text and not in how it would be run.
TEST(StandardSyntaxErrors, EachFaultHasItsMessageAndPosition) {
    const FunctionTable table = FunctionTable::standard();
    for (const Refused& c : refusedLines) {
        SCOPED_TRACE(c.line);
        for (const Backend backend : backends) {
            try {
                const Expression e(c.line, table, standard(backend));
                ADD_FAILURE() << "accepted: " << e(0, 0);
            } catch (const ParseError& error) {
                // Compared as text, since one side is a std::string. The message can be read as a
                // C string even for the line with a NUL, because the byte is spelled out in it as
                // \x00.
                EXPECT_EQ(error.what(), c.message);
                EXPECT_EQ(error.position(), c.position);
            }
        }
    }
}

// The classic syntax refuses the standard forms and keeps its message: the
// default of every constructor, and of Options, is unchanged.
TEST(StandardSyntaxErrors, ClassicStaysTheDefault) {
    // An aggregate can be initialised with braces, member by member, so giving Options a
    // constructor or a private member would break callers that do so.
    static_assert(std::is_aggregate_v<Options>);
    // A const object without an initialiser compiles only if the members have defaults of their
    // own, so this line also checks that none is left unset.
    const Options defaults;
    EXPECT_EQ(defaults.backend, Backend::Jit);
    EXPECT_EQ(defaults.precision, Precision::Exact);
    EXPECT_EQ(defaults.syntax, Syntax::Classic);
    const FunctionTable table = FunctionTable::standard();
    // One form each that Classic lacks: a prefix sign, '^', an exponent in a numeral, and a
    // comparison with '?:'. They are tried with and without Options, so that both constructors are
    // held to the same default.
    for (const char* line : {"-x", "x^2", "1e-3", "x < 1 ? 0 : 1"}) {
        EXPECT_THROW(Expression(line, table), ParseError) << line;
        EXPECT_THROW(Expression(line, table, Options{}), ParseError) << line;
    }
    const Expression classic("x-y-1", table, Options{});
    EXPECT_EQ(classic.syntax(), Syntax::Classic);
    EXPECT_EQ(classic(5, 1), 5);  // x-(y-1), as the console reads it
    // The tokens are x, -, y, - and 1. The same text groups to the left in Standard, as the next
    // line checks: (5-1)-1 is 3, where Classic has 5-(1-1), which is 5.
    EXPECT_EQ(classic.program().size(), 5U);
    EXPECT_EQ(Expression("x-y-1", table, standard())(5, 1), 3);
    // A token program carries no syntax of its own, so an expression built from one counts as
    // Classic.
    EXPECT_EQ(Expression(classic.program(), table).syntax(), Syntax::Classic);
    // Unknown names are passed over in Classic and refused in Standard.
    EXPECT_EQ(Expression("exp(1)")(0, 0), 1);
    // In Classic, with exp passed over, what is left is (1), hence the value 1 above and not
    // 2.718. Standard must stop at the name.
    EXPECT_THROW(Expression("exp(1)", FunctionTable::global(), standard()), ParseError);
}

// ---------------------------------------------------------------------------
// Limits.

std::string nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    // Writes open depth times, then inner, then close depth times: nested(2, "(", "x", ")") is
    // '((x))'. An empty close gives a chain that runs to the right, such as '2^2^x' from "2^".
    std::string line;
    for (int i = 0; i < depth; ++i) {
        line += open;
    }
    line += inner;
    for (int i = 0; i < depth; ++i) {
        line += close;
    }
    return line;
}

::testing::AssertionResult refusedWith(const std::string& line, const std::string& message,
                                       std::size_t position) {
    // Succeeds only if both message and position match. Another kind of exception is not caught
    // here and fails the calling test by itself.
    try {
        Expression(line, FunctionTable::standard(), standard());
    } catch (const ParseError& error) {
        if (error.what() == message && error.position() == position) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "refused with '" << error.what() << "' at " << error.position();
    }
    return ::testing::AssertionFailure() << "accepted";
}

// Each limit is tested from both sides: 1000 levels must give a value and 1001 must be refused, at
// the parenthesis that goes one too far.
TEST(StandardSyntaxLimits, ParenthesesAndCallsNestAsInClassic) {
    const FunctionTable table = FunctionTable::standard();
    // Taken from the classic parser and not written out, so the two syntaxes must refuse with the
    // same words.
    const std::string tooDeep = Parser::tooDeepMessage;
    EXPECT_EQ(Expression(nested(1000, "(", "x", ")"), table, standard())(2, 0), 2);
    // The 1001st parenthesis follows 1000 others, so it stands at 1000. In the case with 'abs('
    // below, 1000 calls of 4 bytes and the 3 letters of the next name come before it, which gives
    // 4003.
    EXPECT_TRUE(refusedWith(nested(1001, "(", "x", ")"), tooDeep, 1000));
    EXPECT_EQ(Expression(nested(1000, "abs(", "-x", ")"), table, standard())(2, 0), 2);
    EXPECT_TRUE(refusedWith(nested(1001, "abs(", "x", ")"), tooDeep, 4 * 1000 + 3));
    // Mixed, with the classic count: a call's parenthesis is one level.
    EXPECT_EQ(Expression(nested(500, "abs((", "-x", "))"), table, standard())(16, 0), 16);
    // One outer level and 500 times two inside make 1001. The last '(' is the fifth byte of the
    // 500th 'abs((': 1 + 499 * 5 + 4 is 2500.
    EXPECT_TRUE(refusedWith("(" + nested(500, "abs((", "x", "))") + ")", tooDeep, 2500));
    // Every level with a prefix operator and a power inside.
    double value = 0.5;
    // Follows the line from the inside out: each pass is one level '-(2^ ... )' around the value
    // so far. It starts at 0.5, which is the x passed below.
    for (int i = 0; i < 1000; ++i) {
        value = -std::pow(2, value);
    }
    // The powers are nested in each other as well as in the parentheses, so this line stands at
    // 1000 of both and must still be accepted.
    EXPECT_EQ(Expression(nested(1000, "-(2^", "x", ")"), table, standard())(0.5, 0), value);
}

// '^' and '?:' group to the right, so a chain of them nests and shares one limit of 1000, counted
// apart from parentheses. Prefix operators have no such limit.
TEST(StandardSyntaxLimits, ChainsToTheRightAreBoundedAndLongRunsOfPrefixesAreNot) {
    const FunctionTable table = FunctionTable::standard();
    const std::string chainMessage = "too many nested '^' and '?:' operators (limit is 1000)";
    std::string powers = "1";
    for (int i = 0; i < 1000; ++i) {
        powers += "^1";
    }
    EXPECT_EQ(Expression(powers, table, standard())(0, 0), 1);
    // The text so far is 2001 bytes, '1' and 1000 times '^1', so the 1001st '^' stands at its
    // length.
    EXPECT_TRUE(refusedWith(powers + "^1", chainMessage, powers.size()));
    std::string conditions;
    for (int i = 0; i < 1000; ++i) {
        // Builds 'x == 0 ? 0 : x == 1 ? 2 : ...', where each further condition is the last operand
        // of the one before. For x = i the value is 2i, so a wrong branch gives a wrong number.
        conditions += "x == " + std::to_string(i) + " ? " + std::to_string(i * 2) + " : ";
    }
    // 999 meets the last of the 1000 conditions and gives 1998. 1000 meets none and falls through
    // the whole chain to -1.
    EXPECT_EQ(Expression(conditions + "-1", table, standard())(999, 0), 1998);
    EXPECT_EQ(Expression(conditions + "-1", table, standard())(1000, 0), -1);
    // The '?' is the byte counted against the limit, two bytes after the start of the added 'x ? 1
    // : 2'.
    EXPECT_TRUE(refusedWith(conditions + "x ? 1 : 2", chainMessage, conditions.size() + 2));
    // A run of prefix operators is read in a loop.
    std::string minuses(100000, '-');
    // An even number of minuses leaves 3 as it is; one more makes it -3. With '!', the first turns
    // 3 into 0 and the rest alternate, so the odd count of 99999 ends on 0.
    EXPECT_EQ(Expression(minuses + "x", table, standard())(3, 0), 3);
    EXPECT_EQ(Expression(minuses + "-x", table, standard())(3, 0), -3);
    EXPECT_EQ(Expression(std::string(99999, '!') + "x", table, standard())(3, 0), 0);
}

// A million-deep nest of each right-grouping form is refused with a message,
// never a crash: run in a child process, whose death would fail the test.
// The children leave by _exit: the suite's earlier tests started oneTBB's
// workers, which a forked child does not have, so running the destructors
// of static objects there could fail for reasons of the child's own.
TEST(StandardSyntaxLimits, VeryDeepLinesAreRefusedWithoutCrashing) {
    // Built in the parent before a child is started, so that the child has little to do but parse.
    // The two forms with '?' differ in where they nest: one in the middle operand, the other in
    // the last.
    const std::string deep[] = {
        nested(1000000, "(", "x", ")"),       nested(1000000, "2^", "x", ""),
        nested(1000000, "-2^", "x", ""),      nested(1000000, "x ? ", "1", " : 2"),
        nested(1000000, "x ? 1 : ", "2", ""), nested(1000000, "sin(", "x", ")"),
        nested(1000000, "!(", "x", ")"),
    };
    for (const std::string& line : deep) {
        // The child's exit code is the result: 0 for refused with a ParseError, 1 for accepted. A
        // stack overflow kills it by a signal, which is not an exit with code 0 and so fails the
        // test as well.
        EXPECT_EXIT(
            {
                try {
                    Expression(line, FunctionTable::standard(), standard());
                } catch (const ParseError&) {
                    _exit(0);
                }
                _exit(1);
            },
            ::testing::ExitedWithCode(0), "")
            << line.substr(0, 20);
    }
}

// The deepest lines accepted, every level of parentheses with a power and
// prefix operators inside, and a full chain of conditions inside the
// parentheses, parse on a thread with a stack of 2 MB (a quarter of the
// usual one): the parser's recursion is bounded and its frames small.
void* parseDeepest(void* result) {
    // 999 levels, one below the limit, each with a prefix minus outside the parenthesis, a power
    // inside it and a second minus before the next level.
    std::string line = nested(999, "-(2^-", "x", ")");
    // The conditions nest in their middle operand. With x = 1 each takes that operand, down to the
    // innermost 1; with x = 0 the outermost one gives 2 at once. Both ways are checked below.
    const std::string conditions = nested(999, "x ? ", "1", " : 2");
    try {
        const Expression a(line, FunctionTable::standard(), standard(Backend::Interpreter));
        const Expression b(nested(999, "(", conditions, ")"), FunctionTable::standard(),
                           standard(Backend::Interpreter));
        // Computes by hand what the first line must give: each level turns v into -(2^(-v)),
        // starting from x = 0.5.
        double value = 0.5;
        for (int i = 0; i < 999; ++i) {
            value = -std::pow(2, -value);
        }
        *static_cast<bool*>(result) = a(0.5, 0) == value && b(1, 0) == 1 && b(0, 0) == 2;
    } catch (const ParseError&) {
        *static_cast<bool*>(result) = false;
    }
    // The outcome goes through the pointer passed in and not through the return value. The bool
    // belongs to the thread's creator, which must keep it alive until it has joined the thread.
    return nullptr;
}

// Runs parseDeepest on a thread with a stack of 2 << 20 bytes, inside a child process, so that an
// overflow ends the child and not the whole suite.
TEST(StandardSyntaxLimits, DeepestLinesParseOnASmallStack) {
    EXPECT_EXIT(
        {
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstacksize(&attributes, std::size_t{2} << 20);
            pthread_t thread;
            bool parsed = false;
            if (pthread_create(&thread, &attributes, parseDeepest, &parsed) != 0) {
                // A code of its own for a thread that could not be started, to tell that apart
                // from a wrong value or a refused line, which give 1.
                _exit(2);
            }
            pthread_join(thread, nullptr);
            _exit(parsed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Operators that group to the left do not nest, so a line may hold far more than the 1000 allowed
// to chains on the right. Neither the parser nor a backend may recurse once for each of them.
TEST(StandardSyntaxLimits, LeftChainsOfAHundredThousandOperatorsAreComputed) {
    const FunctionTable table = FunctionTable::standard();
    std::string sum = "x";
    std::string quotient = "x";
    std::string mixed = "x";
    for (int i = 0; i < 100000; ++i) {
        sum += " - 1";
        quotient += "/2";
        // Alternates so that two comparisons never meet without '||' or '&&' between them, which
        // would be refused as a chain. The line begins 'x < 1 || x && y < 1 || x && y'.
        mixed += i % 2 == 0 ? " < 1 || x" : " && y";
    }
    for (const Backend backend : backends) {
        // 100000 less 100000 ones is exactly 0. If the subtractions were grouped from the right,
        // as in Classic, the ones would cancel in pairs and the result would be nowhere near 0.
        EXPECT_EQ(Expression(sum, table, standard(backend))(100000, 0), 0);
        EXPECT_EQ(Expression(quotient, table, standard(backend))(1, 0), 0);
        const Expression e(quotient, table, standard(backend));
        // Even 2^1000 halved 100000 times lies far below the least subnormal, 2^-1074, so each
        // point must reach 0.
        std::vector<double> xs(300, std::ldexp(1.0, 1000));
        std::vector<double> ys(300, 0);
        std::vector<double> out(300);
        e.evaluate(xs.data(), ys.data(), out.data(), out.size());
        // The last of 300 points lies beyond the evaluator's first block, so this also shows that
        // the later block was computed.
        EXPECT_EQ(out[299], 0);
        // At (0, 1) the first term, 'x < 1', is already 1, and as '||' binds less tightly than
        // '&&', the rest of the line cannot change the result.
        EXPECT_EQ(Expression(mixed, table, standard(backend))(0, 1), 1);
    }
}

// Too long a text is a std::length_error and not a ParseError, as no place in the line is at
// fault.
TEST(StandardSyntaxLimits, TextsOf2To31BytesAreRefused) {
    // The length is checked before a byte is read.
    const char buffer[] = "x";
    // The cast comes before the + 1, because INT_MAX + 1 would overflow in int. The view claims
    // 2^31 bytes while the buffer has 2, so the text must be refused by its length alone.
    const std::string_view huge(buffer, static_cast<std::size_t>(INT_MAX) + 1);
    EXPECT_THROW(Expression(huge, FunctionTable::standard(), standard()), std::length_error);
}

// ---------------------------------------------------------------------------
// Numerals, against strtod in the "C" locale, and under a locale whose
// decimal separator is a comma.

std::vector<std::string> numerals() {
    // Chosen by hand for rounding and for the ends of the range: '1' with 308 zeros is finite and
    // with 309 is infinite. The one with 400 zeros before its 1 and an exponent of 400 is 0.1, so
    // a reader that drops digits before it applies the exponent would get 0.
    std::vector<std::string> out = {
        "0.1",
        "3.14159265358979323846264338327950288419716939937510582097494459",
        "0.30000000000000004440892098500626161694526672363281250000000001",
        "123456789012345678901234567890.098765432109876543210987654321e-10",
        "9007199254740993.00000000000000000000000000000000000000000000001",
        "1" + std::string(308, '0'),
        "1" + std::string(309, '0'),
        "0." + std::string(307, '0') + "22250738585072014",
        "0." + std::string(330, '0') + "5",
        "0." + std::string(400, '0') + "1e400",
        "1e-324",
        "3e-324",
        "2."
        "470328229206232720882843964341106861825299013071623822127928412503377536351043759326499181"
        "808179961898982823477228588654633283551779698981993873980053909390631503565951557022639229"
        "085839244910518443593180284993653615250031937045767824921936562366986365848075700158576926"
        "990370631192827955855133292783433840935197801553124659726357957462276646527282722005637400"
        "648549997709659947045402082816622623785739345073633900796776193057750674017632467360096895"
        "134053553745851666113422376667860416215968046191446729184030053005753084904876539171138659"
        "164623952491262365388187963623937328042389101867234849766823508986338858792562830275599565"
        "752445550725518931369083625477918694866799496832404970582102851318545139621383772282614543"
        "7693412532098591327667236328125e-324",
        "1.7976931348623158079e308",
        "1e23",
        "8.9884656743115795e307",
        "5e-1",
        "1234.5678e2",
        ".000001e6",
    };
    // A fixed seed, and an engine whose output the C++ standard lays down, so a failure can be
    // repeated.
    std::mt19937_64 random(7);
    for (int i = 0; i < 3000; ++i) {
        std::string numeral;
        const int whole = static_cast<int>(random() % 25);
        const int fraction = static_cast<int>(random() % 25);
        for (int k = 0; k < whole; ++k) {
            numeral += static_cast<char>('0' + random() % 10);
        }
        // A numeral without whole digits must have a point, as it would otherwise be empty or
        // start with its exponent.
        if (random() % 2 != 0 || whole == 0) {
            numeral += '.';
            // A size of 1 means that the point stands alone, so at least one digit is added: '.'
            // with a fraction of 0 becomes something like '.7' and not a malformed numeral. After
            // whole digits the fraction may be empty, as in '12.'.
            for (int k = 0; k < fraction || numeral.size() == 1; ++k) {
                numeral += static_cast<char>('0' + random() % 10);
            }
        }
        if (random() % 2 != 0) {
            numeral += random() % 2 != 0 ? 'e' : 'E';
            const char* signs[] = {"", "+", "-"};
            numeral += signs[random() % 3];
            // Exponents reach 699 either way, well past the range of a double, so overflow to
            // infinity and underflow to 0 are both drawn.
            numeral += std::to_string(random() % 700);
        }
        out.push_back(numeral);
    }
    return out;
}

// The parameter is the name of the locale under which the numerals are read.
class StandardNumeralLocale : public ::testing::TestWithParam<const char*> {
protected:
    // The locale belongs to the whole process. TearDown also runs after a failed assertion or a
    // skip, so the next test starts in "C" again, as the test below demands.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(StandardNumeralLocale, ReadAsStrtodReadsThemInTheCLocale) {
    // The expected values are only right if strtod runs in "C", so a locale left over from
    // elsewhere must stop the test here.
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    const std::vector<std::string> all = numerals();
    std::vector<double> expected;
    for (const std::string& numeral : all) {
        // Must come before the change of locale: where a comma is the decimal separator, strtod
        // would stop at the point and read '0.1' as 0.
        expected.push_back(std::strtod(numeral.c_str(), nullptr));
    }
    const std::string locale = GetParam();
    // setlocale returns null for a locale that the system lacks. For "C" no call is needed, as it
    // is already set.
    if (locale != "C" && std::setlocale(LC_ALL, locale.c_str()) == nullptr) {
        // With the variable set, to whatever value, a missing locale is a failure. Without it the
        // case is skipped, so that a machine with few locales can still run the suite.
        if (std::getenv("QUORLIN_REQUIRE_LOCALES") != nullptr) {
            FAIL() << "locale " << locale << " is not installed";
        }
        GTEST_SKIP() << "locale " << locale << " is not installed";
    }
    // An empty table is enough, as numerals need no functions.
    const FunctionTable table;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const double got = Expression(all[i], table, standard(Backend::Interpreter))(0, 0);
        ASSERT_TRUE(same(got, expected[i]))
            << all[i] << ": " << show(got) << ", strtod gives " << show(expected[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, StandardNumeralLocale,
                         ::testing::Values("C", "de_DE.UTF-8", "fr_FR.ISO-8859-1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // A test name in GoogleTest may hold only letters, digits and
                             // underscores, so 'de_DE.UTF-8' becomes 'de_DE_UTF_8'. The results
                             // must also differ from each other, which a further locale should be
                             // checked for.
                             std::string name = info.param;
                             for (char& c : name) {
                                 // The cast matters: isalnum is undefined for negative values,
                                 // which a plain char can have.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------
// Random lines on every backend and call form against the reference walk.

// Lines of every operator, call and operand kind, each operator's operands
// put in parentheses at random (always where the grouping needs them).
class LineMaker {
public:
    // The generator carries on from line to line, so a line depends on the seed and on the lines
    // drawn before it. Asking for one line more or less changes those that follow.
    LineMaker(std::uint64_t seed, bool fastExact) : random_(seed), fastExact_(fastExact) {}

    // The depth is 1 to 6 levels of operators and calls. It bounds the size of a line, as each
    // level has at most three operands.
    std::string line() { return node(static_cast<int>(random_() % 6) + 1); }

private:
    // Exercises white space around operators and inside parentheses. Two draws stand in one
    // expression, and C++ does not fix which runs first, so the same seed can give other lines
    // with another compiler; the failure messages therefore quote the line.
    std::string spaced(const std::string& text) {
        const char* spaces[] = {"", "", " ", "\t", "  "};
        return spaces[random_() % 5] + text + spaces[random_() % 5];
    }

    std::string leaf() {
        const char* leaves[] = {"x",    "y",  "X", "Y",     "0",     "1",        "2.5", ".5",
                                "1e-3", "pi", "e", "1e308", "1e400", "4.9e-324", "3",   "0.1"};
        // Besides plain values the list has X and Y, read as x and y, 1e400, which reads as
        // infinity, and 4.9e-324, which reads as the least subnormal.
        return leaves[random_() % (sizeof leaves / sizeof leaves[0])];
    }

    std::string node(int depth) {
        // Depth 0 ends the recursion. Above it one node in five is a leaf early, so the trees come
        // out uneven and operators meet both leaves and computed operands.
        if (depth == 0 || random_() % 5 == 0) {
            return leaf();
        }
        // With parentheses around an operand, whatever it holds can stand beside any operator: a
        // comparison inside a comparison would otherwise be refused as a chain. Arguments of calls
        // go without, since the comma and the parenthesis already bound them.
        const auto sub = [&] { return "(" + spaced(node(depth - 1)) + ")"; };
        const char* binary[] = {"+",  "-",  "*",  "/",  "%",  "<", "<=", ">",
                                ">=", "==", "!=", "&&", "||", "^", "**"};
        const char* unary[] = {"-", "+", "!"};
        const char* one[] = {"sqrt", "abs", "floor", "ceil", "sin", "exp", "log", "tanh"};
        const char* two[] = {"min", "max", "fmod", "atan2", "hypot", "pow"};
        // The counts cut the arrays short from the end, so with fastExact_ the last two operators,
        // '^' and '**', and the later functions are not drawn. A new entry must go on the right
        // side of the cut, and both counts must follow.
        const std::size_t binaries = fastExact_ ? 13 : 15;
        const std::size_t ones = fastExact_ ? 4 : 8;
        const std::size_t twos = fastExact_ ? 3 : 6;
        // Two cases of six go to the binary operators, as they are the largest group.
        switch (random_() % 6) {
            case 0:
            case 1: return sub() + spaced(binary[random_() % binaries]) + sub();
            case 2: return spaced(unary[random_() % 3]) + sub();
            case 3: return sub() + " ? " + sub() + " : " + sub();
            case 4: return std::string(one[random_() % ones]) + "(" + node(depth - 1) + ")";
            default:
                return std::string(two[random_() % twos]) + "(" + node(depth - 1) + ", " +
                       node(depth - 1) + ")";
        }
    }

    std::mt19937_64 random_;
    bool fastExact_;  // only what Precision::Fast computes exactly
};

std::vector<double> points(std::uint64_t seed, bool forY) {
    std::vector<double> out = {0,    -0.0, 1,      -1,    0.5,     2,       -2.5,    3,
                               inf,  -inf, nan,    1e308, -1e308,  1e-310,  -5e-324, 7,
                               1e-3, 100,  -0.125, 0.1,   DBL_MAX, DBL_MIN, 1,       0};
    // Shifts the values by 5, so that special values meet different ones: x = 0 goes with y = 2,
    // and x = inf with y = 1e-310. Without the shift each would meet only itself.
    if (forY) {
        std::rotate(out.begin(), out.begin() + 5, out.end());
    }
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> spread(-4, 4);
    // Fills up to 300 points, enough for more than one block of the block evaluator.
    while (out.size() < 300) {
        // About one in four is rounded to a whole number, so that equal operands, zeros and whole
        // exponents turn up, which random fractions would hardly ever give.
        out.push_back(random() % 4 == 0 ? std::round(spread(random)) : spread(random));
    }
    return out;
}

// Compares 1500 random lines at 300 points each. The x and y values come from different seeds, as
// equal columns would hide an exchange of x and y.
TEST(StandardSyntaxDifferential, EveryBackendAndCallFormGivesTheReferenceBits) {
    const FunctionTable table = FunctionTable::standard();
    const std::vector<double> xs = points(1, false);
    const std::vector<double> ys = points(2, true);
    LineMaker lines(2027, false);
    for (int n = 0; n < 1500; ++n) {
        const std::string line = lines.line();
        // Computed once for each line and used for both backends, which are thereby also held to
        // each other.
        const std::vector<double> want = reference(line, table, xs, ys);
        for (const Backend backend : backends) {
            ASSERT_TRUE(agrees(Expression(line, table, standard(backend)), xs, ys, want, line));
        }
    }
}

// Fast: the functions that it computes exactly and the operators give the
// reference bits; with every function, the single point, the batch and the
// parallel batch give the same bits.
TEST(StandardSyntaxDifferential, FastAgreesWithItselfAndWithTheReferenceWhereExact) {
    const FunctionTable table = FunctionTable::standard();
    const std::vector<double> xs = points(3, false);
    const std::vector<double> ys = points(4, true);
    // Two generators: one restricted to what has a reference under Fast, one with every function
    // for the comparison of Fast with itself.
    LineMaker exact(11, true);
    LineMaker any(12, false);
    for (int n = 0; n < 600; ++n) {
        const std::string line = exact.line();
        const std::vector<double> want = reference(line, table, xs, ys);
        for (const Backend backend : backends) {
            ASSERT_TRUE(agrees(Expression(line, table, standard(backend, Precision::Fast)), xs, ys,
                               want, line));
        }
        const std::string other = any.line();
        const Expression fast(other, table, standard(Backend::Interpreter, Precision::Fast));
        std::vector<double> self(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            // The single-point results become the expected values, so agrees() then holds the
            // batch, the in-place run and the parallel run to them. It does not say how close they
            // are to the exact ones.
            self[i] = fast(xs[i], ys[i]);
        }
        ASSERT_TRUE(agrees(fast, xs, ys, self, other));
    }
}

// The interpreter's forms of the new operators: every one that a program
// can give is given by the random lines, runs as the reference does, and
// reads back as the steps it was made from.
bool sameOperand(const Operand& a, const Operand& b) {
    // The value is compared only for a constant and the slot only for a slot; for other kinds
    // those fields are ignored. Constants go by their bits, so a lost sign of zero counts as a
    // difference.
    return a.kind == b.kind &&
           (a.kind != Operand::Constant || bitsOf(a.value) == bitsOf(b.value)) &&
           (a.kind != Operand::Slot || a.slot == b.slot);
}

// Takes each line through the whole chain: parsed, analysed into steps, turned into the
// interpreter's form, read back as steps, and run. The codes met on the way are gathered and
// counted at the end.
TEST(StandardSyntaxDifferential, InterpreterFormsOfTheNewOperators) {
    const FunctionTable table = FunctionTable::standard();
    const std::vector<double> xs = points(5, false);
    const std::vector<double> ys = points(6, true);
    // Collects the codes over all lines; which line gave a code does not matter.
    std::set<std::uint16_t> seen;
    std::vector<StandardItem> program;
    Analysis analysis;
    std::vector<Operand> stack;
    LineMaker lines(99, false);
    // Each operator with each pair of operand kinds that can arise, in each
    // form: returning, passing its result to the next step, and storing it
    // for a later one. A computed operand is a call: the left one of two is
    // read from its slot, the other is the accumulator.
    std::vector<std::string> all;
    // Gives the three uses of a result: returned as the line's value, taken at once by sqrt, and
    // kept in a slot while cos(y) is computed for the addition.
    const auto forms = [&all](const std::string& value) {
        all.push_back(value);
        all.push_back("sqrt(" + value + ")");
        all.push_back("(" + value + ") + cos(y)");
    };
    // These are the 15 pairs that can arise. One has two calls, three have a call on the left,
    // three a call on the right, and eight are leaves. Two constants are missing because they are
    // folded before they reach the interpreter.
    const char* const pairs[][2] = {
        {"sin(x)", "cos(y)"}, {"sin(x)", "x"}, {"sin(x)", "y"}, {"sin(x)", "2"}, {"x", "cos(y)"},
        {"y", "cos(y)"},      {"2", "cos(y)"}, {"x", "y"},      {"x", "2"},      {"y", "x"},
        {"y", "2"},           {"2", "x"},      {"2", "y"},      {"x", "x"},      {"y", "y"},
    };
    for (const char* op : {"==", "!=", "<", "<=", ">", ">=", "&&", "||"}) {
        for (const auto& pair : pairs) {
            forms(std::string(pair[0]) + " " + op + " " + pair[1]);
        }
    }
    // Three operands for each prefix operator: a computed one, x and y. A constant would be folded
    // away.
    for (const char* op : {"-", "!"}) {
        for (const char* operand : {"sin(x)", "x", "y"}) {
            forms(std::string(op) + operand);
        }
    }
    // The choice between two values takes three operands, so it is outside the table of pairs and
    // gets its own line.
    forms("x ? y : 1");
    for (int n = 0; n < 4000; ++n) {
        all.push_back(lines.line());
    }
    for (const std::string& line : all) {
        quorlin::detail::parseStandard(line, table.entries(), program);
        quorlin::detail::analyseStandard(program, analysis, stack);
        const InterpretedProgram interpreted(analysis);
        // Records the codes of the whole program, including those of ordinary arithmetic; the
        // count at the end picks out the range of the new operators.
        for (std::size_t i = 0; i < interpreted.size(); ++i) {
            seen.insert(interpreted.form(i));
        }
        const Analysis back = interpreted.analysis();
        ASSERT_EQ(back.steps.size(), analysis.steps.size()) << line;
        for (std::size_t i = 0; i < back.steps.size(); ++i) {
            const Step& a = back.steps[i];
            const Step& b = analysis.steps[i];
            // The third operand is compared for Select alone, since the other steps do not use it.
            ASSERT_TRUE(a.op == b.op && a.slot == b.slot && sameOperand(a.u, b.u) &&
                        sameOperand(a.v, b.v) && (a.op != Step::Select || sameOperand(a.w, b.w)))
                << line << ": step " << i;
        }
        ASSERT_TRUE(sameOperand(back.result, analysis.result)) << line;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double want = quorlin::detail::evaluateStandard(program, xs[i], ys[i]);
            // Runs the program through its entry point with its own context, with no Expression
            // around it, so a mismatch here lies in the interpreter or the analysis.
            const double got = interpreted.entry()(interpreted.context(), xs[i], ys[i]);
            ASSERT_TRUE(same(got, want)) << line << " at " << xs[i] << ", " << ys[i];
        }
    }
    // As for the arithmetic, 10 of the 25 pairs of operand kinds cannot arise
    // for the eight binary operators; a unary operator's operand is never a
    // slot (it is the previous result or a leaf) nor a constant (folded).
    constexpr std::size_t cannotArise = std::size_t{8 * 10 + 2 * 2} * 3;
    // The forms of the new operators have consecutive codes from this base on, which lets the loop
    // below visit them by number.
    const std::uint16_t base = InterpretedProgram::standardFormBase();
    std::size_t given = 0;
    std::ostringstream missing;
    for (std::uint16_t code = base; code < base + InterpretedProgram::standardFormCount(); ++code) {
        if (seen.count(code) != 0) {
            ++given;
        } else {
            // Written relative to the base, so the number gives the form's place among the new
            // ones.
            missing << code - base << ' ';
        }
    }
    // An exact count: a form that is never given fails, and so does one that was thought
    // impossible but turned up. The excluded ones are 8 * 10 + 2 * 2 = 84 combinations in three
    // forms each, 252 in all.
    EXPECT_EQ(given, InterpretedProgram::standardFormCount() - cannotArise)
        << "forms not given: " << missing.str();
}

// Constants are folded once, as analyse() folds them, and nothing else.
TEST(StandardSyntaxDifferential, OperatorsOnConstantsAreFoldedAndCallsAreNot) {
    const FunctionTable table = FunctionTable::standard();
    std::vector<StandardItem> program;
    Analysis analysis;
    std::vector<Operand> stack;
    // The number of steps left after folding. '2^3' and 'sqrt(4)' keep one as they are calls, and
    // '7 % 2' keeps one too. 'x + 1 + 2' keeps two, as it is (x + 1) + 2 and regrouping it could
    // change the rounding. '1 ? x : 2' keeps its choice because one operand is not constant.
    const struct {
        const char* line;
        std::size_t steps;
    } cases[] = {
        {"-1", 0},        {"1 < 2 ? 3 : 4", 0}, {"!0 + -pi", 0},  {"2^3", 1}, {"sqrt(4)", 1},
        {"x + 1 + 2", 2}, {"x ? 1 : 2", 1},     {"1 ? x : 2", 1}, {"-x", 1},  {"7 % 2", 1},
    };
    for (const auto& c : cases) {
        quorlin::detail::parseStandard(c.line, table.entries(), program);
        quorlin::detail::analyseStandard(program, analysis, stack);
        EXPECT_EQ(analysis.steps.size(), c.steps) << c.line;
        EXPECT_TRUE(analysis.valid);
    }
}

// `^` is pow, as the standard table binds it: Fast recognises it, and it is
// the same computation as pow(x, 2).
TEST(StandardSyntaxDifferential, PowerIsTheTablesPow) {
    const FunctionTable table = FunctionTable::standard();
    std::vector<StandardItem> a;
    std::vector<StandardItem> b;
    quorlin::detail::parseStandard("x^2", table.entries(), a);
    quorlin::detail::parseStandard("pow(x, 2)", table.entries(), b);
    // In both programs the order is x, 2 and then the call, so the call is item 2.
    ASSERT_EQ(a.size(), 3U);
    ASSERT_EQ(b.size(), 3U);
    EXPECT_EQ(a[2].kind, StandardItem::Call2);
    // The same function pointer, not just a function with the same results: it is what makes the
    // two lines the same computation.
    EXPECT_EQ(a[2].function2, b[2].function2);
    const Expression power("x^y", table, standard(Backend::Interpreter, Precision::Fast));
    const Expression call("pow(x, y)", table, standard(Backend::Interpreter, Precision::Fast));
    const std::vector<double> xs = points(8, false);
    const std::vector<double> ys = points(9, true);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        EXPECT_TRUE(same(power(xs[i], ys[i]), call(xs[i], ys[i])));
    }
}

// ---------------------------------------------------------------------------
// Named variables: the rules of Options::variables, and random lines of 0 to
// 40 of them on every backend, precision and call form against the reference.

Options named(std::vector<std::string> variables, Backend backend = Backend::Jit,
              Precision precision = Precision::Exact) {
    // Starts from standard(), so the syntax is Standard; a test of Classic with a list has to set
    // the syntax back afterwards.
    Options options = standard(backend, precision);
    options.variables = std::move(variables);
    return options;
}

// Gives count distinct names with leading underscores, capitals and digits among them. The first
// nine come straight from the pool; from then on the index is added, so that number 9 is 'a9' and
// number 11 is 'v011'.
std::vector<std::string> manyNames(std::size_t count) {
    const char* pool[] = {"a", "t", "v0", "_q", "Rate", "X", "y", "n_2", "z"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(pool[i % 9] + (i >= 9 ? std::to_string(i) : std::string()));
    }
    return out;
}

TEST(StandardVariables, ListsThatBreakARuleAreRefusedNamingTheFault) {
    const FunctionTable table = FunctionTable::standard();
    // One more than the 255 accepted in the next test.
    std::vector<std::string> tooMany = manyNames(256);
    const struct {
        std::vector<std::string> variables;
        Syntax syntax;
        const char* named;  // what the message must hold
    } cases[] = {
        {{"1a"}, Syntax::Standard, "'1a'"},
        {{"a", ""}, Syntax::Standard, "empty"},
        {{"a-b"}, Syntax::Standard, "'a-b'"},
        {{"a b"}, Syntax::Standard, "'a b'"},
        {{"\xc3\xa9t\xc3\xa9"}, Syntax::Standard, "'\xc3\xa9t\xc3\xa9'"},
        {{"a", "b", "a"}, Syntax::Standard, "'a' is named twice"},
        {{"x", "sin"}, Syntax::Standard, "'sin' is a function"},
        {{"hypot"}, Syntax::Standard, "'hypot'"},
        {{"pi"}, Syntax::Standard, "'pi'"},
        {{"e"}, Syntax::Standard, "'e'"},
        {tooMany, Syntax::Standard, "256 variables"},
        {{"a"}, Syntax::Classic, "classic"},
        {{"y", "x"}, Syntax::Classic, "classic"},
        {{"x"}, Syntax::Classic, "classic"},
        {{}, Syntax::Classic, "classic"},
    };
    for (const auto& c : cases) {
        // The list goes in first and the syntax is then replaced, as named() would otherwise leave
        // it at Standard.
        Options options = named(c.variables);
        options.syntax = c.syntax;
        try {
            // The line '1' uses no variable and is valid by itself, so what is refused can only be
            // the list.
            const Expression e("1", table, options);
            ADD_FAILURE() << c.named << ": accepted";
        } catch (const std::invalid_argument& error) {
            // Looks for a part of the message only, so its wording may change as long as it still
            // names the fault.
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
}

TEST(StandardVariables, ListsWithinTheRulesAreAccepted) {
    const FunctionTable table = FunctionTable::standard();
    // 255 names, the first and the last in the line.
    const std::vector<std::string> most = manyNames(255);
    // With 10 for the first variable and 3 for the last, the line is 10 - 2*3, which is 4. The 253
    // between them hold 1, so a wrong index would give another value.
    const Expression e(most.front() + " - 2*" + most.back(), table, named(most));
    std::vector<double> values(255, 1.0);
    values.front() = 10;
    values.back() = 3;
    EXPECT_EQ(e(values.data()), 4);
    // The list comes back in the order given, which is also the order of the values array.
    EXPECT_EQ(e.variables(), most);
    // A name that is a function of some other table, case apart from a
    // function, digits and '_' after the first byte, a single '_'.
    FunctionTable empty;
    // The rule against function names looks at the table in use: with an empty table, sin is free
    // to be a variable, and 4*2 gives 8.
    EXPECT_EQ(Expression("sin*2", empty, named({"sin"}))(std::vector<double>{4}.data()), 8);
    const double abc[] = {1, 2, 3};
    EXPECT_EQ(Expression("Sin + _ + a_1", table, named({"Sin", "_", "a_1"}))(abc), 6);
    // Classic takes the default list, given or not.
    Options classic = named({"x", "y"});
    classic.syntax = Syntax::Classic;
    EXPECT_EQ(Expression("x-y", table, classic)(5, 2), 3);
}

// Only the default list of x and y is lenient about case. 'X' is unknown even with x, y and z
// declared. A variable before '(' is taken as a missing '*', while an unknown name there is called
// an unknown function.
TEST(StandardVariables, NamesAreMatchedExactlyOutsideTheDefault) {
    const FunctionTable table = FunctionTable::standard();
    const struct {
        const char* line;
        std::vector<std::string> variables;
        const char* message;
        std::size_t position;
    } cases[] = {
        {"a + z", {"a", "b"}, "unknown name 'z'", 4},
        {"x + 1", {"a"}, "unknown name 'x'", 0},
        {"A", {"a"}, "unknown name 'A'", 0},
        {"X", {"x", "y", "z"}, "unknown name 'X'", 0},
        {"rate(2)", {"rate"}, "implicit multiplication: write '*' before '('", 4},
        {"ra(2)", {"rate"}, "unknown function 'ra'", 0},
        {"y", {}, "unknown name 'y'", 0},
    };
    for (const auto& c : cases) {
        try {
            const Expression e(c.line, table, named(c.variables));
            ADD_FAILURE() << c.line << ": accepted";
        } catch (const ParseError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.line;
            EXPECT_EQ(error.position(), c.position) << c.line;
        }
    }
    // The default list reads X and Y as x and y.
    EXPECT_EQ(Expression("X - Y", table, named({"x", "y"}))(5, 2), 3);
}

// Covers none, one, two and three variables on both backends, through the values array, the two
// arguments and the columns.
TEST(StandardVariables, TheTwoArgumentFormsForOtherCountsThanTwo) {
    const FunctionTable table = FunctionTable::standard();
    for (const Backend backend : backends) {
        // None: a constant line, whatever the arguments and columns.
        const Expression none("2 + 3", table, named({}, backend));
        EXPECT_TRUE(none.variables().empty());
        // Without variables nothing is read, so a null values array is allowed.
        EXPECT_EQ(none(nullptr), 5);
        EXPECT_EQ(none(7, 8), 5);
        // Filled with -1 first, so a point left unwritten would be seen.
        std::vector<double> out(5, -1);
        none.evaluate(nullptr, out.data(), out.size());
        EXPECT_EQ(out, std::vector<double>(5, 5));
        // One: x is it; y is not read.
        const Expression one("t*t", table, named({"t"}, backend));
        // The NaN in y would spoil the product if it were read.
        EXPECT_EQ(one(3, nan), 9);
        const double t = 4;
        EXPECT_EQ(one(&t), 16);
        // Three: the two-argument forms give NaN.
        const Expression three("a+b+c", table, named({"a", "b", "c"}, backend));
        EXPECT_TRUE(std::isnan(three(1, 2)));
        const double xs[] = {1, 2};
        // Set to 0 before the call, so the NaN found afterwards must have been written by it.
        double results[] = {0, 0};
        three.evaluate(xs, xs, results, 2);
        EXPECT_TRUE(std::isnan(results[0]) && std::isnan(results[1]));
        three.evaluate(xs, xs, results, 2, 0);
        EXPECT_TRUE(std::isnan(results[0]) && std::isnan(results[1]));
        // More than two variables get machine code wherever two do.
        EXPECT_EQ(three.backend(), Expression("a+b", table, named({"a", "b"}, backend)).backend());
        // Unused variables are fine, and a line of one further variable is
        // that variable's value, bit for bit.
        const Expression last("c", table, named({"a", "b", "c"}, backend));
        const double values[] = {1, 2, -nan};
        // Compares bits and not with same(), which would accept any NaN: here the sign of the NaN
        // must come through untouched.
        EXPECT_EQ(bitsOf(last(values)), bitsOf(-nan));
    }
    // Classic expressions and token programs take x then y.
    const Expression classic("x-y", table);
    // Classic has no list of its own to give, so variables() reports x and y, and a values array
    // is read in that order.
    EXPECT_EQ(classic.variables(), (std::vector<std::string>{"x", "y"}));
    const double xy[] = {5, 2};
    EXPECT_EQ(classic(xy), 3);
    EXPECT_EQ(Expression(classic.program(), table)(xy), 3);
}

// Lines over the named variables, every operator and function.
class NamedLineMaker {
public:
    // Takes the names by value and moves them in, so the maker does not depend on the caller's
    // list.
    NamedLineMaker(std::uint64_t seed, std::vector<std::string> names, bool fastExact)
        : random_(seed), names_(std::move(names)), fastExact_(fastExact) {}

    std::string line() { return node(static_cast<int>(random_() % 6) + 1); }

private:
    std::string leaf() {
        const char* constants[] = {"0", "1", "2.5", ".5", "1e-3", "pi", "e", "1e308", "3"};
        // Three leaves in four are variables if there are any. The test for an empty list must
        // come first, as a remainder by a size of 0 is undefined.
        if (!names_.empty() && random_() % 4 != 0) {
            return names_[random_() % names_.size()];
        }
        // The 9 is the length of the array above and must change with it.
        return constants[random_() % 9];
    }

    std::string node(int depth) {
        if (depth == 0 || random_() % 5 == 0) {
            return leaf();
        }
        const auto sub = [&] { return "(" + node(depth - 1) + ")"; };
        const char* binary[] = {
            "+", "-", "*", "/", "%", "<", "<=", ">", ">=", "==", "!=", "&&", "||", "^"};
        const char* one[] = {"sqrt", "abs", "floor", "ceil", "sin", "exp", "log"};
        const char* two[] = {"min", "max", "fmod", "atan2", "hypot", "pow"};
        // As in LineMaker, the entries that Fast does not compute exactly stand last in their
        // arrays, and these counts leave them out.
        const std::size_t binaries = fastExact_ ? 13 : 14;
        const std::size_t ones = fastExact_ ? 4 : 7;
        const std::size_t twos = fastExact_ ? 3 : 6;
        switch (random_() % 7) {
            case 0:
            case 1:
            case 2: return sub() + binary[random_() % binaries] + sub();
            case 3: return (random_() % 2 == 0 ? "-" : "!") + sub();
            case 4: return sub() + " ? " + sub() + " : " + sub();
            case 5: return std::string(one[random_() % ones]) + "(" + node(depth - 1) + ")";
            default:
                return std::string(two[random_() % twos]) + "(" + node(depth - 1) + ", " +
                       node(depth - 1) + ")";
        }
    }

    std::mt19937_64 random_;
    std::vector<std::string> names_;
    bool fastExact_;
};

// Every call form over `variables` columns of `points` points against the
// reference walk: the values array, the columns (also into a column, and on
// all cores over more points than two tasks take), and for up to two
// variables the two-argument forms.
::testing::AssertionResult namedAgrees(const Expression& e,
                                       const std::vector<std::vector<double>>& columns,
                                       const std::vector<double>& want, const std::string& line,
                                       bool parallel) {
    // The number of variables is the number of columns, while the number of points comes from
    // want, because a line without variables has no column to take it from.
    const std::size_t variables = columns.size();
    const std::size_t n = want.size();
    std::vector<const double*> pointers;
    for (const auto& column : columns) {
        pointers.push_back(column.data());
    }
    std::vector<double> values(variables);
    // Captures by reference and is used while the loops run. It names the call form, so a failure
    // tells which path went wrong.
    const auto fail = [&](const char* form, std::size_t i, double got) {
        return ::testing::AssertionFailure()
               << "'" << line << "' of " << variables << " variables, point " << i << ": " << form
               << " " << show(got) << ", want " << show(want[i]);
    };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t v = 0; v < variables; ++v) {
            values[v] = columns[v][i];
        }
        if (!same(e(values.data()), want[i])) {
            return fail("values", i, e(values.data()));
        }
        if (variables <= 2) {
            // An argument without a variable is passed as NaN, so that a line which read it by
            // mistake would most likely show it.
            const double x = variables > 0 ? values[0] : nan;
            const double y = variables > 1 ? values[1] : nan;
            if (!same(e(x, y), want[i])) {
                return fail("two arguments", i, e(x, y));
            }
        }
    }
    std::vector<double> batch(n);
    e.evaluate(pointers.data(), batch.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!same(batch[i], want[i])) {
            return fail("columns", i, batch[i]);
        }
    }
    if (variables > 0) {
        // Into the last column.
        std::vector<double> over = columns.back();
        std::vector<const double*> overPointers = pointers;
        // Only the last pointer is replaced: the output lies over one input while the others are
        // read from their own columns.
        overPointers.back() = over.data();
        e.evaluate(overPointers.data(), over.data(), n, 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (!same(over[i], want[i])) {
                return fail("into a column", i, over[i]);
            }
        }
    }
    if (parallel) {
        // 32845 points: two tasks' worth and 77 more, so that a further, short piece is left over.
        constexpr std::size_t many = 2 * 16384 + 77;
        std::vector<std::vector<double>> big(variables, std::vector<double>(many));
        std::vector<const double*> bigPointers;
        for (std::size_t v = 0; v < variables; ++v) {
            for (std::size_t i = 0; i < many; ++i) {
                // The n points are repeated cyclically, so point i must give want[i % n] and no
                // second run of the reference is needed. This relies on n being more than 0.
                big[v][i] = columns[v][i % n];
            }
            bigPointers.push_back(big[v].data());
        }
        std::vector<double> all(many);
        e.evaluate(bigPointers.data(), all.data(), many, 0);
        for (std::size_t i = 0; i < many; ++i) {
            if (!same(all[i], want[i % n])) {
                return fail("parallel", i % n, all[i]);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Random and special values, a column per variable, each in its own order.
std::vector<std::vector<double>> namedColumns(std::size_t variables, std::uint64_t seed) {
    std::vector<std::vector<double>> out;
    for (std::size_t v = 0; v < variables; ++v) {
        // 300 points: more than one block of the block evaluator.
        std::vector<double> column = points(seed + v, false);
        // Turns the first 24 entries, the special values of points(), by one more place for each
        // column, so that a row brings different ones together. The 24 must match the number of
        // special values there; the random rest stays in place.
        std::rotate(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(v % 24),
                    column.begin() + 24);
        out.push_back(column);
    }
    return out;
}

std::vector<double> namedReference(const std::string& line, const FunctionTable& table,
                                   const std::vector<std::string>& names,
                                   const std::vector<std::vector<double>>& columns) {
    std::vector<StandardItem> program;
    quorlin::detail::parseStandard(line, table.entries(), names, program);
    // Without columns the count falls back to 300, the length that points() gives, so a constant
    // line is checked over as many points as the others.
    std::vector<double> out(columns.empty() ? 300 : columns.front().size());
    std::vector<double> values(names.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (std::size_t v = 0; v < names.size(); ++v) {
            values[v] = columns[v][i];
        }
        // The walk takes the values as an array in the order of the names, the same order in which
        // the columns are laid out.
        out[i] = quorlin::detail::evaluateStandard(program, values.data());
    }
    return out;
}

TEST(StandardVariables, EveryBackendAndCallFormGivesTheReferenceBits) {
    const FunctionTable table = FunctionTable::standard();
    // One generator draws the number of variables and the seeds for columns and lines, so the
    // whole test follows from this number.
    std::mt19937_64 random(26);
    for (int n = 0; n < 600; ++n) {
        // 0 to 40 variables, the small counts often.
        const std::size_t variables = n % 4 == 0 ? random() % 41 : random() % 5;
        const std::vector<std::string> names = manyNames(variables);
        const std::vector<std::vector<double>> columns = namedColumns(variables, random());
        NamedLineMaker lines(random(), names, false);
        const std::string line = lines.line();
        const std::vector<double> want = namedReference(line, table, names, columns);
        for (const Backend backend : backends) {
            // The parallel form runs on every 25th line only, as it needs tens of thousands of
            // points each time.
            ASSERT_TRUE(namedAgrees(Expression(line, table, named(names, backend)), columns, want,
                                    line, n % 25 == 0));
        }
    }
}

TEST(StandardVariables, FastAgreesWithTheReferenceWhereExactAndWithItself) {
    const FunctionTable table = FunctionTable::standard();
    std::mt19937_64 random(27);
    for (int n = 0; n < 300; ++n) {
        // At least one variable here, since the count of points below is taken from the first
        // column.
        const std::size_t variables = 1 + random() % 40;
        const std::vector<std::string> names = manyNames(variables);
        const std::vector<std::vector<double>> columns = namedColumns(variables, random());
        NamedLineMaker exact(random(), names, true);
        const std::string line = exact.line();
        const std::vector<double> want = namedReference(line, table, names, columns);
        for (const Backend backend : backends) {
            ASSERT_TRUE(namedAgrees(Expression(line, table, named(names, backend, Precision::Fast)),
                                    columns, want, line, n % 25 == 0));
        }
        // Any function: the values form is what the columns must give.
        NamedLineMaker any(random(), names, false);
        const std::string other = any.line();
        // On Jit, where the test with x and y makes the same comparison on the interpreter.
        const Expression fast(other, table, named(names, Backend::Jit, Precision::Fast));
        std::vector<double> self(columns.front().size());
        std::vector<double> values(variables);
        for (std::size_t i = 0; i < self.size(); ++i) {
            for (std::size_t v = 0; v < variables; ++v) {
                values[v] = columns[v][i];
            }
            // The values form sets the expected results, and namedAgrees() holds the columns, the
            // in-place run, the two arguments and the parallel run to them.
            self[i] = fast(values.data());
        }
        ASSERT_TRUE(namedAgrees(fast, columns, self, other, n % 25 == 0));
    }
}

// A line of two variables named otherwise runs as one of x and y: the same
// bits, on machine code where the build has it.
TEST(StandardVariables, TwoVariablesOfAnyNamesRunAsXAndY) {
    const FunctionTable table = FunctionTable::standard();
    const Expression xy("x*x - y/3 + max(x, y)", table, standard());
    // The place in the list decides, not the alphabet: b is named first and takes the x values, a
    // takes the y values.
    const Expression renamed("b*b - a/3 + max(b, a)", table, named({"b", "a"}));
    // Other names must not cost the expression its machine code.
    EXPECT_EQ(renamed.backend(), xy.backend());
    const std::vector<double> xs = points(5, false);
    const std::vector<double> ys = points(6, true);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        ASSERT_TRUE(same(renamed(xs[i], ys[i]), xy(xs[i], ys[i]))) << i;
    }
}

}  // namespace
