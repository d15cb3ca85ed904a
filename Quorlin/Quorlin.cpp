#include "Quorlin.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

// Clients declare the table themselves, without the export mark, so the
// definition carries it. It is constructed before the objects of default
// priority of every file linked with it, so that a client's objects at
// namespace scope, in a static library too, see the filled table.
QUORLIN_API std::map<std::string, FunctionDescriptor> functions
    __attribute__((init_priority(101))) = {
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
    tokenStart = 0;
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
    tokenStart = curpos;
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

// The batch overload of evaluate is in BlockEvaluator.cpp, beside the other
// evaluators of analysed programs.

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
    // The operators read so far; most chains are short enough for the local
    // array, so that parsing them allocates nothing.
    int local[8];
    std::size_t count = 0;
    std::vector<int> more;
    for (;;) {
        const int lex = scanner.peekToken().lex;
        if (lex != first && lex != second) {
            break;
        }
        skipToken(lex);
        if (count < sizeof local / sizeof local[0]) {
            local[count++] = lex;
        } else {
            more.push_back(lex);
        }
        (this->*operand)();
    }
    for (auto op = more.rbegin(); op != more.rend(); ++op) {
        rpn.push_back(Token(*op, 0, ""));
    }
    while (count > 0) {
        rpn.push_back(Token(local[--count], 0, ""));
    }
}

void Parser::skipToken(int token) {
    if (scanner.getToken().lex != token) {
        throw ParserException(syntaxErrorMessage);
    }
}

#endif  // QUORLIN_EVALUATOR_MODULE
