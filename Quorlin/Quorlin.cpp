#include "Quorlin.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

// Clients declare the table themselves, without the export mark, so the
// definition carries it.
QUORLIN_API std::map<std::string, FunctionDescriptor> functions = {
    {"sin", {static_cast<double (*)(double)>(std::sin), 1}},
    {"cos", {static_cast<double (*)(double)>(std::cos), 1}},
};

namespace {

// The "C" locale's classes, written out so that the client's locale cannot
// change what a byte means.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Powers of ten that a double holds exactly.
constexpr double exactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t largestExactInteger = std::uint64_t{1} << 53;

// Converts a numeral (digits with at most one point), the bytes [start, end)
// of `line`, to the nearest double.
//
// Most numerals are short: when its digits, read as an integer, stay within
// 2^53 and at most 22 of them follow the point, the integer and the power of
// ten are both exact doubles, and one IEEE division rounds their quotient
// correctly, which is the value the conversion below gives too.
//
// Every other numeral goes to std::stod, with the point replaced by a decimal
// exponent ("12.50" becomes "1250e-2"): it denotes the same value and reads the
// same in every locale, so the value and the range errors are those of the
// "C" locale even when the client has chosen a comma as decimal separator.
double convertNumeral(const std::string& line, int start, int end) {
    std::uint64_t digits = 0;
    int fractionDigits = 0;
    bool afterPoint = false;
    bool exact = true;
    for (int i = start; i < end && exact; ++i) {
        if (line[i] == '.') {
            afterPoint = true;
            continue;
        }
        digits = digits * 10 + static_cast<std::uint64_t>(line[i] - '0');
        fractionDigits += afterPoint ? 1 : 0;
        exact = digits <= largestExactInteger;
    }
    if (exact && fractionDigits <= 22) {
        return static_cast<double>(digits) / exactPowersOfTen[fractionDigits];
    }
    std::string text = line.substr(start, end - start);
    const std::string::size_type point = text.find('.');
    if (point != std::string::npos) {
        const std::size_t places = text.size() - point - 1;
        text.erase(point, 1);
        text += "e-";
        text += std::to_string(places);
    }
    return std::stod(text);
}

const Token placeholder(Token::ILLEGAL, 0, "");

}  // namespace

Token::Token(int lex, double number, std::string name)
    : lex(lex), number(number), name(std::move(name)) {}

std::ostream& operator<<(std::ostream& s, const Token& token) {
    switch (token.lex) {
        case Token::NUMBER: return s << "NUMBER: " << token.number;
        case Token::NAME: return s << "NAME: " << token.name;
        case Token::PLUS: return s << "PLUS";
        case Token::MINUS: return s << "MINUS";
        case Token::MUL: return s << "MUL";
        case Token::DIV: return s << "DIV";
        case Token::LPAR: return s << "LPAR";
        case Token::RPAR: return s << "RPAR";
        case Token::X: return s << "X";
        case Token::Y: return s << "Y";
#ifndef QUORLIN_EVALUATOR_MODULE
        case Token::COMMA: return s << "COMMA";
#endif
        case Token::ENDLINE: return s << "ENDLINE";
        case Token::ILLEGAL: return s << "ILLEGAL";
        default: assert(!"token kind out of range"); return s;
    }
}

Scanner::Scanner() : curpos(0), len(0), lexemeReady(false), lexeme(placeholder) {}

void Scanner::init(const char* input) {
    inputLine = input;
    curpos = 0;
    len = static_cast<int>(inputLine.size());
    lexemeReady = false;
    lexeme = placeholder;
}

Token Scanner::getToken() {
    if (!lexemeReady) {
        readToken();
    }
    if (lexemeReady) {
        lexemeReady = false;
        return lexeme;
    }
    return Token(Token::ENDLINE, 0, "");
}

const Token& Scanner::peekToken() {
    if (!lexemeReady) {
        readToken();
    }
    return lexeme;
}

