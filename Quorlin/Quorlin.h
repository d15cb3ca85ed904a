// Quorlin: a line of text holding an arithmetic expression in x and y is
// scanned, checked against a fixed grammar, translated once into a postfix
// program of tokens, and evaluated in double precision for any (x, y).
//
// Compiled with QUORLIN_EVALUATOR_MODULE defined (as evaluator-module/Quorlin.h
// does), this header declares the reduced evaluator module instead: no COMMA
// token, no parser, a non-const Rpn::evaluate and RunError.
//
// Threading: one Rpn (and so one Parser) evaluates on one thread at a time,
// because the single-point evaluate() runs on the object's own stack. The batch
// evaluate() uses no member state, so any number of threads may run it at once
// on one const Rpn or Parser. Separate objects share only the global function
// table, which is read-only once main() has started unless the client changes
// it.
#ifndef QUORLIN_H
#define QUORLIN_H

#include <cstddef>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "QuorlinExport.h"

/// One lexeme or one postfix instruction; a plain value type.
class QUORLIN_API Token {
public:
    /// Token kinds; `lex` holds one of these values as a plain int.
    enum {
        NUMBER = 0,
        PLUS = 1,
        MINUS = 2,
        MUL = 3,
        DIV = 4,
        LPAR = 5,
        RPAR = 6,
        X = 7,
        Y = 8,
        NAME = 9,
#ifndef QUORLIN_EVALUATOR_MODULE
        COMMA,
#endif
        ENDLINE,  // 11, or 10 in the evaluator module, which has no COMMA
        ILLEGAL   // 12, or 11 in the evaluator module
    };

    /// Stores kind, value and name as given; validates nothing.
    Token(int lex, double number, std::string name);

    int lex;           ///< The kind.
    double number;     ///< Value of a NUMBER token, else 0.
    std::string name;  ///< Text of a NAME token, else empty.
};

/// Writes the token's text form ("NUMBER: 2", "NAME: sin", "PLUS", ...) with no
/// line end, in the stream's current number format. A kind outside the table
/// fails an assertion; with assertions compiled out it writes nothing.
QUORLIN_API std::ostream& operator<<(std::ostream& s, const Token& token);

/// Splits one line into tokens on demand, with one token of look-ahead.
/// Bytes are classified as in the "C" locale whatever the program's locale:
/// only ASCII letters, digits and the six ASCII white-space bytes count.
class QUORLIN_API Scanner {
public:
    /// An empty line: the first token is ENDLINE.
    Scanner();

    /// Starts a new line from a NUL-terminated text, which is copied; drops
    /// whatever the previous line left buffered. A line holds at most
    /// 2^31 - 1 bytes.
    void init(const char* input);

    /// Returns and consumes the next token; ENDLINE at and after the end.
    /// Throws std::out_of_range ("stod") for a numeral outside the range of a
    /// normal double; the numeral is then consumed and nothing is buffered.
    Token getToken();

    /// Returns the next token without consuming it, as a reference to the
    /// look-ahead buffer, which the next read or init() overwrites. Throws as
    /// getToken() does.
    const Token& peekToken();

    std::string inputLine;  ///< Copy of the current line.
    int curpos;             ///< Index of the first byte not yet consumed.
    int len;                ///< Length of the line in bytes.
    bool lexemeReady;       ///< True while `lexeme` holds a token not yet taken.
    Token lexeme;           ///< The look-ahead buffer.

    /// Offset where the token read last begins, white space skipped: `len`
    /// for ENDLINE, the first digit for a numeral that fails to convert.
    int tokenStart = 0;

private:
    void readToken();
};

/// An entry of the function table: `{std::sqrt, 1}`. A two-argument function f
/// is stored converted to the one-argument type, with argCount 2, and is
/// converted back before it is called:
/// `{reinterpret_cast<double (*)(double)>(reinterpret_cast<void (*)()>(f)), 2}`
/// (the detour through `void (*)()` keeps -Wextra quiet).
struct FunctionDescriptor {
    double (*function)(double);  ///< The function, of one argument or converted from two.
    int argCount;                ///< 1 or 2: how many values the call takes.
};

// The table itself, `std::map<std::string, FunctionDescriptor> functions`, is
// defined in the library with external linkage and holds "sin" and "cos"; a
// client that wants to change it declares it `extern` itself.

