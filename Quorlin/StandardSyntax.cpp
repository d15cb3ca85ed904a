#include "StandardSyntax.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Expression.h"

namespace quorlin::detail {

namespace {

using Table = std::map<std::string, FunctionDescriptor>;

// The tokens of the standard syntax. `**` is read as Power.
enum Tok : unsigned char {
    End,
    Number,
    Name,
    LParen,
    RParen,
    Comma,
    Question,
    Colon,
    Plus,
    Minus,
    Star,
    Slash,
    Percent,
    Power,
    Bang,
    EqualEqual,
    BangEqual,
    LessThan,
    LessEqualTo,
    GreaterThan,
    GreaterEqualTo,
    AmpAmp,
    BarBar,
    TokCount
};

// Binding powers, from the loosest to the tightest. A prefix operator's
// operand is parsed at Exponent, so that only `^` binds into it: -x^2 is
// -(x^2), and 2^-1 is 2^(-1).
enum BindingPower : int {
    Unbound = 0,  // not an infix operator: ends every expression
    Conditional,
    LogicalOr,
    LogicalAnd,
    Comparison,
    Additive,
    Multiplicative,
    Exponent,
};

// What an infix token does: its binding power and its step. `%` and `^` are
// calls of the C library's fmod and pow (pow as FunctionTable::standard()
// binds it, so that Precision::Fast recognises it); `?` is handled apart.
struct Infix {
    int power = Unbound;
    Step::Op op = Step::Add;
    double (*function)(double, double) = nullptr;
};

using TwoArguments = double (*)(double, double);

// The one table of binding powers.
struct InfixTable {
    Infix entries[TokCount];
    InfixTable() {
        entries[Question] = {Conditional, Step::Select, nullptr};
        entries[BarBar] = {LogicalOr, Step::Or, nullptr};
        entries[AmpAmp] = {LogicalAnd, Step::And, nullptr};
        entries[EqualEqual] = {Comparison, Step::Equal, nullptr};
        entries[BangEqual] = {Comparison, Step::NotEqual, nullptr};
        entries[LessThan] = {Comparison, Step::Less, nullptr};
        entries[LessEqualTo] = {Comparison, Step::LessEqual, nullptr};
        entries[GreaterThan] = {Comparison, Step::Greater, nullptr};
        entries[GreaterEqualTo] = {Comparison, Step::GreaterEqual, nullptr};
        entries[Plus] = {Additive, Step::Add, nullptr};
        entries[Minus] = {Additive, Step::Subtract, nullptr};
        entries[Star] = {Multiplicative, Step::Multiply, nullptr};
        entries[Slash] = {Multiplicative, Step::Divide, nullptr};
        entries[Percent] = {Multiplicative, Step::Call2, static_cast<TwoArguments>(std::fmod)};
        entries[Power] = {Exponent, Step::Call2, static_cast<TwoArguments>(std::pow)};
    }
};
const InfixTable infixTable;

// The doubles nearest pi and e.
constexpr double piValue = 0x1.921fb54442d18p+1;
constexpr double eValue = 0x1.5bf0a8b145769p+1;

// Names and numerals are quoted in messages up to this many bytes.
constexpr std::size_t quotedBytes = 40;

constexpr std::uint64_t largestExactInteger = std::uint64_t{1} << 53;
constexpr double exactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameByte(char c) { return isLetter(c) || isDigit(c) || c == '_'; }

std::string quoted(std::string_view text) {
    if (text.size() > quotedBytes) {
        return "'" + std::string(text.substr(0, quotedBytes)) + "...'";
    }
    return "'" + std::string(text) + "'";
}

// A byte as a message shows it: itself where it is printable, else escaped.
std::string quotedByte(char c) {
    if (c == '\n') {
        return "'\\n' (a line end)";
    }
    if (c == '\r') {
        return "'\\r' (a line end)";
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F) {
        return std::string("'") + c + "'";
    }
    const char* const hex = "0123456789abcdef";
    return std::string("'\\x") + hex[byte >> 4] + hex[byte & 15] + "'";
}

// The numeral of `digits` (its decimal digits, the point left out) times ten
// to `exponent`, correctly rounded as strtod rounds, in any locale: with no
// point in the text, the locale's decimal separator plays no part.
double slowNumeral(std::string digits, long long exponent) {
    digits += 'e';
    digits += std::to_string(exponent);
    return std::strtod(digits.c_str(), nullptr);
}

class StandardParser {
public:
    StandardParser(std::string_view text, const Table& functions,
                   const std::vector<std::string>* variables, std::vector<StandardItem>& out)
        : text_(text), functions_(functions), variables_(variables), out_(out) {}

