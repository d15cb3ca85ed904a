#include "Quorlin.h"

#include <cassert>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

std::map<std::string, FunctionDescriptor> functions = {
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

// Converts a numeral (digits with at most one point) with std::stod. The point
// is replaced by a decimal exponent ("12.50" becomes "1250e-2"), which denotes
// the same value and reads the same in every locale, so the result and the
// range errors are those of the "C" locale even when the client has chosen one
// whose decimal separator is a comma.
double convertNumeral(const std::string& text) {
    const std::string::size_type point = text.find('.');
    if (point == std::string::npos) {
        return std::stod(text);
    }
    std::string scaled = text;
    scaled.erase(point, 1);
    scaled += "e-";
    scaled += std::to_string(text.size() - point - 1);
    return std::stod(scaled);
}

const Token placeholder(Token::ILLEGAL, 0, "");

}  // namespace

Token::Token(int lex, double number, std::string name)
    : lex(lex), number(number), name(std::move(name)) {}

std::ostream& operator<<(std::ostream& s, const Token& token) {
    switch (token.lex) {
        case Token::NUMBER:
            return s << "NUMBER: " << token.number;
        case Token::NAME:
            return s << "NAME: " << token.name;
        case Token::PLUS:
            return s << "PLUS";
        case Token::MINUS:
            return s << "MINUS";
        case Token::MUL:
            return s << "MUL";
        case Token::DIV:
            return s << "DIV";
        case Token::LPAR:
            return s << "LPAR";
        case Token::RPAR:
            return s << "RPAR";
        case Token::X:
            return s << "X";
        case Token::Y:
            return s << "Y";
#ifndef QUORLIN_EVALUATOR_MODULE
        case Token::COMMA:
            return s << "COMMA";
#endif
        case Token::ENDLINE:
            return s << "ENDLINE";
        case Token::ILLEGAL:
            return s << "ILLEGAL";
        default:
            assert(!"token kind out of range");
            return s;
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
        case 'x': case 'X': kind = Token::X; break;
        case 'y': case 'Y': kind = Token::Y; break;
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
        const double value = convertNumeral(inputLine.substr(start, curpos - start));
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

// Runs a program on the given stack; the library and the evaluator module
// differ only in where the stack lives and in how an unknown name is treated.
double run(const std::vector<Token>& program, std::deque<double>& stack, double x, double y) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    stack.clear();
    for (const Token& token : program) {
        switch (token.lex) {
            case Token::NUMBER:
                stack.push_back(token.number);
                break;
            case Token::X:
                stack.push_back(x);
                break;
            case Token::Y:
                stack.push_back(y);
                break;
            case Token::PLUS:
            case Token::MINUS:
            case Token::MUL:
            case Token::DIV: {
                if (stack.size() < 2) {
                    return nan;
                }
                const double v = stack.back();
                stack.pop_back();
                const double u = stack.back();
                stack.pop_back();
                switch (token.lex) {
                    case Token::PLUS: stack.push_back(u + v); break;
                    case Token::MINUS: stack.push_back(u - v); break;
                    case Token::MUL: stack.push_back(u * v); break;
                    default: stack.push_back(u / v); break;
                }
                break;
            }
            case Token::NAME: {
                const auto entry = functions.find(token.name);
                if (entry == functions.end()) {
#ifdef QUORLIN_EVALUATOR_MODULE
                    throw RunError("Unknown function");
#else
                    break;  // unknown names are passed over
#endif
                }
                const FunctionDescriptor fDsc = entry->second;
                if (fDsc.argCount == 1) {
                    if (stack.empty()) {
                        return nan;
                    }
                    const double u = stack.back();
                    stack.pop_back();
                    stack.push_back(fDsc.function(u));
                } else if (fDsc.argCount == 2) {
                    if (stack.size() < 2) {
                        return nan;
                    }
                    const double v = stack.back();
                    stack.pop_back();
                    const double u = stack.back();
                    stack.pop_back();
                    // Through void (*)(), the generic function pointer type, so
                    // that the compiler accepts the conversion back without a
                    // warning.
                    const auto function2 = reinterpret_cast<double (*)(double, double)>(
                        reinterpret_cast<void (*)()>(fDsc.function));
                    stack.push_back(function2(u, v));
                } else {
#ifndef QUORLIN_EVALUATOR_MODULE
                    assert(!"function table entry with an argument count other than 1 or 2");
#endif
                }
                break;
            }
            default:
                break;  // parentheses, commas, ENDLINE and ILLEGAL do nothing
        }
    }
    return stack.empty() ? nan : stack.back();
}

}  // namespace

#ifdef QUORLIN_EVALUATOR_MODULE

double Rpn::evaluate(double x, double y) { return run(*this, stack, x, y); }

#else

double Rpn::evaluate(double x, double y) const { return run(*this, stack, x, y); }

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
    depth = 0;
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

// The chain rules E and G are written as loops: each operator is appended only
// after the whole rest of its chain, in reverse order of reading, which is the
// program (and the error behaviour) of the right-recursive productions without
// one level of recursion per operator.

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
void Parser::processE() {
    std::vector<int> pending;
    for (;;) {
        const int lex = scanner.peekToken().lex;
        if (lex != Token::PLUS && lex != Token::MINUS) {
            break;
        }
        skipToken(lex);
        pending.push_back(lex);
        processT();
    }
    for (auto op = pending.rbegin(); op != pending.rend(); ++op) {
        rpn.push_back(Token(*op, 0, ""));
    }
}

// T -> M G
void Parser::processT() {
    processM();
    processG();
}

// G -> MUL M G | DIV M G | empty
void Parser::processG() {
    std::vector<int> pending;
    for (;;) {
        const int lex = scanner.peekToken().lex;
        if (lex != Token::MUL && lex != Token::DIV) {
            break;
        }
        skipToken(lex);
        pending.push_back(lex);
        processM();
    }
    for (auto op = pending.rbegin(); op != pending.rend(); ++op) {
        rpn.push_back(Token(*op, 0, ""));
    }
}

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
        default:
            throw ParserException(syntaxErrorMessage);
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

void Parser::skipToken(int token) {
    if (scanner.getToken().lex != token) {
        throw ParserException(syntaxErrorMessage);
    }
}

#endif  // QUORLIN_EVALUATOR_MODULE