/// A postfix program: the vector of tokens is the whole interface for building
/// and reading it; index 0 runs first.
class QUORLIN_API Rpn : public std::vector<Token> {
public:
    /// Runs the program with the given values of x and y and returns the value
    /// left on top of the stack. IEEE infinities and NaN pass through; a NAME
    /// that the function table does not hold is passed over. An empty program,
    /// or one where an operator or function finds fewer values than it takes,
    /// returns a quiet NaN. Not for two threads at once on one object.
#ifdef QUORLIN_EVALUATOR_MODULE
    /// In the evaluator module a NAME that the table does not hold throws
    /// RunError("Unknown function") instead, and an entry whose argument count
    /// is neither 1 nor 2 is passed over.
    double evaluate(double x, double y);

private:
    std::deque<double> stack;
#else
    double evaluate(double x, double y) const;

    /// result[i] = evaluate(x[i], y[i]) bit for bit (a NaN, of either sign, where it is NaN),
    /// i < count; result may be x or y but not overlap them otherwise. No member state:
    /// threads may run it at once on one const Rpn.
    void evaluate(const double* x, const double* y, double* result, std::size_t count) const;

private:
    mutable std::deque<double> stack;
#endif
};

#ifdef QUORLIN_EVALUATOR_MODULE

/// The evaluator module's run-time error. It derives from nothing, so only a
/// handler for RunError itself catches it.
class RunError {
public:
    /// Keeps the pointer, not a copy: the text must outlive the object.
    explicit RunError(const char* text) : errorText(text) {}

    const char* errorText;
};

#else

/// The exception that the grammar rules throw; Parser::parse turns it into a
/// false result and its message.
class QUORLIN_API ParserException {
public:
    /// Copies the message.
    explicit ParserException(const char* text);

    /// The message, valid while the exception lives.
    const char* what() const;

    std::string txt;  ///< The message.
};

/// Recursive-descent parser of one line into a postfix program, in the
/// classic syntax. Its traps: chains of one precedence level group to the
/// right (8-4-2 is 8-(4-2) = 6 and 8/4/2 is 8/(4/2) = 4); there is no unary
/// minus (write 0-x); a name that the function table does not hold is passed
/// over when evaluating, so a misspelt sqrt(x) is x. The standard syntax
/// (Syntax::Standard) of quorlin::Expression has none of them.
///
/// Grammar:
///   S    -> F ENDLINE
///   F    -> T E
///   E    -> PLUS T E | MINUS T E | empty
///   T    -> M G
///   G    -> MUL M G | DIV M G | empty
///   M    -> NUMBER | X | Y | LPAR F RPAR | NAME LPAR Args RPAR
///   Args -> F H
///   H    -> COMMA F | empty
class QUORLIN_API Parser {
public:
    /// Deepest nesting of parentheses and calls that parse() accepts.
    static constexpr int maxDepth = 1000;

    /// The messages that parse() can leave in its argument: a line that
    /// does not follow the grammar,
    static constexpr const char* syntaxErrorMessage = "Syntax error";
    /// a numeral beyond the range of a normal double,
    static constexpr const char* numberRangeMessage = "Number out of range";
    /// and parentheses or calls nested deeper than maxDepth.
    static constexpr const char* tooDeepMessage = "Nesting too deep (limit is 1000)";

    /// No line yet: parse() fails with "Syntax error".
    Parser();

    /// Starts a new line (copied) and empties the program.
    void init(const char* input);

    /// Empties the program and parses from the scanner's current position.
    /// Returns true when the rest of the line is one expression; otherwise
    /// returns false, sets `message` to "Syntax error", "Number out of range"
    /// or "Nesting too deep (limit is 1000)", and leaves in `rpn` what was
    /// appended before the error. `message` is untouched on success.
    bool parse(std::string& message);

    /// Evaluates the program in `rpn`; see Rpn::evaluate. One thread at a time.
    double evaluate(double x, double y) const;

    /// Batch evaluation of `rpn`; see Rpn::evaluate. Threads may run it at once.
    void evaluate(const double* x, const double* y, double* result, std::size_t count) const;

    Scanner scanner;  ///< The line being parsed.
    Rpn rpn;          ///< The program that parse() builds.

private:
    void processS();
    void processF();
    void processE();
    void processT();
    void processG();
    void processM();
    void processArgs();
    void processH();
    void skipToken(int token);
    void processChain(int first, int second, void (Parser::*operand)());

    int depth = 0;  // current nesting of parentheses and calls
};

#endif  // QUORLIN_EVALUATOR_MODULE

#endif  // QUORLIN_H