    void parse() {
        advance();
        if (token_ == End) {
            fail("empty line", start_);
        }
        expression(Unbound);
        switch (token_) {
            case End: return;
            case RParen: fail("unexpected ')' with no '(' to close", start_);
            case Comma: fail("unexpected ',' outside the arguments of a call", start_);
            case Colon: fail("unexpected ':' with no '?' before it", start_);
            default: failFound("expected an operator or the end of the line, found ");
        }
    }

private:
    // The faults, out of line: their messages are built only when thrown,
    // so that the recursive functions' frames stay small.
    [[noreturn, gnu::noinline, gnu::cold]] static void fail(const std::string& message,
                                                            std::size_t position) {
        throw ParseError(message, position);
    }
    [[noreturn, gnu::noinline, gnu::cold]] static void fail(const char* message,
                                                            std::size_t position) {
        throw ParseError(message, position);
    }

    // `what` and the current token, at the current token.
    [[noreturn, gnu::noinline, gnu::cold]] void failFound(const char* what) const {
        fail(what + current(), start_);
    }

    // A closing ')' or ':' missing for the opening token at `open`.
    [[noreturn, gnu::noinline, gnu::cold]] void failUnclosed(bool parenthesis,
                                                             std::size_t open) const {
        std::string expected =
            parenthesis ? "expected ')' to close '(' at " : "expected ':' to go with '?' at ";
        expected += std::to_string(open);
        if (token_ != End) {
            expected += ", found " + current();
        }
        fail(expected, start_);
    }

    [[noreturn, gnu::noinline, gnu::cold]] void failChained(std::string_view first) const {
        fail("comparisons do not chain: " + current() + " after " + quoted(first) +
                 "; put one of them in parentheses",
             start_);
    }

    [[noreturn, gnu::noinline, gnu::cold]] void failName(std::string_view word,
                                                         std::size_t at) const {
        fail((parenthesisFollows() ? "unknown function " : "unknown name ") + quoted(word), at);
    }

    [[noreturn, gnu::noinline, gnu::cold]] void failNoCall(std::string_view word) const {
        fail("expected '(' after the function " + quoted(word) + ", found " + current(), start_);
    }

    [[noreturn, gnu::noinline, gnu::cold]] static void failCount(std::string_view word, int takes,
                                                                 int given, std::size_t at) {
        fail(quoted(word) + " takes " + std::to_string(takes) +
                 (takes == 1 ? " argument, not " : " arguments, not ") + std::to_string(given),
             at);
    }

    // The current token as a message names it.
    std::string current() const {
        if (token_ == End) {
            return "the end of the line";
        }
        return quoted(text_.substr(start_, end_ - start_));
    }

    // Reads the next token into token_, start_ and end_ (and number_).
    void advance() {
        std::size_t p = end_;
        const std::size_t size = text_.size();
        while (p < size && (text_[p] == ' ' || text_[p] == '\t')) {
            ++p;
        }
        start_ = p;
        if (p == size) {
            token_ = End;
            end_ = p;
            return;
        }
        const char c = text_[p];
        const char next = p + 1 < size ? text_[p + 1] : '\0';
        const bool pair = p + 1 < size;
        std::size_t length = 1;
        switch (c) {
            case '+': token_ = Plus; break;
            case '-': token_ = Minus; break;
            case '*':
                token_ = pair && next == '*' ? Power : Star;
                length = token_ == Power ? 2 : 1;
                break;
            case '/': token_ = Slash; break;
            case '%': token_ = Percent; break;
            case '^': token_ = Power; break;
            case '(': token_ = LParen; break;
            case ')': token_ = RParen; break;
            case ',': token_ = Comma; break;
            case '?': token_ = Question; break;
            case ':': token_ = Colon; break;
            case '!':
                token_ = pair && next == '=' ? BangEqual : Bang;
                length = token_ == BangEqual ? 2 : 1;
                break;
            case '<':
                token_ = pair && next == '=' ? LessEqualTo : LessThan;
                length = token_ == LessEqualTo ? 2 : 1;
                break;
            case '>':
                token_ = pair && next == '=' ? GreaterEqualTo : GreaterThan;
                length = token_ == GreaterEqualTo ? 2 : 1;
                break;
            case '=':
                if (!pair || next != '=') {
                    fail("unexpected character '='; equality is '=='", p);
                }
                token_ = EqualEqual;
                length = 2;
                break;
            case '&':
                if (!pair || next != '&') {
                    fail("unexpected character '&'; logical and is '&&'", p);
                }
                token_ = AmpAmp;
                length = 2;
                break;
            case '|':
                if (!pair || next != '|') {
                    fail("unexpected character '|'; logical or is '||'", p);
                }
                token_ = BarBar;
                length = 2;
                break;
            default:
                if (isDigit(c) || c == '.') {
                    numeral(p);
                    return;
                }
                // A name starts with a letter, or with '_' where the caller names the
                // variables (which may start so).
                if (isLetter(c) || (c == '_' && variables_ != nullptr)) {
                    std::size_t q = p + 1;
                    while (q < size && isNameByte(text_[q])) {
                        ++q;
                    }
                    token_ = Name;
                    end_ = q;
                    return;
                }
                failByte(c, p);
        }
        end_ = p + length;
    }