void Scanner::readToken() {
    assert(!lexemeReady);
    while (curpos < len && isSpace(inputLine[curpos])) {
        ++curpos;
    }
    if (curpos >= len) {
        lexeme = Token(Token::ENDLINE, 0, "");
        return;
    }
    const char c = inputLine[curpos];
    int kind = Token::ILLEGAL;
    switch (c) {
        case '+': kind = Token::PLUS; break;
        case '-': kind = Token::MINUS; break;
        case '*': kind = Token::MUL; break;
        case '/': kind = Token::DIV; break;
        case '(': kind = Token::LPAR; break;
        case ')': kind = Token::RPAR; break;
        case 'x':
        case 'X': kind = Token::X; break;
        case 'y':
        case 'Y': kind = Token::Y; break;
#ifndef QUORLIN_EVALUATOR_MODULE
        case ',': kind = Token::COMMA; break;
#endif
        default: break;
    }
    if (kind != Token::ILLEGAL || !(isDigit(c) || isLetter(c))) {
        ++curpos;
        lexeme = Token(kind, 0, "");
    } else if (isDigit(c)) {
        const int start = curpos++;
        bool pointTaken = false;
        while (curpos < len && (isDigit(inputLine[curpos]) || inputLine[curpos] == '.')) {
            if (inputLine[curpos] == '.') {
                if (pointTaken) {
                    break;
                }
                pointTaken = true;
            }
            ++curpos;
        }
        // The conversion may throw before anything is stored: the numeral is
        // then consumed, nothing is buffered and `lexeme` is unchanged.
        const double value = convertNumeral(inputLine, start, curpos);
        lexeme = Token(Token::NUMBER, value, "");
    } else {
        const int start = curpos++;
        while (curpos < len && (isLetter(inputLine[curpos]) || isDigit(inputLine[curpos]) ||
                                inputLine[curpos] == '_')) {
            ++curpos;
        }
        lexeme = Token(Token::NAME, 0, inputLine.substr(start, curpos - start));
    }
    lexemeReady = true;
}

namespace {

// What a program without a value to return gives.
constexpr double noValue = std::numeric_limits<double>::quiet_NaN();

// Removes and returns the value below the top, which is kept in a local.
inline double popBelowTop(std::deque<double>& stack, std::size_t& depth) {
    const double u = stack.back();
    stack.pop_back();
    --depth;
    return u;
}

// Runs a program on the given stack; the library and the evaluator module
// differ only in where the stack lives and in how an unknown name is treated.
// The top value is kept in `top` and only the values below it in `stack`;
// `depth` counts them all, so no container size is computed per token. A
// value followed by an operator goes straight into it instead of through the
// stack: the same operation on the same operands.
double run(const std::vector<Token>& program, std::deque<double>& stack, double x, double y) {
    stack.clear();
    double top = 0;
    std::size_t depth = 0;
    // Tests in order of frequency rather than a switch: the branches are
    // better predicted than one indirect jump shared by all kinds.
    const Token* const end = program.data() + program.size();
    for (const Token* token = program.data(); token != end; ++token) {
        const int lex = token->lex;
        if (lex == Token::X || lex == Token::Y || lex == Token::NUMBER) {
            const double value = lex == Token::X ? x : (lex == Token::Y ? y : token->number);
            if (depth != 0 && token + 1 != end) {
                const int next = token[1].lex;
                if (next == Token::PLUS) {
                    top = top + value;
                    ++token;
                    continue;
                }
                if (next == Token::MINUS) {
                    top = top - value;
                    ++token;
                    continue;
                }
                if (next == Token::MUL) {
                    top = top * value;
                    ++token;
                    continue;
                }
                if (next == Token::DIV) {
                    top = top / value;
                    ++token;
                    continue;
                }
            }
            if (depth != 0) {
                stack.push_back(double{top});  // a copy, so that `top` can stay in a register
            }
            top = value;
            ++depth;
        } else if (lex >= Token::PLUS && lex <= Token::DIV) {
            if (depth < 2) {
                return noValue;
            }
            const double u = popBelowTop(stack, depth);
            if (lex == Token::PLUS) {
                top = u + top;
            } else if (lex == Token::MINUS) {
                top = u - top;
            } else if (lex == Token::MUL) {
                top = u * top;
            } else {
                top = u / top;
            }
        } else if (lex == Token::NAME) {
            const auto entry = functions.find(token->name);
            if (entry == functions.end()) {
#ifdef QUORLIN_EVALUATOR_MODULE
                throw RunError("Unknown function");
#else
                continue;  // unknown names are passed over
#endif
            }
            const FunctionDescriptor& fDsc = entry->second;
            if (fDsc.argCount == 1) {
                if (depth == 0) {
                    return noValue;
                }
                top = fDsc.function(top);
            } else if (fDsc.argCount == 2) {
                if (depth < 2) {
                    return noValue;
                }
                // Through void (*)(), the generic function pointer type, so
                // that the compiler accepts the conversion back without a
                // warning.
                const auto function2 = reinterpret_cast<double (*)(double, double)>(
                    reinterpret_cast<void (*)()>(fDsc.function));
                const double u = popBelowTop(stack, depth);
                top = function2(u, top);
            } else {
#ifndef QUORLIN_EVALUATOR_MODULE
                assert(!"function table entry with an argument count other than 1 or 2");
#endif
            }
        }
        // Any other kind (parentheses, commas, ENDLINE, ILLEGAL) does nothing.
    }
    return depth == 0 ? noValue : top;
}

}  // namespace

