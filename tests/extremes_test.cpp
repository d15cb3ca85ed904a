// Inputs at the extremes of size and content: through the library, lines of
// millions of bytes and of random bytes; through the console program, one run
// of 100000 lines and inputs that end inside a line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Quorlin.h"

extern char** environ;

namespace {

constexpr std::size_t million = 1000000;

std::string repeat(const std::string& text, std::size_t times) {
    std::string result;
    result.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

// n copies of the operand joined by the operator: "1+1+...+1".
std::string chain(const std::string& operand, char op, std::size_t operators) {
    std::string line = operand;
    line.reserve((operand.size() + 1) * (operators + 1));
    for (std::size_t i = 0; i < operators; ++i) {
        line += op;
        line += operand;
    }
    return line;
}

// A line of random bytes from 0x01 to 0xFF, the same for every run.
std::string randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string line(size, '\0');
    for (char& c : line) {
        c = static_cast<char>(1 + generator() % 255);
    }
    return line;
}

TEST(ExtremesLibrary, TenMegabyteLineParsesAndHasItsValue) {
    // Each unit is 2x - y/4 (times cos 0, which is exactly 1); the units and a
    // final 0.5 are summed. Every partial sum is a multiple of 0.5 far below
    // 2^52, so the value is exact whatever the grouping.
    const std::string unit = "(x*2-y/4)*cos(0)+";
    const std::size_t units = 10 * million / unit.size() + 1;
    const std::string line = repeat(unit, units) + "0.5";
    ASSERT_GE(line.size(), 10 * million);

    Parser parser;
    parser.init(line.c_str());
    std::string message;
    ASSERT_TRUE(parser.parse(message)) << message;

    // Each unit gives x 2 * y 4 / - 0 cos *; the pluses all come last.
    const std::size_t unitTokens = 10;
    ASSERT_EQ(parser.rpn.size(), (unitTokens + 1) * units + 1);
    const std::vector<int> firstUnit = {Token::X,      Token::NUMBER, Token::MUL,   Token::Y,
                                        Token::NUMBER, Token::DIV,    Token::MINUS, Token::NUMBER,
                                        Token::NAME,   Token::MUL};
    for (std::size_t i = 0; i < unitTokens; ++i) {
        EXPECT_EQ(parser.rpn[i].lex, firstUnit[i]) << "token " << i;
        EXPECT_EQ(parser.rpn[(units - 1) * unitTokens + i].lex, firstUnit[i]) << "token " << i;
    }
    const Token& half = parser.rpn[units * unitTokens];
    EXPECT_EQ(half.lex, Token::NUMBER);
    EXPECT_EQ(half.number, 0.5);
    EXPECT_EQ(parser.rpn[units * unitTokens + 1].lex, Token::PLUS);
    EXPECT_EQ(parser.rpn.back().lex, Token::PLUS);

    EXPECT_EQ(parser.evaluate(1.5, 2.0), 2.5 * static_cast<double>(units) + 0.5);
    EXPECT_EQ(parser.evaluate(2.0, 0.0), 4.0 * static_cast<double>(units) + 0.5);
}

TEST(ExtremesLibrary, MillionByteLinesWithoutOperandsFail) {
    struct Case {
        const char* what;
        std::string line;
        const char* message;
    };
    const Case cases[] = {
        {"a million (", repeat("(", million), Parser::tooDeepMessage},
        {"a million ( around x", repeat("(", million) + "x" + repeat(")", million),
         Parser::tooDeepMessage},
        {"a million )", repeat(")", million), Parser::syntaxErrorMessage},
        {"a million +", repeat("+", million), Parser::syntaxErrorMessage},
        {"a million commas", repeat(",", million), Parser::syntaxErrorMessage},
    };
    Parser parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        parser.init(c.line.c_str());
        std::string message;
        EXPECT_FALSE(parser.parse(message));
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(parser.rpn.empty());
    }
}