    [[noreturn, gnu::noinline, gnu::cold]] static void failByte(char c, std::size_t p) {
        fail("unexpected character " + quotedByte(c), p);
    }

    // A numeral from `p`: digits with an optional point, at least one digit,
    // then an optional exponent: e or E, an optional sign and digits.
    void numeral(std::size_t p) {
        const std::size_t size = text_.size();
        const std::size_t first = p;
        std::uint64_t mantissa = 0;
        bool exact = true;
        long long fractionDigits = 0;
        std::size_t digitCount = 0;
        const auto digits = [&](bool fraction) {
            while (p < size && isDigit(text_[p])) {
                if (exact) {
                    mantissa = mantissa * 10 + static_cast<std::uint64_t>(text_[p] - '0');
                    exact = mantissa <= largestExactInteger;
                }
                fractionDigits += fraction ? 1 : 0;
                ++digitCount;
                ++p;
            }
        };
        digits(false);
        if (p < size && text_[p] == '.') {
            ++p;
            digits(true);
        }
        if (digitCount == 0) {
            malformed(first);
        }
        const std::size_t mantissaEnd = p;
        long long exponent = 0;
        if (p < size && (text_[p] == 'e' || text_[p] == 'E')) {
            std::size_t q = p + 1;
            bool negative = false;
            if (q < size && (text_[q] == '+' || text_[q] == '-')) {
                negative = text_[q] == '-';
                ++q;
            }
            if (q == size || !isDigit(text_[q])) {
                malformed(first);
            }
            // Beyond this the value is 0 or infinite whatever the digits.
            constexpr long long saturated = 10'000'000'000LL;
            while (q < size && isDigit(text_[q])) {
                exponent = std::min(saturated, exponent * 10 + (text_[q] - '0'));
                ++q;
            }
            exponent = negative ? -exponent : exponent;
            p = q;
        }
        // A second point, or digits right after the exponent's, or a
        // hexadecimal prefix: not a numeral of this language.
        if (p < size && (text_[p] == '.' || isDigit(text_[p]))) {
            malformed(first);
        }
        if (p < size && (text_[p] == 'x' || text_[p] == 'X') && p == first + 1 &&
            text_[first] == '0') {
            malformed(first);
        }
        token_ = Number;
        end_ = p;
        const long long scale = exponent - fractionDigits;
        if (exact && mantissa == 0) {
            number_ = 0;
        } else if (exact && scale >= -22 && scale <= 22) {
            // Both factors are exact doubles: one IEEE operation rounds
            // correctly.
            const double m = static_cast<double>(mantissa);
            number_ = scale >= 0 ? m * exactPowersOfTen[scale] : m / exactPowersOfTen[-scale];
        } else {
            std::string all;
            all.reserve(digitCount);
            for (std::size_t i = first; i < mantissaEnd; ++i) {
                if (text_[i] != '.') {
                    all += text_[i];
                }
            }
            number_ = slowNumeral(std::move(all), scale);
        }
    }

