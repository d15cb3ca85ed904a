#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Quorlin.h"

// Token comparison for the tables: kind, the value's bits and the name, so
// that a wrongly rounded numeral or a stray name shows. Declared outside the
// anonymous namespace so that argument-dependent lookup (from std::vector and
// the gtest printers) finds them.
static bool operator==(const Token& a, const Token& b) {
    std::uint64_t aBits = 0;
    std::uint64_t bBits = 0;
    std::memcpy(&aBits, &a.number, sizeof aBits);
    std::memcpy(&bBits, &b.number, sizeof bBits);
    return a.lex == b.lex && aBits == bBits && a.name == b.name;
}

static void PrintTo(const Token& token, std::ostream* os) {
    static const char* const words[] = {"NUMBER", "PLUS",    "MINUS",  "MUL", "DIV",
                                        "LPAR",   "RPAR",    "X",      "Y",   "NAME",
                                        "COMMA",  "ENDLINE", "ILLEGAL"};
    char number[32];
    std::snprintf(number, sizeof number, "%.17g", token.number);
    *os << "{";
    if (token.lex >= 0 && token.lex <= Token::ILLEGAL) {
        *os << words[token.lex];
    } else {
        *os << token.lex;
    }
    *os << ", " << number << ", \"" << token.name << "\"}";
}

namespace {

Token num(double value) { return Token(Token::NUMBER, value, ""); }
Token name(const char* text) { return Token(Token::NAME, 0, text); }
Token op(int lex) { return Token(lex, 0, ""); }

const Token illegal = op(Token::ILLEGAL);
const Token endline = op(Token::ENDLINE);
// What construction and init() leave in the buffer.
const Token placeholder = op(Token::ILLEGAL);

// Bytes outside printable ASCII as \xHH, and long lines shortened, for traces.
std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, 40)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    if (text.size() > 40) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

// Tokens up to and including the first ENDLINE, taken with getToken alone.
std::vector<Token> scanWithGet(const std::string& line) {
    Scanner scanner;
    scanner.init(line.c_str());
    std::vector<Token> tokens;
    do {
        tokens.push_back(scanner.getToken());
    } while (tokens.back().lex != Token::ENDLINE && tokens.size() <= line.size() + 1);
    return tokens;
}

// The same, but each token is looked at twice with peekToken before it is
// taken; getToken must hand out the very token shown.
std::vector<Token> scanWithPeek(const std::string& line) {
    Scanner scanner;
    scanner.init(line.c_str());
    std::vector<Token> tokens;
    do {
        const Token first = scanner.peekToken();
        const Token second = scanner.peekToken();
        EXPECT_EQ(second, first);
        tokens.push_back(scanner.getToken());
        EXPECT_EQ(tokens.back(), first);
    } while (tokens.back().lex != Token::ENDLINE && tokens.size() <= line.size() + 1);
    return tokens;
}

struct LexCase {
    std::string line;
    std::vector<Token> tokens;  // before the ENDLINE
};

void expectTokens(const std::vector<LexCase>& cases) {
    for (const LexCase& c : cases) {
        SCOPED_TRACE("line \"" + printable(c.line) + "\"");
        std::vector<Token> expected = c.tokens;
        expected.push_back(endline);
        EXPECT_EQ(scanWithGet(c.line), expected);
        EXPECT_EQ(scanWithPeek(c.line), expected);
    }
}