#ifdef QUORLIN_EVALUATOR_MODULE

double Rpn::evaluate(double x, double y) { return run(*this, stack, x, y); }

#else

double Rpn::evaluate(double x, double y) const { return run(*this, stack, x, y); }

// Batch evaluation. The stack depth at each token of a program does not depend
// on x and y, so the program is first translated, once per call, into steps
// on columns: each stack position owns one column of a block of points, and a
// step is one operator or function applied to whole columns. Values pushed by
// NUMBER, X and Y are not copied into columns; a step reads them where they are.
namespace {

// Points per block: each step is dispatched once per block, and the columns of
// a program of moderate depth stay in the first-level cache.
constexpr std::size_t blockSize = 256;

// Doubles that the columns of one call may take before blocks get shorter, so
// that a program with a very deep stack (a chain of a million operators)
// needs memory in proportion to its depth, not 256 times its depth.
constexpr std::size_t columnBudget = std::size_t{1} << 20;

// Columns lie a little more than a block apart, so that no two of them start
// at addresses that differ by a multiple of the page size, which processors
// mistake for a dependence between a store and a later load.
constexpr std::size_t columnPadding = 8;

// Where a step finds an operand.
struct Operand {
    enum Kind { CONSTANT, X, Y, COLUMN };
    Kind kind;
    double value;        // CONSTANT: the value
    std::size_t column;  // COLUMN: the stack position that holds it
};

// One operator (lex PLUS, MINUS, MUL or DIV) or function call (lex NAME) that
// writes the column of stack position `column`; `u` is the deeper operand and
// `v` the top one (a one-argument call uses `v` alone). An operator step may
// carry a second operator `lex2` that takes the first one's result t at once,
// without a column in between: as its left operand with `w` on the right
// (tLeft), or as its right operand with `w` on the left.
struct Step {
    int lex;
    double (*function)(double);
    int argCount;
    Operand u;
    Operand v;
    std::size_t column;
    int lex2;  // 0 (NUMBER) when there is no second operator
    bool tLeft;
    Operand w;
};

struct BatchProgram {
    bool valid = false;  // false when every point gives NaN
    std::vector<Step> steps;
    Operand top{};            // the value left on top at the end
    std::size_t columns = 0;  // number of columns that steps write
};

bool isOperator(int lex) {
    return lex == Token::PLUS || lex == Token::MINUS || lex == Token::MUL || lex == Token::DIV;
}

double arithmetic(int lex, double u, double v) {
    switch (lex) {
        case Token::PLUS: return u + v;
        case Token::MINUS: return u - v;
        case Token::MUL: return u * v;
        default: return u / v;
    }
}

// Pairs each operator step with the operator step right after it when that one
// takes its result: the pair then makes one pass over the block instead of two.
std::vector<Step> pairOperators(const std::vector<Step>& steps) {
    std::vector<Step> paired;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        Step step = steps[k];
        if (k + 1 < steps.size() && isOperator(step.lex) && isOperator(steps[k + 1].lex)) {
            const Step& next = steps[k + 1];
            const bool left = next.u.kind == Operand::COLUMN && next.u.column == step.column;
            const bool right = next.v.kind == Operand::COLUMN && next.v.column == step.column;
            if (left || right) {
                step.lex2 = next.lex;
                step.tLeft = left;
                step.w = left ? next.v : next.u;
                step.column = next.column;
                ++k;
            }
        }
        paired.push_back(step);
    }
    return paired;
}