    // A malformed numeral from `first`: the message shows it up to where the
    // run of digits, letters, points and exponent signs ends.
    [[noreturn, gnu::noinline, gnu::cold]] void malformed(std::size_t first) const {
        std::size_t q = first;
        while (q < text_.size()) {
            const char c = text_[q];
            const bool sign =
                (c == '+' || c == '-') && q > first && (text_[q - 1] == 'e' || text_[q - 1] == 'E');
            if (!isNameByte(c) && c != '.' && !sign) {
                break;
            }
            ++q;
        }
        fail("malformed numeral " + quoted(text_.substr(first, q - first)), first);
    }

    // Items are written in place, field by field (a copy of one written
    // just before would wait for the stores to land).
    void push(StandardItem::Kind kind, double value = 0) {
        StandardItem& item = out_.emplace_back();
        item.kind = kind;
        item.value = value;
    }

    void pushOperator(Step::Op op) {
        StandardItem& item = out_.emplace_back();
        item.kind = StandardItem::Operator;
        item.op = op;
    }

    void pushCall(const Infix& infix) {
        StandardItem& item = out_.emplace_back();
        item.kind = StandardItem::Call2;
        item.function2 = infix.function;
    }

    // Guards for the recursion: parentheses and calls count as in Classic,
    // and right operands of `^` and `?:` against their own limit.
    void enterNesting(std::size_t at) {
        if (nesting_ >= Parser::maxDepth) {
            fail(Parser::tooDeepMessage, at);
        }
        ++nesting_;
    }
    void enterChain(std::size_t at) {
        if (chain_ >= kMaxStandardChain) {
            fail("too many nested '^' and '?:' operators (limit is 1000)", at);
        }
        ++chain_;
    }

    // Precedence climbing: an operand, then every infix operator that binds
    // at least as tightly as `minimum`, each with its right operand parsed
    // one level tighter (`^` and `?:` at their own level: they group to the
    // right). A left chain is this loop, not recursion.
    void expression(int minimum) {
        operand();
        std::string_view compared;  // the comparison whose value this is, if any
        for (;;) {
            const Tok op = token_;
            const Infix& infix = infixTable.entries[op];
            if (infix.power == Unbound || infix.power < minimum) {
                return;
            }
            const std::size_t at = start_;
            if (op == Question) {
                enterChain(at);
                advance();
                expression(Unbound);
                if (token_ != Colon) {
                    failUnclosed(false, at);
                }
                advance();
                expression(Conditional);
                --chain_;
                pushOperator(Step::Select);
                compared = {};
                continue;
            }
            if (infix.power == Comparison) {
                if (!compared.empty()) {
                    failChained(compared);
                }
                compared = text_.substr(start_, end_ - start_);
            } else {
                compared = {};
            }
            advance();
            if (op == Power) {
                enterChain(at);
                expression(Exponent);
                --chain_;
            } else {
                expression(infix.power + 1);
            }
            if (infix.function != nullptr) {
                pushCall(infix);
            } else {
                pushOperator(infix.op);
            }
        }
    }

    void operand() {
        switch (token_) {
            case Number:
                push(StandardItem::Constant, number_);
                advance();
                break;
            case Name: name(); break;
            case LParen: {
                const std::size_t open = start_;
                enterNesting(open);
                advance();
                expression(Unbound);
                close(open);
                --nesting_;
                break;
            }
            case Plus:
            case Minus:
            case Bang: prefix(); return;
            default: failFound("expected an operand, found ");
        }
        if (token_ == Number || token_ == Name || token_ == LParen) {
            failFound("implicit multiplication: write '*' before ");
        }
    }

    // A run of prefix operators is read in a loop and applied, innermost
    // first, once its operand is there, so that a long run costs no depth.
    void prefix() {
        const std::size_t first = start_;
        std::size_t last = start_;
        while (token_ == Plus || token_ == Minus || token_ == Bang) {
            last = start_;
            advance();
        }
        expression(Exponent);
        for (std::size_t p = last + 1; p-- > first;) {
            if (text_[p] == '-') {
                pushOperator(Step::Negate);
            } else if (text_[p] == '!') {
                pushOperator(Step::Not);
            }
        }
    }

    // Expects the ')' that closes the '(' at `open`, and reads past it.
    void close(std::size_t open) {
        if (token_ != RParen) {
            failUnclosed(true, open);
        }
        advance();
    }