TEST(ScannerLexicalTest, LinesGiveTokens) {
    const Token plus = op(Token::PLUS), minus = op(Token::MINUS), mul = op(Token::MUL),
                div = op(Token::DIV), lpar = op(Token::LPAR), rpar = op(Token::RPAR),
                x = op(Token::X), y = op(Token::Y), comma = op(Token::COMMA);
    expectTokens({
        {"", {}},
        {"   ", {}},
        {" \t\n\v\f\r", {}},
        {"3+4", {num(3), plus, num(4)}},
        {" 12\t*(x)\r", {num(12), mul, lpar, x, rpar}},
        {"+-*/(),", {plus, minus, mul, div, lpar, rpar, comma}},
        {"1\t2\n3\v4\f5\r6 7", {num(1), num(2), num(3), num(4), num(5), num(6), num(7)}},
        {".5", {illegal, num(5)}},
        {"5.", {num(5)}},
        {"0", {num(0)}},
        {"0.0", {num(0)}},
        {"0.1", {num(0.1)}},
        {"12.50", {num(12.5)}},
        {"1.2.3", {num(1.2), illegal, num(3)}},
        {"1..2", {num(1), illegal, num(2)}},
        {"1. 5", {num(1), num(5)}},
        {"007.50", {num(7.5)}},
        {"123456789012345678901234567890", {num(123456789012345678901234567890.0)}},
        {"3.14159265358979323846264338327950288", {num(3.14159265358979323846)}},
        {"12abc", {num(12), name("abc")}},
        {"1e5", {num(1), name("e5")}},
        {"0x1F", {num(0), x, num(1), name("F")}},
        {"9_", {num(9), illegal}},
        {"3.)", {num(3), rpar}},
        {"xy", {x, y}},
        {"XY", {x, y}},
        {"x1", {x, num(1)}},
        {"yes", {y, name("es")}},
        {"exp", {name("exp")}},
        {"max", {name("max")}},
        {"Sin COS", {name("Sin"), name("COS")}},
        {"xcos(y)", {x, name("cos"), lpar, y, rpar}},
        {"sin(", {name("sin"), lpar}},
        {"a_1,b", {name("a_1"), comma, name("b")}},
        {"a__b9_", {name("a__b9_")}},
        {"_a", {illegal, name("a")}},
        {"2^3", {num(2), illegal, num(3)}},
        {"-2", {minus, num(2)}},
        {"sin(x, 2.5)/y", {name("sin"), lpar, x, comma, num(2.5), rpar, div, y}},
        {"caf\xC3\xA9", {name("caf"), illegal, illegal}},
        {"\xCE\xB1", {illegal, illegal}},
    });
}

// Everything in ASCII outside white space, digits, letters and the seven
// operator and punctuation bytes is one ILLEGAL byte that ends a numeral or a
// name. The point and "_", which continue a numeral or a name, are in the
// table above.
TEST(ScannerLexicalTest, OtherAsciiBytesAreIllegal) {
    for (int byte = 1; byte < 0x80; ++byte) {
        const char c = static_cast<char>(byte);
        if (std::strchr(" \t\n\v\f\r+-*/(),._", c) != nullptr || (c >= '0' && c <= '9') ||
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            continue;
        }
        SCOPED_TRACE(byte);
        const std::string line = std::string(1, c) + "1" + c + "ab" + c;
        EXPECT_EQ(scanWithGet(line),
                  (std::vector<Token>{illegal, num(1), illegal, name("ab"), illegal, endline}));
    }
}

// No byte above 0x7F is white space, a digit or a letter: each ends the
// numeral or name before it and is one ILLEGAL token of its own.
TEST(ScannerLexicalTest, BytesAbove0x7FAreIllegal) {
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        SCOPED_TRACE(byte);
        const std::string b(1, static_cast<char>(byte));
        const std::string line = b + "1" + b + "ab" + b + "2" + b + b;
        EXPECT_EQ(scanWithGet(line),
                  (std::vector<Token>{illegal, num(1), illegal, name("ab"), illegal, num(2),
                                      illegal, illegal, endline}));
    }
}

