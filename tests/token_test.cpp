/*
 * Pins down the token as a plain value and the text it gives when written to a stream.
 * Compile-time assertions fix the kind numbers, the field types and the copy and move properties,
 * so a change there stops the build before a test can run. The run-time tests build tokens
 * directly, without a parser, and compare either their fields or the whole text written to a
 * string stream. Tests share no mutable state, as each one makes its own tokens and streams, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "Quorlin.h"

// The kind numbers are part of the interface: programs and the parser pass
// them around as plain ints.
static_assert(Token::NUMBER == 0 && Token::PLUS == 1 && Token::MINUS == 2 && Token::MUL == 3 &&
                  Token::DIV == 4 && Token::LPAR == 5 && Token::RPAR == 6 && Token::X == 7 &&
                  Token::Y == 8 && Token::NAME == 9 && Token::COMMA == 10 && Token::ENDLINE == 11 &&
                  Token::ILLEGAL == 12,
              "token kinds keep their fixed values");
static_assert(std::is_same_v<decltype(Token::lex), int>, "the kind is a plain int");
static_assert(std::is_same_v<decltype(Token::number), double>, "the value is a double");
static_assert(std::is_same_v<decltype(Token::name), std::string>, "the name is a string");
static_assert(!std::is_default_constructible_v<Token>, "every token is made with all three values");
// The non-throwing move matters to containers: std::vector moves its elements when it grows only
// if that can't throw, and otherwise copies them, with each name string.
static_assert(std::is_copy_constructible_v<Token> && std::is_copy_assignable_v<Token> &&
                  std::is_nothrow_move_constructible_v<Token>,
              "tokens are plain values");

namespace {

// A new stream for each call means that no format setting carries over from an earlier token.
// Tests that need other settings make their own stream instead.
std::string textOf(const Token& token) {
    std::ostringstream s;
    s << token;
    return s.str();
}

TEST(TokenTest, ConstructorStoresEachValueUnchecked) {
    struct Case {
        int lex;
        double number;
        std::string name;
    };
    // Kinds outside the table and fields that the kind doesn't use are kept
    // as given: the constructor validates nothing.
    const Case cases[] = {
        {Token::NUMBER, 2.5, ""},
        {Token::NAME, 0, "sin"},
        {Token::PLUS, 5, "q"},
        {Token::ILLEGAL, 0, ""},
        {42, -1.5, "x y"},
        {-1, 0, ""},
        {Token::NAME, 0, std::string(1000, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lex);
        const Token token(c.lex, c.number, c.name);
        EXPECT_EQ(token.lex, c.lex);
        // Exact comparison of doubles is right here, since the value is only stored and never
        // computed with.
        EXPECT_EQ(token.number, c.number);
        EXPECT_EQ(token.name, c.name);
    }
}

TEST(TokenTest, CopiesOwnTheirNames) {
    Token original(Token::NAME, 0, "sin");
    Token copy = original;
    // Changes the copy after it is made: if the two shared the characters of the name, the
    // original would now read "sinh".
    copy.name += "h";
    copy.number = 1;
    EXPECT_EQ(original.name, "sin");
    EXPECT_EQ(original.number, 0);

    Token assigned(Token::PLUS, 0, "");
    // The target starts with another kind and name, so the assignment has to replace old contents,
    // which copy construction doesn't test.
    assigned = original;
    // This time the source changes, which must not reach the token assigned from it.
    original.name = "cos";
    EXPECT_EQ(assigned.lex, Token::NAME);
    EXPECT_EQ(assigned.name, "sin");

    // Only the target is checked afterwards, because a moved-from std::string is valid but has an
    // unspecified value.
    const Token moved = std::move(assigned);
    EXPECT_EQ(moved.lex, Token::NAME);
    EXPECT_EQ(moved.name, "sin");
}

TEST(TokenTextFormTest, EachKindInDefaultStreamState) {
    struct Case {
        Token token;
        const char* text;
    };
    // A stream's default format keeps six significant digits and drops trailing zeros. It turns to
    // an exponent when the decimal exponent is below -4 or at least 6: 123456 has exponent 5 and
    // stays as it is, 1234567 is rounded to 1.23457e+06, 1e-4 is written 0.0001 and 1e-5 keeps its
    // exponent. The accented name is given as its two UTF-8 bytes, which must come out unchanged.
    const Case cases[] = {
        {Token(Token::NUMBER, 2, ""), "NUMBER: 2"},
        {Token(Token::NUMBER, 12.5, ""), "NUMBER: 12.5"},
        {Token(Token::NUMBER, 0, ""), "NUMBER: 0"},
        {Token(Token::NUMBER, 0.5, ""), "NUMBER: 0.5"},
        {Token(Token::NUMBER, 3.14159265, ""), "NUMBER: 3.14159"},
        {Token(Token::NUMBER, 123456, ""), "NUMBER: 123456"},
        {Token(Token::NUMBER, 1234567, ""), "NUMBER: 1.23457e+06"},
        {Token(Token::NUMBER, 1e6, ""), "NUMBER: 1e+06"},
        {Token(Token::NUMBER, 1e-4, ""), "NUMBER: 0.0001"},
        {Token(Token::NUMBER, 1e-5, ""), "NUMBER: 1e-05"},
        {Token(Token::NAME, 0, "sin"), "NAME: sin"},
        {Token(Token::NAME, 0, "a_1"), "NAME: a_1"},
        {Token(Token::NAME, 0, "caf\xC3\xA9"), "NAME: caf\xC3\xA9"},
        {Token(Token::NAME, 0, ""), "NAME: "},
        {Token(Token::PLUS, 0, ""), "PLUS"},
        {Token(Token::MINUS, 0, ""), "MINUS"},
        {Token(Token::MUL, 0, ""), "MUL"},
        {Token(Token::DIV, 0, ""), "DIV"},
        {Token(Token::LPAR, 0, ""), "LPAR"},
        {Token(Token::RPAR, 0, ""), "RPAR"},
        {Token(Token::X, 0, ""), "X"},
        {Token(Token::Y, 0, ""), "Y"},
        {Token(Token::COMMA, 0, ""), "COMMA"},
        {Token(Token::ENDLINE, 0, ""), "ENDLINE"},
        {Token(Token::ILLEGAL, 0, ""), "ILLEGAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(textOf(c.token), c.text);
    }
}

TEST(TokenTextFormTest, UnusedFieldsNeverShow) {
    struct Case {
        Token token;
        const char* text;
    };
    // Every token here carries a value in a field its kind doesn't use. NUMBER and NAME are the
    // telling cases, as each writes one field and must still leave out the other.
    const Case cases[] = {
        {Token(Token::PLUS, 5, "q"), "PLUS"},        {Token(Token::X, 7, "x"), "X"},
        {Token(Token::ILLEGAL, 1, "?"), "ILLEGAL"},  {Token(Token::ENDLINE, 3, "end"), "ENDLINE"},
        {Token(Token::NUMBER, 2, "q"), "NUMBER: 2"}, {Token(Token::NAME, 5, "sin"), "NAME: sin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(textOf(c.token), c.text);
    }
}

// A caller's decimal separator, without depending on installed locales.
struct CommaPoint : std::numpunct<char> {
    // Only the separator is overridden; digit grouping stays that of the base class, which does
    // none.
    char do_decimal_point() const override { return ','; }
};

TEST(TokenTextFormTest, NumberFollowsCallersStreamFormat) {
    struct Case {
        const char* setting;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*apply)(std::ostream&);
        double value;
        const char* text;
    };
    // Precision counts digits after the point in fixed and scientific format, but significant
    // digits in the default one, so 3.14159265 gives 3.14 both with fixed and 2 and with plain 3.
    // Seventeen digits show that 0.1 isn't stored exactly, and showpoint keeps the zeros up to six
    // significant digits. The locale takes ownership of the CommaPoint made with new and deletes
    // it with its last user.
    const Case cases[] = {
        {"fixed, precision 2", [](std::ostream& s) { s << std::fixed << std::setprecision(2); }, 2,
         "NUMBER: 2.00"},
        {"fixed, precision 2", [](std::ostream& s) { s << std::fixed << std::setprecision(2); },
         3.14159265, "NUMBER: 3.14"},
        {"scientific, precision 3",
         [](std::ostream& s) { s << std::scientific << std::setprecision(3); }, 12.5,
         "NUMBER: 1.250e+01"},
        {"precision 3", [](std::ostream& s) { s << std::setprecision(3); }, 3.14159265,
         "NUMBER: 3.14"},
        {"precision 17", [](std::ostream& s) { s << std::setprecision(17); }, 0.1,
         "NUMBER: 0.10000000000000001"},
        {"showpoint", [](std::ostream& s) { s << std::showpoint; }, 2, "NUMBER: 2.00000"},
        {"showpos", [](std::ostream& s) { s << std::showpos; }, 2, "NUMBER: +2"},
        {"comma decimal point",
         [](std::ostream& s) { s.imbue(std::locale(s.getloc(), new CommaPoint)); }, 12.5,
         "NUMBER: 12,5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        std::ostringstream s;
        // The setting must be in place before the token is written, as it is the stream's state at
        // that moment that counts.
        c.apply(s);
        s << Token(Token::NUMBER, c.value, "");
        EXPECT_EQ(s.str(), c.text);
    }
}

TEST(TokenTextFormTest, LeavesStreamFormatAsItWas) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(2);
    const std::ios_base::fmtflags flags = s.flags();
    // The bare 0.5 after the token shows the state by its effect: it comes out as 0.50 only if
    // fixed and precision 2 are still set.
    s << Token(Token::NUMBER, 2, "") << ' ' << 0.5;
    EXPECT_EQ(s.str(), "NUMBER: 2.00 0.50");
    EXPECT_EQ(s.flags(), flags);
    EXPECT_EQ(s.precision(), 2);

    // The same check from the default state, where a format set for the token and left behind
    // would change the second third.
    std::ostringstream plain;
    const std::ios_base::fmtflags defaultFlags = plain.flags();
    plain << Token(Token::NUMBER, 1.0 / 3, "") << ' ' << 1.0 / 3;
    EXPECT_EQ(plain.str(), "NUMBER: 0.333333 0.333333");
    EXPECT_EQ(plain.flags(), defaultFlags);
    EXPECT_EQ(plain.precision(), 6);
}

TEST(TokenTextFormTest, WritesNoSeparatorOrLineEnd) {
    std::ostringstream s;
    // Comparing addresses shows that the operator returns the very stream it was given, which
    // chaining relies on.
    std::ostream& result = s << Token(Token::PLUS, 0, "") << Token(Token::MINUS, 0, "");
    EXPECT_EQ(&result, &s);
    EXPECT_EQ(s.str(), "PLUSMINUS");

    std::ostringstream mixed;
    mixed << Token(Token::NUMBER, 1, "") << Token(Token::NAME, 0, "f") << Token(Token::X, 0, "")
          << Token(Token::NAME, 0, "") << Token(Token::ENDLINE, 0, "");
    // Each token starts right where the one before it ended; the second "NAME: " keeps its colon
    // and space although no name follows.
    EXPECT_EQ(mixed.str(), "NUMBER: 1NAME: fXNAME: ENDLINE");
}

// The outcome depends on the build. With NDEBUG the assertion is compiled out and the call has to
// return; without it the call has to end the process, which EXPECT_DEATH observes in a child
// process so that the test run goes on. The kinds tried are the nearest outside the table: 13
// follows ILLEGAL, which is 12, and -1 precedes NUMBER, which is 0.
TEST(TokenTextFormDeathTest, KindOutsideTableFailsAssertion) {
#ifdef NDEBUG
    EXPECT_EQ(textOf(Token(13, 0, "")), "");
    EXPECT_EQ(textOf(Token(-1, 0, "")), "");
#else
    EXPECT_DEATH(textOf(Token(13, 0, "")), "");
    EXPECT_DEATH(textOf(Token(-1, 0, "")), "");
#endif
}

}  // namespace