// Runs the program once over the kinds of its values instead of the values,
// with the same rules as run(): the same unknown names passed over, and the
// same programs rejected for lack of values or an empty stack at the end.
// Operators on two constants are done here, once for all points: the same
// operation on the same values gives the same result.
BatchProgram translate(const std::vector<Token>& program) {
    BatchProgram out;
    std::vector<Step> steps;
    std::vector<Operand> stack;
    const auto addStep = [&](int lex, double (*function)(double), int argCount, Operand u,
                             Operand v) {
        const std::size_t column = stack.size();
        steps.push_back(Step{lex, function, argCount, u, v, column, 0, false, Operand{}});
        out.columns = std::max(out.columns, column + 1);
        stack.push_back(Operand{Operand::COLUMN, 0, column});
    };
    const auto pop = [&stack] {
        const Operand operand = stack.back();
        stack.pop_back();
        return operand;
    };
    for (const Token& token : program) {
        switch (token.lex) {
            case Token::NUMBER: stack.push_back(Operand{Operand::CONSTANT, token.number, 0}); break;
            case Token::X: stack.push_back(Operand{Operand::X, 0, 0}); break;
            case Token::Y: stack.push_back(Operand{Operand::Y, 0, 0}); break;
            case Token::PLUS:
            case Token::MINUS:
            case Token::MUL:
            case Token::DIV: {
                if (stack.size() < 2) {
                    return out;
                }
                const Operand v = pop();
                const Operand u = pop();
                if (u.kind == Operand::CONSTANT && v.kind == Operand::CONSTANT) {
                    stack.push_back(
                        Operand{Operand::CONSTANT, arithmetic(token.lex, u.value, v.value), 0});
                } else {
                    addStep(token.lex, nullptr, 0, u, v);
                }
                break;
            }
            case Token::NAME: {
                const auto entry = functions.find(token.name);
                if (entry == functions.end()) {
                    break;  // unknown names are passed over
                }
                const FunctionDescriptor& fDsc = entry->second;
                if (fDsc.argCount == 1) {
                    if (stack.empty()) {
                        return out;
                    }
                    const Operand v = pop();
                    addStep(token.lex, fDsc.function, 1, Operand{}, v);
                } else if (fDsc.argCount == 2) {
                    if (stack.size() < 2) {
                        return out;
                    }
                    const Operand v = pop();
                    const Operand u = pop();
                    addStep(token.lex, fDsc.function, 2, u, v);
                } else {
                    assert(!"function table entry with an argument count other than 1 or 2");
                }
                break;
            }
            default: break;
        }
    }
    if (stack.empty()) {
        return out;
    }
    out.steps = pairOperators(steps);
    out.top = stack.back();
    out.valid = true;
    return out;
}

struct Plus {
    double operator()(double u, double v) const { return u + v; }
};
struct Minus {
    double operator()(double u, double v) const { return u - v; }
};
struct Mul {
    double operator()(double u, double v) const { return u * v; }
};
struct Div {
    double operator()(double u, double v) const { return u / v; }
};

// An operand of a loop: a column of the block, or a constant.
struct Column {
    const double* values;
    double operator[](std::size_t i) const { return values[i]; }
};
struct Constant {
    double value;
    double operator[](std::size_t) const { return value; }
};

// The column loops. The destination may be one of the operand columns (a
// step that overwrites its deeper operand); every column is read at i before
// it is written at i, so the loops carry no dependence and may be vectorised.
#if defined(__clang__)
// A loop that cannot be vectorised after all (under a sanitizer, say) is no
// fault, so clang's note about it is not a warning here.
#pragma clang diagnostic ignored "-Wpass-failed"
#define QUORLIN_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define QUORLIN_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#else
#define QUORLIN_INDEPENDENT_ITERATIONS
#endif

template <class Op, class A, class B>
void operatorLoop(double* d, A a, B b, std::size_t n) {
    const Op op;
    QUORLIN_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = op(a[i], b[i]);
    }
}

template <class Op, class Op2, bool tLeft, class A, class B, class W>
void pairLoop(double* d, A a, B b, W w, std::size_t n) {
    const Op op;
    const Op2 op2;
    QUORLIN_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < n; ++i) {
        const double t = op(a[i], b[i]);
        d[i] = tLeft ? op2(t, w[i]) : op2(w[i], t);
    }
}

#undef QUORLIN_INDEPENDENT_ITERATIONS

// Turn run-time choices into template arguments for the loops.
template <class F>
void withOperator(int lex, F f) {
    switch (lex) {
        case Token::PLUS: f(Plus()); break;
        case Token::MINUS: f(Minus()); break;
        case Token::MUL: f(Mul()); break;
        default: f(Div()); break;
    }
}