TEST(ScannerLookAheadTest, PeekShowsTokenThatGetTakes) {
    Scanner scanner;
    scanner.init("sin(x)");
    const Token& shown = scanner.peekToken();
    EXPECT_EQ(&shown, &scanner.lexeme);
    EXPECT_EQ(shown, name("sin"));
    EXPECT_TRUE(scanner.lexemeReady);
    EXPECT_EQ(scanner.curpos, 3);

    EXPECT_EQ(&scanner.peekToken(), &shown);
    EXPECT_EQ(scanner.curpos, 3);  // a second peek reads nothing

    EXPECT_EQ(scanner.getToken(), name("sin"));
    EXPECT_FALSE(scanner.lexemeReady);
    EXPECT_EQ(scanner.curpos, 3);

    // The buffer stays in place; the next read replaces what it holds.
    EXPECT_EQ(scanner.peekToken(), op(Token::LPAR));
    EXPECT_EQ(shown, op(Token::LPAR));
    EXPECT_EQ(scanner.getToken(), op(Token::LPAR));
    EXPECT_EQ(scanner.getToken(), op(Token::X));
    EXPECT_EQ(scanner.peekToken(), op(Token::RPAR));
    EXPECT_EQ(scanner.getToken(), op(Token::RPAR));
    EXPECT_EQ(scanner.getToken(), endline);
}

TEST(ScannerLookAheadTest, GetWithoutPeekKeepsLastTokenInBuffer) {
    Scanner scanner;
    scanner.init("12 +");
    EXPECT_EQ(scanner.getToken(), num(12));
    EXPECT_FALSE(scanner.lexemeReady);
    EXPECT_EQ(scanner.lexeme, num(12));
    EXPECT_EQ(scanner.curpos, 2);
    EXPECT_EQ(scanner.getToken(), op(Token::PLUS));
    EXPECT_EQ(scanner.curpos, 4);
}

TEST(ScannerLookAheadTest, EndlineForeverAfterEnd) {
    for (const char* line : {"", "7", "7  \t"}) {
        SCOPED_TRACE(line);
        Scanner scanner;
        scanner.init(line);
        if (*line != '\0') {
            EXPECT_EQ(scanner.getToken(), num(7));
        }
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(scanner.peekToken(), endline);
            EXPECT_FALSE(scanner.lexemeReady);  // ENDLINE is never buffered as ready
            EXPECT_EQ(scanner.getToken(), endline);
            EXPECT_EQ(scanner.getToken(), endline);
            EXPECT_FALSE(scanner.lexemeReady);
            EXPECT_EQ(scanner.curpos, scanner.len);
        }
    }
}

TEST(ScannerStateTest, DefaultConstructedIsEmptyLine) {
    Scanner scanner;
    EXPECT_EQ(scanner.inputLine, "");
    EXPECT_EQ(scanner.curpos, 0);
    EXPECT_EQ(scanner.len, 0);
    EXPECT_FALSE(scanner.lexemeReady);
    EXPECT_EQ(scanner.lexeme, placeholder);
    EXPECT_EQ(scanner.getToken(), endline);

    Scanner peeked;
    EXPECT_EQ(peeked.peekToken(), endline);
    EXPECT_EQ(peeked.getToken(), endline);
}

TEST(ScannerStateTest, InitSetsFieldsAndPlaceholder) {
    Scanner scanner;
    scanner.init("sin(2.5");
    EXPECT_EQ(scanner.getToken(), name("sin"));
    EXPECT_EQ(scanner.getToken(), op(Token::LPAR));
    EXPECT_EQ(scanner.peekToken(), num(2.5));  // buffered, with a value

    scanner.init("a+b");
    EXPECT_EQ(scanner.inputLine, "a+b");
    EXPECT_EQ(scanner.curpos, 0);
    EXPECT_EQ(scanner.len, 3);
    EXPECT_FALSE(scanner.lexemeReady);
    EXPECT_EQ(scanner.lexeme, placeholder);

    scanner.getToken();  // leaves NAME a in the buffer
    scanner.init("");
    EXPECT_EQ(scanner.lexeme, placeholder);
    EXPECT_EQ(scanner.len, 0);
}