    // True when the next byte after the current token, white space skipped,
    // is '(': a name is resolved before the token after it is read, so that
    // an unknown name is the fault reported even when a bad byte follows.
    bool parenthesisFollows() const {
        std::size_t p = end_;
        while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) {
            ++p;
        }
        return p < text_.size() && text_[p] == '(';
    }

    // Pushes the named variable; false when `word` names none.
    [[gnu::noinline]] bool variable(std::string_view word) {
        const std::vector<std::string>& names = *variables_;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == word) {
                StandardItem& item = out_.emplace_back();
                item.kind =
                    i == 0 ? StandardItem::X : (i == 1 ? StandardItem::Y : StandardItem::Variable);
                item.variable = i;
                return true;
            }
        }
        return false;
    }

    // The table's entry for a name, or null; out of line, so that the key
    // it makes is not in the frame of every nested call.
    [[gnu::noinline]] const FunctionDescriptor* lookUp(std::string_view word) const {
        const auto entry = functions_.find(std::string(word));
        return entry == functions_.end() ? nullptr : &entry->second;
    }

    void name() {
        const std::string_view word = text_.substr(start_, end_ - start_);
        const std::size_t at = start_;
        if (variables_ != nullptr) {
            if (variable(word)) {
                advance();
                return;
            }
        } else if (word.size() == 1 && (word[0] == 'x' || word[0] == 'X')) {
            push(StandardItem::X);
            advance();
            return;
        }
        if (variables_ == nullptr && word.size() == 1 && (word[0] == 'y' || word[0] == 'Y')) {
            push(StandardItem::Y);
            advance();
            return;
        }
        const FunctionDescriptor* const function = lookUp(word);
        if (function == nullptr) {
            if (word == "pi") {
                push(StandardItem::Constant, piValue);
                advance();
                return;
            }
            if (word == "e") {
                push(StandardItem::Constant, eValue);
                advance();
                return;
            }
            failName(word, at);
        }
        advance();
        if (token_ != LParen) {
            failNoCall(word);
        }
        const std::size_t open = start_;
        enterNesting(open);
        advance();
        int count = 0;
        if (token_ != RParen) {
            for (;;) {
                expression(Unbound);
                ++count;
                if (token_ != Comma) {
                    break;
                }
                advance();
            }
        }
        close(open);
        --nesting_;
        if (count != function->argCount) {
            failCount(word, function->argCount, count, at);
        }
        StandardItem& item = out_.emplace_back();
        if (function->argCount == 1) {
            item.kind = StandardItem::Call1;
            item.function1 = function->function;
        } else {
            item.kind = StandardItem::Call2;
            item.function2 = twoArgumentFunction(*function);
        }
    }

    std::string_view text_;
    const Table& functions_;
    const std::vector<std::string>* variables_;  // null: x and y, either case
    std::vector<StandardItem>& out_;
    Tok token_ = End;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    double number_ = 0;
    int nesting_ = 0;
    int chain_ = 0;
};

// How many values an item takes from the stack.
std::size_t operandsOf(const StandardItem& item) {
    switch (item.kind) {
        case StandardItem::Operator:
            return item.op == Step::Select ? 3 : (isUnary(item.op) ? 1 : 2);
        case StandardItem::Call1: return 1;
        case StandardItem::Call2: return 2;
        default: return 0;
    }
}

}  // namespace

void parseStandard(std::string_view text, const Table& functions, std::vector<StandardItem>& out) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("quorlin::Expression: a text holds at most 2^31 - 1 bytes");
    }
    out.clear();
    StandardParser(text, functions, nullptr, out).parse();
}

void parseStandard(std::string_view text, const Table& functions,
                   const std::vector<std::string>& variables, std::vector<StandardItem>& out) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("quorlin::Expression: a text holds at most 2^31 - 1 bytes");
    }
    out.clear();
    StandardParser(text, functions, &variables, out).parse();
}

void checkVariables(const std::vector<std::string>& variables, const Table& functions) {
    const auto fail = [](const std::string& what) {
        throw std::invalid_argument("quorlin::Options::variables: " + what);
    };
    if (variables.size() > kMaxVariables) {
        fail(std::to_string(variables.size()) + " variables, at most " +
             std::to_string(kMaxVariables) + " allowed");
    }
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const std::string& name = variables[i];
        const std::string quoted = "'" + name + "'";
        if (name.empty()) {
            fail("variable " + std::to_string(i) + " has an empty name");
        }
        if (isDigit(name[0])) {
            fail(quoted + " starts with a digit");
        }
        if (!std::all_of(name.begin(), name.end(), isNameByte)) {
            fail(quoted + " is not a name of letters, digits and '_'");
        }
        if (functions.count(name) != 0) {
            fail(quoted + " is a function of the table");
        }
        if (name == "pi" || name == "e") {
            fail(quoted + " is a constant");
        }
        if (std::find(variables.begin(), variables.begin() + static_cast<std::ptrdiff_t>(i),
                      name) != variables.begin() + static_cast<std::ptrdiff_t>(i)) {
            fail(quoted + " is named twice");
        }
    }
}