template <class F>
void withOperand(const double* column, double value, F f) {
    if (column != nullptr) {
        f(Column{column});
    } else {
        f(Constant{value});
    }
}

// An operator step over a block; `a`, `b` and `c` are the columns of u, v and
// w, null for a constant.
void operatorStep(const Step& step, double* d, const double* a, const double* b, const double* c,
                  std::size_t n) {
    withOperator(step.lex, [&](auto op) {
        withOperand(a, step.u.value, [&](auto ua) {
            withOperand(b, step.v.value, [&](auto vb) {
                using Op = decltype(op);
                if (step.lex2 == 0) {
                    operatorLoop<Op>(d, ua, vb, n);
                    return;
                }
                withOperator(step.lex2, [&](auto op2) {
                    withOperand(c, step.w.value, [&](auto wc) {
                        using Op2 = decltype(op2);
                        if (step.tLeft) {
                            pairLoop<Op, Op2, true>(d, ua, vb, wc, n);
                        } else {
                            pairLoop<Op, Op2, false>(d, ua, vb, wc, n);
                        }
                    });
                });
            });
        });
    });
}

// A function call over a block; `d` may be `a` or `b`, which are read at i
// before d is written at i.
void callStep(const Step& step, double* d, const double* a, const double* b, std::size_t n) {
    if (step.argCount == 1) {
        const auto function = step.function;
        if (b == nullptr) {
            for (std::size_t i = 0; i < n; ++i) {
                d[i] = function(step.v.value);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                d[i] = function(b[i]);
            }
        }
        return;
    }
    const auto function2 =
        reinterpret_cast<double (*)(double, double)>(reinterpret_cast<void (*)()>(step.function));
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = function2(a != nullptr ? a[i] : step.u.value, b != nullptr ? b[i] : step.v.value);
    }
}

// One call's work after translation: the points in blocks of `block`, the
// columns `stride` doubles apart in `columns`.
struct BatchRun {
    const BatchProgram& program;
    const double* x;
    const double* y;
    double* result;
    std::size_t count;
    std::size_t block;
    std::size_t stride;
    double* columns;
};