TEST(ScannerStateTest, InitDropsBufferedToken) {
    Scanner scanner;
    scanner.init("1+2");
    EXPECT_EQ(scanner.peekToken(), num(1));
    scanner.init("x");
    EXPECT_EQ(scanner.getToken(), op(Token::X));
    EXPECT_EQ(scanner.getToken(), endline);

    scanner.init("abc def");
    EXPECT_EQ(scanner.getToken(), name("abc"));
    EXPECT_EQ(scanner.peekToken(), name("def"));
    scanner.init("(");
    EXPECT_EQ(scanner.getToken(), op(Token::LPAR));
    EXPECT_EQ(scanner.getToken(), endline);
}

TEST(ScannerStateTest, InitCopiesTextUpToFirstNul) {
    char buffer[] = "12+3\0cos";
    Scanner scanner;
    scanner.init(buffer);
    std::memset(buffer, 'y', sizeof buffer - 1);
    EXPECT_EQ(scanner.inputLine, "12+3");
    EXPECT_EQ(scanner.len, 4);
    EXPECT_EQ(scanner.getToken(), num(12));
    EXPECT_EQ(scanner.getToken(), op(Token::PLUS));
    EXPECT_EQ(scanner.getToken(), num(3));
    EXPECT_EQ(scanner.getToken(), endline);
}

std::string nines309() { return std::string(309, '9'); }
std::string belowDblMin() { return "0." + std::string(310, '0') + "1"; }

// A numeral outside the range of a normal double: the read throws, the
// numeral is consumed, nothing is buffered and the buffer keeps what it held.
TEST(ScannerRangeErrorTest, OutOfRangeNumeralThrowsAndIsConsumed) {
    for (const std::string& numeral : {nines309(), belowDblMin()}) {
        SCOPED_TRACE(printable(numeral));
        for (const bool peek : {false, true}) {
            SCOPED_TRACE(peek ? "peekToken" : "getToken");
            Scanner scanner;
            const std::string line = "1+" + numeral + " *2";
            scanner.init(line.c_str());
            EXPECT_EQ(scanner.getToken(), num(1));
            EXPECT_EQ(scanner.getToken(), op(Token::PLUS));
            try {
                if (peek) {
                    scanner.peekToken();
                } else {
                    scanner.getToken();
                }
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "stod");
            }
            EXPECT_FALSE(scanner.lexemeReady);
            EXPECT_EQ(scanner.lexeme, op(Token::PLUS));
            EXPECT_EQ(scanner.curpos, static_cast<int>(2 + numeral.size()));
            EXPECT_EQ(scanner.getToken(), op(Token::MUL));
            EXPECT_EQ(scanner.getToken(), num(2));
            EXPECT_EQ(scanner.getToken(), endline);
        }
    }
}

TEST(ScannerRangeErrorTest, BufferKeepsPlaceholderOrPeekedName) {
    for (const std::string& numeral : {nines309(), belowDblMin()}) {
        SCOPED_TRACE(printable(numeral));
        Scanner scanner;
        scanner.init(numeral.c_str());
        EXPECT_THROW(scanner.peekToken(), std::out_of_range);
        EXPECT_FALSE(scanner.lexemeReady);
        EXPECT_EQ(scanner.lexeme, placeholder);
        EXPECT_EQ(scanner.curpos, scanner.len);
        EXPECT_EQ(scanner.peekToken(), endline);

        const std::string line = "sin " + numeral;
        scanner.init(line.c_str());
        EXPECT_EQ(scanner.peekToken(), name("sin"));
        EXPECT_EQ(scanner.getToken(), name("sin"));
        EXPECT_THROW(scanner.getToken(), std::out_of_range);
        EXPECT_FALSE(scanner.lexemeReady);
        EXPECT_EQ(scanner.lexeme, name("sin"));
        EXPECT_EQ(scanner.getToken(), endline);
    }
}

TEST(ScannerRangeErrorTest, LargeAndSmallNumeralsInRange) {
    expectTokens({
        {"1" + std::string(308, '0'), {num(1e308)}},
        {"0." + std::string(307, '0') + "22250738585072014", {num(DBL_MIN)}},
        {"0." + std::string(400, '0'), {num(0)}},
        {std::string(400, '0') + "1.5", {num(1.5)}},
    });
}

