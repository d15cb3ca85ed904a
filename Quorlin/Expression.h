// Compiled expressions: a line is parsed once, its functions are bound once
// from a table of the caller's, and the result is an immutable object that any
// number of threads may evaluate at once, point by point or over arrays, with
// the same values bit for bit as Rpn::evaluate on the same program (for a
// line in the standard syntax, as the reference walk over its parsed form).
//
//   quorlin::Expression f("sqrt(x*x + y*y)", quorlin::FunctionTable::standard());
//   double r = f(3, 4);                       // 5
//   f.evaluate(xs, ys, results, n, 0);        // all cores
//
// In the standard syntax an expression takes any number of named variables
// (Options::variables), by a values array point by point or by columns, on
// every backend.
//
// Backend::Jit, the default, runs machine code made for the expression (x86-64
// Linux, in builds with the code generator); where none can be made the
// interpreter runs instead, and backend() says which one does.
//
// Functions of a table must not throw: machine code has no unwind information,
// so an exception leaving a function called from it ends the program. The
// <cmath> functions of FunctionTable::standard() do not throw.
//
// Where both operands of + or * are NaN, the processor returns the first one,
// and the compiler may swap the operands in the interpreter, so the sign and
// payload of such a NaN may differ between backends and between the overloads;
// compare NaN as NaN. Every other result is the same bit for bit.
#ifndef QUORLIN_EXPRESSION_H
#define QUORLIN_EXPRESSION_H

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Quorlin.h"

namespace quorlin {

/// Named functions of one or two arguments, to bind into an Expression. A
/// value type: copies are independent, and an Expression keeps what the table
/// held when it was built.
class QUORLIN_API FunctionTable {
public:
    /// An empty table.
    FunctionTable();

    /// A copy of the global table `functions` as it stands now. Entries whose
    /// function is null or whose argument count is neither 1 nor 2 are left
    /// out, so such a name is passed over like any unknown one.
    static FunctionTable global();

    /// sin cos tan asin acos atan sinh cosh tanh sqrt exp log log10 log2 abs
    /// floor ceil (one argument) and pow atan2 hypot fmod min max (two), each
    /// the `<cmath>` function of that name (abs is fabs, min fmin, max fmax).
    static FunctionTable standard();

    /// Adds or replaces `name` (exact and case-sensitive, as in a NAME token).
    /// Throws std::invalid_argument for a null function.
    void define(const std::string& name, double (*function)(double));
    /// The same for a function of two arguments, which receives them in the
    /// order written.
    void define(const std::string& name, double (*function)(double, double));

    /// Removes `name`; true when it was there.
    bool erase(const std::string& name);

    /// True when `name` is in the table.
    bool contains(const std::string& name) const;

    /// 1 or 2 for a name in the table, 0 otherwise.
    int argumentCount(const std::string& name) const;

    /// The names in the table, in ascending order.
    std::vector<std::string> names() const;

    /// The entries, in the global table's own form.
    const std::map<std::string, FunctionDescriptor>& entries() const noexcept { return entries_; }

private:
    std::map<std::string, FunctionDescriptor> entries_;
};

/// A line that the parser refuses. what() is the parser's message: for the
/// classic syntax "Syntax error", "Number out of range" or "Nesting too deep
/// (limit is 1000)"; for the standard syntax one that names the fault, such
/// as "unknown function 'sinn'" or "expected ')' to close '(' at 4".
class QUORLIN_API ParseError : public std::runtime_error {
public:
    /// The parser's message and the byte offset where it gave up.
    ParseError(const std::string& message, std::size_t position);