inline void runBlocks(const BatchRun& run) {
    const BatchProgram& program = run.program;
    // The last step computes the final value, so it writes into result
    // directly. That is right even when result is x or y: every loop reads a
    // point's operands before it writes that point, and no later step of the
    // block reads the inputs.
    const bool direct = program.top.kind == Operand::COLUMN;
    const Step* const last = program.steps.empty() ? nullptr : &program.steps.back();

    for (std::size_t start = 0; start < run.count; start += run.block) {
        const std::size_t n = std::min(run.block, run.count - start);
        const auto columnOf = [&](const Operand& operand) -> const double* {
            switch (operand.kind) {
                case Operand::X: return run.x + start;
                case Operand::Y: return run.y + start;
                case Operand::COLUMN: return run.columns + operand.column * run.stride;
                default: return nullptr;
            }
        };
        for (const Step& step : program.steps) {
            double* const d = direct && &step == last ? run.result + start
                                                      : run.columns + step.column * run.stride;
            if (step.lex == Token::NAME) {
                callStep(step, d, step.argCount == 1 ? nullptr : columnOf(step.u), columnOf(step.v),
                         n);
            } else {
                operatorStep(step, d, columnOf(step.u), columnOf(step.v),
                             step.lex2 == 0 ? nullptr : columnOf(step.w), n);
            }
        }
        double* const out = run.result + start;
        if (program.top.kind == Operand::CONSTANT) {
            std::fill(out, out + n, program.top.value);
        } else if (!direct) {
            const double* const source = columnOf(program.top);
            if (source != out) {
                std::copy(source, source + n, out);
            }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUORLIN_AVX2_BLOCKS 1
// The same work compiled for AVX2, chosen at run time on processors that have
// it: g++'s `flatten` inlines every column loop into this function, so all of
// them use vectors of four doubles instead of two. The operations stay the
// same single IEEE operations (no fused multiply-add), so the results are the
// same bit for bit. (clang's `flatten` inlines only the calls written in the
// function itself, which would leave the loops as they are, so clang builds
// have the one version.)
__attribute__((target("avx2"), flatten)) void runBlocksAvx2(const BatchRun& run) { runBlocks(run); }

bool hasAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
}
#endif

}  // namespace

void Rpn::evaluate(const double* x, const double* y, double* result, std::size_t count) const {
    if (count == 0) {
        return;
    }
    const BatchProgram program = translate(*this);
    if (!program.valid) {
        std::fill(result, result + count, noValue);
        return;
    }
    const std::size_t fitting =
        std::max<std::size_t>(1, columnBudget / std::max<std::size_t>(1, program.columns));
    const std::size_t block = std::min({count, blockSize, fitting});
    const std::size_t stride = block + columnPadding;
    std::vector<double> columns(program.columns * stride);
    const BatchRun run{program, x, y, result, count, block, stride, columns.data()};
#ifdef QUORLIN_AVX2_BLOCKS
    if (hasAvx2()) {
        runBlocksAvx2(run);
        return;
    }
#endif
    runBlocks(run);
}

ParserException::ParserException(const char* text) : txt(text) {}

const char* ParserException::what() const { return txt.c_str(); }

namespace {

// Counts one level of parentheses or call arguments for as long as it lives,
// so that no line can recurse deeper than Parser::maxDepth.
class NestingGuard {
public:
    explicit NestingGuard(int& depth) : depth(depth) {
        if (depth >= Parser::maxDepth) {
            throw ParserException(Parser::tooDeepMessage);
        }
        ++depth;
    }
    ~NestingGuard() { --depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    int& depth;
};

}  // namespace

Parser::Parser() = default;

void Parser::init(const char* input) {
    scanner.init(input);
    rpn.clear();
}

bool Parser::parse(std::string& message) {
    rpn.clear();
    try {
        processS();
        return true;
    } catch (const ParserException& e) {
        message = e.what();
    } catch (const std::out_of_range&) {
        message = numberRangeMessage;
    }
    return false;
}

double Parser::evaluate(double x, double y) const { return rpn.evaluate(x, y); }

void Parser::evaluate(const double* x, const double* y, double* result, std::size_t count) const {
    rpn.evaluate(x, y, result, count);
}

// S -> F ENDLINE
void Parser::processS() {
    processF();
    skipToken(Token::ENDLINE);
}

// F -> T E
void Parser::processF() {
    processT();
    processE();
}

// E -> PLUS T E | MINUS T E | empty
void Parser::processE() { processChain(Token::PLUS, Token::MINUS, &Parser::processT); }

// T -> M G
void Parser::processT() {
    processM();
    processG();
}

// G -> MUL M G | DIV M G | empty
void Parser::processG() { processChain(Token::MUL, Token::DIV, &Parser::processM); }

// M -> NUMBER | X | Y | LPAR F RPAR | NAME LPAR Args RPAR
void Parser::processM() {
    const Token nextToken = scanner.peekToken();
    switch (nextToken.lex) {
        case Token::NUMBER:
        case Token::X:
        case Token::Y:
            rpn.push_back(nextToken);
            skipToken(nextToken.lex);
            return;
        case Token::LPAR: {
            skipToken(Token::LPAR);
            const NestingGuard guard(depth);
            processF();
            skipToken(Token::RPAR);
            return;
        }
        case Token::NAME: {
            skipToken(Token::NAME);
            skipToken(Token::LPAR);
            {
                const NestingGuard guard(depth);
                processArgs();
            }
            skipToken(Token::RPAR);
            rpn.push_back(nextToken);
            return;
        }
        default: throw ParserException(syntaxErrorMessage);
    }
}

// Args -> F H
void Parser::processArgs() {
    processF();
    processH();
}

// H -> COMMA F | empty
void Parser::processH() {
    if (scanner.peekToken().lex == Token::COMMA) {
        skipToken(Token::COMMA);
        processF();
    }
}

// The chain rules E and G as a loop rather than one level of recursion per
// operator: each operator is appended only after the whole rest of its chain,
// in reverse order of reading, which is the program (and, since nothing is
// appended before the chain ends, the error behaviour) of the right-recursive
// production.
void Parser::processChain(int first, int second, void (Parser::*operand)()) {
    std::vector<int> pending;
    for (;;) {
        const int lex = scanner.peekToken().lex;
        if (lex != first && lex != second) {
            break;
        }
        skipToken(lex);
        pending.push_back(lex);
        (this->*operand)();
    }
    for (auto op = pending.rbegin(); op != pending.rend(); ++op) {
        rpn.push_back(Token(*op, 0, ""));
    }
}

void Parser::skipToken(int token) {
    if (scanner.getToken().lex != token) {
        throw ParserException(syntaxErrorMessage);
    }
}

#endif  // QUORLIN_EVALUATOR_MODULE