double evaluateStandard(const std::vector<StandardItem>& program, double x, double y) {
    const double values[2] = {x, y};
    return evaluateStandard(program, values);
}

double evaluateStandard(const std::vector<StandardItem>& program, const double* values) {
    std::vector<double> stack;
    for (const StandardItem& item : program) {
        switch (item.kind) {
            case StandardItem::Constant: stack.push_back(item.value); break;
            case StandardItem::X: stack.push_back(values[0]); break;
            case StandardItem::Y: stack.push_back(values[1]); break;
            case StandardItem::Variable: stack.push_back(values[item.variable]); break;
            case StandardItem::Call1: stack.back() = item.function1(stack.back()); break;
            case StandardItem::Call2: {
                const double v = stack.back();
                stack.pop_back();
                stack.back() = item.function2(stack.back(), v);
                break;
            }
            case StandardItem::Operator: {
                const std::size_t n = operandsOf(item);
                const double* top = stack.data() + stack.size() - n;
                const double u = n >= 2 ? top[0] : 0;
                const double v = top[n >= 2 ? 1 : 0];
                const double w = n == 3 ? top[2] : 0;
                stack.resize(stack.size() - n);
                stack.push_back(applyOperator(item.op, u, v, w));
                break;
            }
        }
    }
    return stack.back();
}

void analyseStandard(const std::vector<StandardItem>& program, Analysis& out,
                     std::vector<Operand>& stack) {
    out.valid = true;
    out.steps.clear();
    out.result = Operand();
    out.slots = 0;
    out.variables = 2;
    stack.clear();
    // Steps and operands are written where they stay, field by field: this
    // runs once per line built, and copies of whole steps would cost more
    // than the parse.
    for (const StandardItem& item : program) {
        if (item.kind == StandardItem::Constant || item.kind == StandardItem::X ||
            item.kind == StandardItem::Y) {
            Operand& operand = stack.emplace_back();
            operand.kind = item.kind == StandardItem::Constant
                               ? Operand::Constant
                               : (item.kind == StandardItem::X ? Operand::X : Operand::Y);
            operand.value = item.value;
            operand.variable = item.kind == StandardItem::Y ? 1 : 0;
            continue;
        }
        if (item.kind == StandardItem::Variable) {
            stack.push_back(variableOperand(item.variable));
            continue;
        }
        const std::size_t n = operandsOf(item);
        const std::size_t slot = stack.size() - n;
        const Operand* top = stack.data() + slot;
        if (item.kind == StandardItem::Operator) {
            bool constant = true;
            for (std::size_t i = 0; i < n; ++i) {
                constant = constant && top[i].kind == Operand::Constant;
            }
            if (constant) {
                const double u = n >= 2 ? top[0].value : 0;
                const double v = top[n >= 2 ? 1 : 0].value;
                const double w = n == 3 ? top[2].value : 0;
                stack.resize(slot + 1);
                stack[slot].value = applyOperator(item.op, u, v, w);
                continue;
            }
        }
        Step& step = out.steps.emplace_back();
        step.slot = slot;
        if (n >= 2) {
            step.u = top[0];
        }
        step.v = top[n >= 2 ? 1 : 0];
        if (n == 3) {
            step.w = top[2];
        }
        if (item.kind == StandardItem::Operator) {
            step.op = item.op;
        } else if (item.kind == StandardItem::Call1) {
            step.op = Step::Call1;
            step.function1 = item.function1;
        } else {
            step.op = Step::Call2;
            step.function2 = item.function2;
        }
        out.slots = std::max(out.slots, slot + 1);
        stack.resize(slot + 1);
        stack[slot].kind = Operand::Slot;
        stack[slot].slot = slot;
    }
    out.result = stack.back();
}

}  // namespace quorlin::detail