    /// Byte offset in the text where the token that the parser gave up on
    /// begins (white space skipped); the text's length for the end of the line.
    std::size_t position() const noexcept { return position_; }

private:
    std::size_t position_;
};

/// How an Expression runs: the portable interpreter, or machine code made for
/// the expression where the build and the processor allow it.
enum class Backend { Interpreter, Jit };

/// How functions of the standard table are computed. Exact: every value bit
/// for bit Rpn::evaluate. Fast: sin cos tan asin acos atan sinh cosh tanh exp
/// log log10 log2 pow atan2 hypot of FunctionTable::standard() (recognised by
/// their function, under any name) run as vector functions within 1 ulp of
/// the correctly rounded value, with the special values of C99 Annex F;
/// arithmetic stays exact, and the single point, the batch and the parallel
/// batch give the same bits on one machine at one width (QUORLIN_ISA caps
/// it). A build without vector functions runs Fast as Exact, and
/// precision() says so.
enum class Precision { Exact, Fast };

/// The language of a text. Classic: the console's language (Parser), with
/// no sign operator and chains of one level grouped to the right. Standard:
/// conventional mathematics, with unary minus, `^`, exponents in numerals,
/// comparisons, `&&`, `||`, `!` and `?:`, chains grouped to the left, and
/// messages that name the fault (doc/standard-syntax.md).
enum class Syntax { Classic, Standard };

/// How an Expression is built from a text. An aggregate: later members come
/// with defaults that keep what these mean.
struct Options {
    Backend backend = Backend::Jit;          ///< The backend preferred.
    Precision precision = Precision::Exact;  ///< The precision asked for.
    Syntax syntax = Syntax::Classic;         ///< The language of the text.
    /// The names of the inputs, in the order that operator()(const double*)
    /// and the columns of evaluate take their values. Each one is letters,
    /// digits and `_`, not starting with a digit, all different, none a
    /// function of the table nor pi or e; at most 255 of them, and none at
    /// all is allowed (a line of constants). Matched case-sensitively, but
    /// while left at `{"x", "y"}` X and Y are read as x and y too, as in the
    /// classic syntax, which takes no other list. A list that breaks a rule
    /// makes the constructor throw std::invalid_argument naming the fault.
    std::vector<std::string> variables = {"x", "y"};
};

namespace detail {
struct Analysis;
struct Compiled;
using PointFunction = double (*)(const void* context, double x, double y);
using ValuesFunction = double (*)(const void* context, const double* values);
}  // namespace detail

/// A parsed and bound expression. Immutable: every member may run on any
/// number of threads at once, and copies share the compiled form.
class QUORLIN_API Expression {
public:
    /// Parses `text` and binds FunctionTable::global(). Throws ParseError when
    /// the parser refuses it; a NUL byte in the text is an illegal character.
    /// Throws std::length_error for a text of 2^31 bytes or more.
    ///
    /// The text is in the classic syntax of Parser, with its traps: chains
    /// of one level group to the right (x-y-1 is x-(y-1)), there is no unary
    /// minus, and a name the table does not hold is passed over (sqrt(x) with
    /// the global table is x). The standard syntax (Syntax::Standard) has
    /// none of them.
    explicit Expression(std::string_view text);
    /// The same, binding `functions`.
    Expression(std::string_view text, const FunctionTable& functions);
    /// The same, with machine code or the interpreter as `preferred`
    /// (Backend::Jit where not given); backend() says what runs.
    Expression(std::string_view text, const FunctionTable& functions, Backend preferred);
    /// The same, computing the standard functions with `precision`
    /// (Precision::Exact where not given); precision() says what runs.
    Expression(std::string_view text, const FunctionTable& functions, Backend preferred,
               Precision precision);

    /// Parses `text` in options.syntax and binds `functions`, with the
    /// backend and precision of `options`; the other text constructors are
    /// this one with the classic syntax. Throws as they do. In the standard
    /// syntax every name must be a variable of options.variables (x and y,
    /// either case, by default), a function of the table called with its
    /// number of arguments, or pi or e where the table has no function of
    /// that name; any other is the ParseError "unknown name 'z'". A variable
    /// that the text does not use is fine. Throws std::invalid_argument for
    /// variables that Options::variables does not allow, and for any list
    /// but `{"x", "y"}` with the classic syntax.
    Expression(std::string_view text, const FunctionTable& functions, const Options& options);

