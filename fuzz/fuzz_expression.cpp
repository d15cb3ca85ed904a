// Fuzz target for compiled expressions. The input's first byte chooses the
// backend and the table, the rest is the text, NUL bytes included. Checked:
// - Expression accepts the text exactly when Parser accepts it with every NUL
//   read as an illegal byte, with the same program, or throws ParseError with
//   the parser's message and a position at the start of a token (inside the
//   text, not on white space) or at its end; a NUL-free text gives Parser's
//   own verdict unchanged;
// - an accepted text gives, point by point, in a batch and in parallel, the
//   values of Rpn::evaluate with the global table set to the expression's
//   (any NaN where that is a NaN);
// - the same checks hold for the program bound as a token program;
// - with bit 3 of the first byte, in Precision::Fast: the single point, the
//   batch and the parallel batch give the same values;
// - with bit 4 of the first byte the text is read in the standard syntax:
//   Expression refuses it exactly when the standard parser does, with its
//   message and a position inside the text, not on white space; an accepted
//   text gives, on this backend and the other, point by point, in a batch
//   and in parallel, the reference walk's values over the parsed program
//   (Fast: the same values in every call form and on both backends).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Expression.h"
#include "Quorlin.h"
#include "StandardSyntax.h"
#include "fuzz_check.h"

extern std::map<std::string, FunctionDescriptor> functions;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

const double xs[] = {0.0, 2.0, -1.5, inf, nan, -inf, 1e308, -5e-324, 0.5};
const double ys[] = {0.0, -0.0, 3.0, -inf, 1.0, nan, 2.2e-308, 7.25, -1e-300};
constexpr std::size_t pointCount = sizeof xs / sizeof xs[0];

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void checkValues(const quorlin::Expression& e) {
    double expected[pointCount];
    for (std::size_t i = 0; i < pointCount; ++i) {
        expected[i] = e.program().evaluate(xs[i], ys[i]);
        FUZZ_CHECK(sameValue(expected[i], e(xs[i], ys[i])));
    }
    double batch[pointCount];
    e.evaluate(xs, ys, batch, pointCount);
    double parallel[pointCount];
    e.evaluate(xs, ys, parallel, pointCount, 2);
    for (std::size_t i = 0; i < pointCount; ++i) {
        FUZZ_CHECK(sameValue(expected[i], batch[i]));
        FUZZ_CHECK(sameValue(expected[i], parallel[i]));
    }
}

// Fast: the same values point by point, in a batch and in parallel.
void checkFastValues(const quorlin::Expression& e) {
    double batch[pointCount];
    double parallel[pointCount];
    e.evaluate(xs, ys, batch, pointCount);
    e.evaluate(xs, ys, parallel, pointCount, 2);
    for (std::size_t i = 0; i < pointCount; ++i) {
        const double point = e(xs[i], ys[i]);
        FUZZ_CHECK(sameValue(point, batch[i]));
        FUZZ_CHECK(sameValue(point, parallel[i]));
    }
}

double twice(double u) { return 2 * u; }

// Point by point, in a batch and in parallel, against `expected`.
void checkAgainst(const quorlin::Expression& e, const double (&expected)[pointCount]) {
    double batch[pointCount];
    e.evaluate(xs, ys, batch, pointCount);
    double parallel[pointCount];
    e.evaluate(xs, ys, parallel, pointCount, 2);
    for (std::size_t i = 0; i < pointCount; ++i) {
        FUZZ_CHECK(sameValue(expected[i], e(xs[i], ys[i])));
        FUZZ_CHECK(sameValue(expected[i], batch[i]));
        FUZZ_CHECK(sameValue(expected[i], parallel[i]));
    }
}

void checkStandard(std::string_view text, const quorlin::FunctionTable& table,
                   quorlin::Backend backend, bool fast) {
    std::vector<quorlin::detail::StandardItem> program;
    std::string message;
    std::size_t position = 0;
    bool accepted = true;
    try {
        quorlin::detail::parseStandard(text, table.entries(), program);
    } catch (const quorlin::ParseError& error) {
        accepted = false;
        message = error.what();
        position = error.position();
        FUZZ_CHECK(!message.empty());
        FUZZ_CHECK(position <= text.size());
        FUZZ_CHECK(position == text.size() || (text[position] != ' ' && text[position] != '\t'));
    }
    quorlin::Options options;
    options.backend = backend;
    options.precision = fast ? quorlin::Precision::Fast : quorlin::Precision::Exact;
    options.syntax = quorlin::Syntax::Standard;
    quorlin::Options other = options;
    other.backend =
        backend == quorlin::Backend::Jit ? quorlin::Backend::Interpreter : quorlin::Backend::Jit;
    try {
        const quorlin::Expression e(text, table, options);
        FUZZ_CHECK(accepted);
        FUZZ_CHECK(e.syntax() == quorlin::Syntax::Standard && e.program().empty());
        double expected[pointCount];
        for (std::size_t i = 0; i < pointCount; ++i) {
            expected[i] =
                fast ? e(xs[i], ys[i]) : quorlin::detail::evaluateStandard(program, xs[i], ys[i]);
        }
        checkAgainst(e, expected);
        checkAgainst(quorlin::Expression(text, table, other), expected);
    } catch (const quorlin::ParseError& error) {
        FUZZ_CHECK(!accepted);
        FUZZ_CHECK(message == error.what());
        FUZZ_CHECK(position == error.position());
    }
}
double difference(double u, double v) { return u - v; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const quorlin::Backend backend =
        (data[0] & 1) != 0 ? quorlin::Backend::Jit : quorlin::Backend::Interpreter;
    quorlin::FunctionTable table =
        (data[0] & 2) != 0 ? quorlin::FunctionTable::standard() : quorlin::FunctionTable::global();
    if ((data[0] & 4) != 0) {
        table.define("diff", difference);
        table.define("twice", twice);
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 16) != 0) {
        checkStandard(text, table, backend, (data[0] & 8) != 0);
        return 0;
    }

    std::string line(text);
    bool hasNul = false;
    for (char& c : line) {
        if (c == '\0') {
            c = '\x01';
            hasNul = true;
        }
    }
    Parser parser;
    parser.init(line.c_str());
    std::string message;
    const bool accepted = parser.parse(message);

    const std::map<std::string, FunctionDescriptor> saved = functions;
    functions = table.entries();
    try {
        if ((data[0] & 8) != 0) {
            const quorlin::Expression e(text, table, backend, quorlin::Precision::Fast);
            FUZZ_CHECK(accepted);
            FUZZ_CHECK(sameProgram(e.program(), parser.rpn));
            checkFastValues(e);
            checkFastValues(
                quorlin::Expression(e.program(), table, backend, quorlin::Precision::Fast));
        } else {
            const quorlin::Expression e(text, table, backend);
            FUZZ_CHECK(accepted);
            FUZZ_CHECK(sameProgram(e.program(), parser.rpn));
            checkValues(e);
            checkValues(quorlin::Expression(e.program(), table, backend));
        }
    } catch (const quorlin::ParseError& error) {
        FUZZ_CHECK(!accepted);
        FUZZ_CHECK(message == error.what());
        FUZZ_CHECK(error.position() <= text.size());
        FUZZ_CHECK(error.position() == text.size() || !isSpace(text[error.position()]));
        if (!hasNul) {
            Parser plain;
            plain.init(std::string(text).c_str());
            std::string plainMessage;
            FUZZ_CHECK(!plain.parse(plainMessage) && plainMessage == message);
        }
    }
    functions = saved;
    return 0;
}