// Short numerals are converted without std::stod; at the edges of that shortcut
// (2^53 as an integer, 22 digits after the point, long runs of zeros) the value
// must still be bit for bit what std::stod gives.
TEST(ScannerNumeralValueTest, ShortcutEdgesMatchStod) {
    const std::string lines[] = {
        "0",
        "0.",
        "9007199254740992",
        "9007199254740993",
        "9007199254740995",
        "900719925474099.3",
        "90071992547409.95",
        "18014398509481985",
        "0.1",
        "0.3",
        "2.675",
        "1.0000000000000000000001",
        "1.00000000000000000000001",
        "0.0000000000000000000001",
        "0.00000000000000000000001",
        "0.1234567890123456789012",
        "123456789012345678901234567890",
        "4503599627370497.5",
        "000000000000000000000000000000123.25",
        "3.14159265358979323846264338327950288",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        Scanner scanner;
        scanner.init(line.c_str());
        const Token token = scanner.getToken();
        ASSERT_EQ(token.lex, Token::NUMBER);
        const double expected = std::stod(line);
        EXPECT_EQ(std::memcmp(&token.number, &expected, sizeof expected), 0)
            << token.number << " != " << expected;
    }
}

// The exact decimal text of a double, read in the "C" locale.
std::string exactDecimal(double value) {
    std::vector<char> text(2600);
    std::snprintf(text.data(), text.size(), "%.1100f", value);
    std::string s = text.data();
    while (s.back() == '0') {
        s.pop_back();
    }
    if (s.back() == '.') {
        s.pop_back();
    }
    return s;
}

// Sum of two decimal integers.
std::string addDecimal(const std::string& a, const std::string& b) {
    std::string sum;
    int carry = 0;
    for (std::size_t i = 0; i < a.size() || i < b.size() || carry != 0; ++i) {
        const int da = i < a.size() ? a[a.size() - 1 - i] - '0' : 0;
        const int db = i < b.size() ? b[b.size() - 1 - i] - '0' : 0;
        const int d = da + db + carry;
        sum.insert(sum.begin(), static_cast<char>('0' + d % 10));
        carry = d / 10;
    }
    return sum;
}

// The same text one unit lower in its last digit, which is not 0.
std::string lowerLastDigit(std::string text) {
    EXPECT_NE(text.back(), '0');
    --text.back();
    return text;
}

// Reads numerals under a client's locale and compares them with std::stod in
// the "C" locale, computed before the switch. A locale that is not installed
// skips the test, unless QUORLIN_REQUIRE_LOCALES asks for it to fail.
class ScannerLocaleTest : public ::testing::TestWithParam<const char*> {
protected:
    struct Expected {
        std::string numeral;
        std::optional<double> value;  // none: a range error
    };