    /// Binds a token program as it stands, well formed or not; never throws
    /// ParseError. A program that Rpn::evaluate would give NaN for everywhere
    /// (an operator short of values, an empty program) gives NaN here.
    /// Binds FunctionTable::global().
    explicit Expression(const Rpn& program);
    /// The same, binding `functions`.
    Expression(const Rpn& program, const FunctionTable& functions);
    /// The same, with `preferred` as the backend to use where it can.
    Expression(const Rpn& program, const FunctionTable& functions, Backend preferred);
    /// The same, computing the standard functions with `precision`.
    Expression(const Rpn& program, const FunctionTable& functions, Backend preferred,
               Precision precision);

    /// The value at (x, y): bit for bit Rpn::evaluate of program() with the
    /// bound table (a NaN wherever that is a NaN); for the standard syntax,
    /// bit for bit the reference evaluation of the parsed line. For an
    /// expression of exactly two variables, x is the first and y the
    /// second; of one, x is it and y is not read; of none, neither is read.
    /// An expression of more than two variables gives a quiet NaN here
    /// (operator()(const double*) takes them all).
    double operator()(double x, double y) const noexcept { return point_(context_, x, y); }

    /// The value at the point whose variables have `values`, in the order
    /// of variables() (for a classic expression x, then y): values[i] for
    /// i < variables().size() are read, and no other. The same bits as the
    /// two-argument form where both apply.
    double operator()(const double* values) const noexcept {
        return values_(valuesContext_, values);
    }

    /// result[i] = (*this)(x[i], y[i]) for i < count. `result` may be `x` or
    /// `y` but must not overlap them otherwise. For an expression of more
    /// than two variables every result is a quiet NaN (the overload taking
    /// columns takes them all).
    void evaluate(const double* x, const double* y, double* result,
                  std::size_t count) const noexcept;

    /// The same on `threads` threads (0: the hardware's concurrency; 1: the
    /// calling thread alone); the results do not depend on it. Without oneTBB
    /// in the build it runs on the calling thread. May throw std::bad_alloc.
    void evaluate(const double* x, const double* y, double* result, std::size_t count,
                  unsigned threads) const;

    /// result[k] = the value at the point whose variable i is columns[i][k],
    /// for k < count, on `threads` threads as above: columns[i] is the array
    /// of variable i of variables() (none is read for an expression of no
    /// variables, and `columns` may then be null). `result` may be one of the
    /// columns but must not overlap them otherwise. The same bits as the
    /// single point. May throw std::bad_alloc where threads are used.
    void evaluate(const double* const* columns, double* result, std::size_t count,
                  unsigned threads = 1) const;

    /// The names of the inputs, in order: options.variables for the
    /// standard syntax, x and y for the classic syntax and token programs.
    const std::vector<std::string>& variables() const noexcept;

    /// The postfix program, exactly as Parser builds it from the text. An
    /// expression of the standard syntax has no token program (its operators
    /// have no tokens): it gives an empty Rpn.
    const Rpn& program() const noexcept;

    /// The syntax that the text was read in (Classic for a token program).
    Syntax syntax() const noexcept;

    /// What actually runs.
    Backend backend() const noexcept;

    /// The precision that actually runs.
    Precision precision() const noexcept;

    /// Copies share the compiled form. There are no move operations, so that
    /// an object moved from stays a valid copy.
    Expression(const Expression&) = default;
    /// Shares `other`'s compiled form, releasing this object's share.
    Expression& operator=(const Expression& other) = default;
    /// Releases this copy's share of the compiled form.
    ~Expression() = default;

private:
    void bind(detail::Compiled& compiled, const detail::Analysis& exact, Backend preferred,
              Precision precision);
    void bindValues(detail::Compiled& compiled);
    void evaluateColumns(const double* const* columns, double* result,
                         std::size_t count) const noexcept;

    std::shared_ptr<const detail::Compiled> compiled_;
    detail::PointFunction point_ = nullptr;
    const void* context_ = nullptr;
    detail::ValuesFunction values_ = nullptr;
    const void* valuesContext_ = nullptr;
};

}  // namespace quorlin

#endif  // QUORLIN_EXPRESSION_H