TEST(ExtremesLibrary, ChainOfAMillionOperatorsGroupsToTheRight) {
    struct Case {
        const char* what;
        std::string line;
        int op;
        double x;
        double value;
    };
    // A million operators and a million and one operands: grouped to the
    // right, 1-(1-(1-...)) and 2/(2/(2/...)) come back to the first operand.
    const Case cases[] = {
        {"1+1+...+1", chain("1", '+', million), Token::PLUS, 0.0, 1000001.0},
        {"1-1-...-1", chain("1", '-', million), Token::MINUS, 0.0, 1.0},
        {"2/2/.../2", chain("2", '/', million), Token::DIV, 0.0, 2.0},
        {"x*x*...*x at -1", chain("x", '*', million), Token::MUL, -1.0, -1.0},
    };
    Parser parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        parser.init(c.line.c_str());
        std::string message;
        ASSERT_TRUE(parser.parse(message)) << message;
        ASSERT_EQ(parser.rpn.size(), 2 * million + 1);
        EXPECT_NE(parser.rpn[million].lex, c.op);
        EXPECT_EQ(parser.rpn[million + 1].lex, c.op);
        EXPECT_EQ(parser.rpn.back().lex, c.op);
        EXPECT_EQ(parser.evaluate(c.x, 0.0), c.value);
    }
}

TEST(ExtremesLibrary, LineOfRandomBytesIsASyntaxError) {
    const std::string line = randomBytes(million, 20240601);
    ASSERT_EQ(line.find('\0'), std::string::npos);

    Parser parser;
    parser.init(line.c_str());
    std::string message;
    EXPECT_FALSE(parser.parse(message));
    EXPECT_EQ(message, "Syntax error");

    // The scanner goes through the whole line: every byte above 0x7F is an
    // ILLEGAL token of its own, and the line ends in ENDLINE for good.
    Scanner scanner;
    scanner.init(line.c_str());
    ASSERT_EQ(scanner.len, static_cast<int>(line.size()));
    std::size_t illegal = 0;
    for (;;) {
        const int before = scanner.curpos;
        const Token token = scanner.getToken();
        if (token.lex == Token::ENDLINE) {
            break;
        }
        ASSERT_GT(scanner.curpos, before);
        if (token.lex == Token::ILLEGAL) {
            ++illegal;
        }
    }
    EXPECT_EQ(scanner.curpos, scanner.len);
    EXPECT_EQ(scanner.getToken().lex, Token::ENDLINE);
    const auto highBytes = static_cast<std::size_t>(std::count_if(
        line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }));
    EXPECT_GE(illegal, highBytes);
}

// Found by fuzzing: where both operands of an operator are NaN, the batch
// evaluation may return the other operand's NaN than the single-point one (the
// compiler may swap the operands of + and *). Only the NaN's sign differs;
// every other result is the same bit for bit.
TEST(ExtremesLibrary, BatchAgreesWithSinglePointUpToTheSignOfNan) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> xs = {0.0, 2.0, -1.5, inf, nan, -inf, -0.0};
    const std::vector<double> ys = {0.0, 0.0, -0.0, -inf, 1.0, nan, -nan};
    for (const char* line : {"Y+sin(x)", "sin(x)+y", "x*y-sin(x)*y", "y/cos(x)/x"}) {
        SCOPED_TRACE(line);
        Parser parser;
        parser.init(line);
        std::string message;
        ASSERT_TRUE(parser.parse(message)) << message;
        std::vector<double> batch(xs.size());
        parser.evaluate(xs.data(), ys.data(), batch.data(), xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) {
            SCOPED_TRACE(i);
            const double single = parser.evaluate(xs[i], ys[i]);
            if (std::isnan(single)) {
                EXPECT_TRUE(std::isnan(batch[i])) << batch[i];
            } else {
                EXPECT_EQ(std::memcmp(&batch[i], &single, sizeof single), 0)
                    << batch[i] << " where " << single << " is expected";
            }
        }
    }
}