    void SetUp() override {
        const char* current = std::setlocale(LC_ALL, nullptr);
        ASSERT_STREQ(current, "C");

        // DBL_MAX plus half its last unit is the first value that rounds
        // to infinity.
        const std::string dblMax = exactDecimal(DBL_MAX);
        const std::string halfway = addDecimal(dblMax, exactDecimal(std::ldexp(1.0, 970)));
        const std::string dblMin = exactDecimal(DBL_MIN);
        const std::string numerals[] = {
            "1.5",
            "0.1",
            "12.50",
            "5.",
            "007.50",
            "3.14159265358979323846264338327950288419716939937510582097494459",
            "0.1000000000000000055511151231257827021181583404541015625",
            "0.30000000000000004440892098500626161694526672363281250000000001",
            "123456789012345678901234567890.098765432109876543210987654321",
            "9007199254740993.00000000000000000000000000000000000000000000001",
            "1" + std::string(308, '0'),
            dblMax,
            dblMax + "." + std::string(300, '4'),
            lowerLastDigit(halfway) + "." + std::string(50, '9'),
            halfway,
            halfway + ".0",
            nines309(),
            nines309() + ".5",
            dblMin,
            "0." + std::string(307, '0') + "22250738585072014",
            lowerLastDigit(dblMin),
            "0." + std::string(307, '0') + "22250738585072012",
            belowDblMin(),
            "0." + std::string(400, '0'),
        };
        for (const std::string& numeral : numerals) {
            Expected e{numeral, std::nullopt};
            try {
                e.value = std::stod(numeral);
            } catch (const std::out_of_range&) {
            }
            expected.push_back(e);
        }

        const std::string locale = GetParam();
        if (locale == "C") {
            return;
        }
        if (std::setlocale(LC_ALL, locale.c_str()) == nullptr) {
            // The skip says which locale is missing and how Debian makes it.
            const std::size_t dot = locale.find('.');
            const std::string missing = "locale " + locale +
                                        " is not installed; to add it on Debian (package "
                                        "locales): localedef -i " +
                                        locale.substr(0, dot) + " -f " + locale.substr(dot + 1) +
                                        " " + locale;
            if (std::getenv("QUORLIN_REQUIRE_LOCALES") != nullptr) {
                FAIL() << missing;
            }
            GTEST_SKIP() << missing;
        }
        // Without a comma decimal point the test would prove nothing.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }

    void TearDown() override { std::setlocale(LC_ALL, "C"); }

    std::vector<Expected> expected;
};

TEST_P(ScannerLocaleTest, NumeralsReadAsInCLocale) {
    // Both kinds of result must occur, or the boundary list is wrong.
    int inRange = 0;
    int outOfRange = 0;
    for (const Expected& e : expected) {
        SCOPED_TRACE(printable(e.numeral));
        const std::string line = "(" + e.numeral + ")";
        Scanner scanner;
        scanner.init(line.c_str());
        EXPECT_EQ(scanner.getToken(), op(Token::LPAR));
        if (e.value) {
            ++inRange;
            EXPECT_EQ(scanner.getToken(), num(*e.value));
        } else {
            ++outOfRange;
            try {
                scanner.getToken();
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& error) {
                EXPECT_STREQ(error.what(), "stod");
            }
            EXPECT_FALSE(scanner.lexemeReady);
            EXPECT_EQ(scanner.lexeme, op(Token::LPAR));
        }
        EXPECT_EQ(scanner.curpos, static_cast<int>(1 + e.numeral.size()));
        EXPECT_EQ(scanner.getToken(), op(Token::RPAR));
        EXPECT_EQ(scanner.getToken(), endline);
    }
    EXPECT_GT(inRange, 0);
    EXPECT_GT(outOfRange, 0);
}

TEST_P(ScannerLocaleTest, CommaIsNeverDecimalPoint) {
    expectTokens({
        {"1.5", {num(1.5)}},
        {"1,5", {num(1), op(Token::COMMA), num(5)}},
        {"12.50,0.1", {num(12.5), op(Token::COMMA), num(0.1)}},
    });
}

TEST_P(ScannerLocaleTest, BytesAbove0x7FStayIllegal) {
    if (std::string(GetParam()) == "fr_FR.ISO-8859-1") {
        // Here 0xE9 is a letter to the locale, so a locale-bound scanner
        // would join it to the name.
        ASSERT_NE(std::isalpha(0xE9), 0);
    }
    expectTokens({
        {"ab\xE9", {name("ab"), illegal}},
        {"\xE9t\xE9", {illegal, name("t"), illegal}},
        {"\xC9"
         "a",
         {illegal, name("a")}},
        {"1\xA0"
         "2",
         {num(1), illegal, num(2)}},
        {"1\x85"
         "2",
         {num(1), illegal, num(2)}},
        {"caf\xC3\xA9", {name("caf"), illegal, illegal}},
    });
}

INSTANTIATE_TEST_SUITE_P(ScannerLocale, ScannerLocaleTest,
                         ::testing::Values("C", "de_DE.UTF-8", "fr_FR.ISO-8859-1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string id = info.param;
                             for (char& c : id) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return id;
                         });

}  // namespace