// Runs the console program on an input file in a temporary directory and
// collects its standard output, standard error and exit status.
class ExtremesTamblet : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef QUORLIN_TAMBLET_PATH
        GTEST_SKIP() << "the console program's path was not given to this test";
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "tamblet-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir = pattern;
#endif
    }

    void TearDown() override {
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }

    struct Result {
        int status = -1;
        std::string out;
        std::string err;
    };

    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    Result run(const std::string& input) {
        Result result;
#ifdef QUORLIN_TAMBLET_PATH
        const std::filesystem::path in = dir / "in";
        const std::filesystem::path out = dir / "out";
        const std::filesystem::path err = dir / "err";
        {
            std::ofstream file(in, std::ios::binary);
            file << input;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::string program = QUORLIN_TAMBLET_PATH;
        char* argv[] = {program.data(), nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
            return result;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = readFile(out);
        result.err = readFile(err);
#else
        (void)input;
#endif
        return result;
    }

    std::filesystem::path dir;
};

constexpr const char* prompt = "Enter a line:\n";

// Lines whose dialogue is known exactly, used over and over in one run.
struct Exchange {
    std::string line;
    std::string output;  // what follows the prompt for the line
};

std::vector<Exchange> exchanges() {
    return {
        {"1+2", "Line is parsed successfully!\nNUMBER: 1\nNUMBER: 2\nPLUS\n= 3\n"},
        {"sin(x)", "Line is parsed successfully!\nX\nNAME: sin\n= 0.909297\n"},
        {"(x-1)/y", "Line is parsed successfully!\nX\nNUMBER: 1\nMINUS\nY\nDIV\n= inf\n"},
        {"2*", "Syntax error\n"},
        {"8-4-2",
         "Line is parsed successfully!\nNUMBER: 8\nNUMBER: 4\nNUMBER: 2\nMINUS\nMINUS\n= 6\n"},
        {"", "Syntax error\n"},
        {"Q", "Syntax error\n"},
        {"3.14159265", "Line is parsed successfully!\nNUMBER: 3.14159\n= 3.14159\n"},
        {"foo(x)", "Line is parsed successfully!\nX\nNAME: foo\n= 2\n"},
        {"((((x))))", "Line is parsed successfully!\nX\n= 2\n"},
        {"1" + std::string(309, '0'), "Number out of range\n"},
    };
}

// Where two long texts first differ, for a readable failure message.
std::string firstDifference(const std::string& actual, const std::string& expected) {
    const auto where =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(where.first - actual.begin());
    std::ostringstream text;
    text << "first difference at byte " << at << " of " << actual.size() << " (expected "
         << expected.size() << "): got \"" << actual.substr(at, 40) << "\", expected \""
         << expected.substr(at, 40) << "\"";
    return text.str();
}

TEST_F(ExtremesTamblet, HundredThousandLinesInOneRun) {
    const std::size_t lines = 100000;
    std::string input;
    std::string expected;
    const std::vector<Exchange> table = exchanges();
    for (std::size_t i = 0; i < lines; ++i) {
        const Exchange& exchange = table[i % table.size()];
        input += exchange.line;
        input += '\n';
        expected += prompt;
        expected += exchange.output;
    }
    // The stop line ends the run; the line after it is never read.
    input += "q\n1+2\n";
    expected += prompt;

    const Result result = run(input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == expected) << firstDifference(result.out, expected);
}

TEST_F(ExtremesTamblet, LongLinesInOneRun) {
    const std::string input =
        repeat("(", million) + "\n" + repeat(")", million) + "\n" + chain("1", '+', 3) + "\n";
    const std::string expected = std::string(prompt) + "Nesting too deep (limit is 1000)\n" +
                                 prompt + "Syntax error\n" + prompt +
                                 "Line is parsed successfully!\nNUMBER: 1\nNUMBER: 1\nNUMBER: "
                                 "1\nNUMBER: 1\nPLUS\nPLUS\nPLUS\n= 4\n" +
                                 prompt;
    const Result result = run(input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, expected);
}

TEST_F(ExtremesTamblet, InputEndingInsideALineLeavesThatLineUnprocessed) {
    struct Case {
        const char* what;
        std::string input;
        std::string output;
    };
    const std::string block = "Line is parsed successfully!\nNUMBER: 1\nNUMBER: 2\nPLUS\n= 3\n";
    const Case cases[] = {
        {"after a processed line", "1+2\nsin(x", prompt + block + prompt},
        {"a line that would fail", "1+2\n2*", prompt + block + prompt},
        {"the stop line", "1+2\nq", prompt + block + prompt},
        {"a carriage return", "1+2\n\r", prompt + block + prompt},
        {"a million bytes", "1+2\n" + chain("1", '+', million / 2), prompt + block + prompt},
        {"the only line", "1+2", prompt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = run(c.input);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, c.output);
    }
}

}  // namespace
