// Fuzz target for the machine code. The first byte chooses how the rest is
// read: as one line of text (cut at the first NUL) when it is even, or as a
// token program when it is odd, each byte one token (numerals take the value
// of the next eight bytes), so that programs the parser never builds are run
// too: values left below the result, calls short of arguments, constants of
// any bits. Checked for every program:
// - generated code exists wherever the analysis is valid (small programs are
//   within the generator's limits), with SSE2 and, where the processor has
//   it, AVX vectors, and Expression reports it as its backend;
// - the single-point function and the loop over arrays agree with
//   Rpn::evaluate and with the interpreter at special and ordinary points,
//   for counts around the vector widths, with the results written over x too;
// - in Precision::Fast (with the machine code's width from the first byte),
//   the single point, both backends' batches and the generated loop agree.
// A line of text whose first byte is at least 0x80 is read in the standard
// syntax, and its values are checked in the same ways against the reference
// walk over the parsed program; where that byte also has 0x40 set, over
// seven named variables, the machine code taking them by pointer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Analysis.h"
#include "Expression.h"
#include "Jit.h"
#include "Quorlin.h"
#include "StandardSyntax.h"
#include "VectorMath.h"
#include "fuzz_check.h"

extern std::map<std::string, FunctionDescriptor> functions;

namespace {

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;
using quorlin::Precision;
using quorlin::detail::VectorCode;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double difference(double u, double v) { return u - v; }
double firstOf(double u, double) { return u; }
double twice(double u) { return 2 * u; }
double nanOf(double) { return std::nan("0x123"); }

// The table of the expressions, also set as the global table for
// Rpn::evaluate.
const FunctionTable& table() {
    static const FunctionTable instance = [] {
        FunctionTable t;
        t.define("sin", static_cast<double (*)(double)>(std::sin));
        t.define("cos", static_cast<double (*)(double)>(std::cos));
        t.define("exp", static_cast<double (*)(double)>(std::exp));
        t.define("pow", static_cast<double (*)(double, double)>(std::pow));
        t.define("min", static_cast<double (*)(double, double)>(std::fmin));
        t.define("sqrt", static_cast<double (*)(double)>(std::sqrt));
        t.define("diff", difference);
        t.define("first", firstOf);
        t.define("twice", twice);
        t.define("nan", nanOf);
        functions = t.entries();
        return t;
    }();
    return instance;
}

const char* const names[] = {"sin", "cos", "diff", "first", "twice",  "nan",
                             "exp", "pow", "min",  "sqrt",  "unknown"};

// One token per byte; a numeral reads the next eight bytes as its value's
// bits when there are that many, else a small value from the byte itself.
Rpn tokenProgram(const std::uint8_t* data, std::size_t size) {
    Rpn program;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned byte = data[i];
        switch (byte % 16) {
            case 0:
                if (i + 8 < size && byte / 16 % 2 == 0) {
                    double value = 0;
                    std::memcpy(&value, data + i + 1, sizeof value);
                    program.emplace_back(Token::NUMBER, value, "");
                    i += 8;
                } else {
                    program.emplace_back(Token::NUMBER, static_cast<double>(byte >> 4) * 0.25, "");
                }
                break;
            case 1:
            case 2: program.emplace_back(Token::X, 0, ""); break;
            case 3:
            case 4: program.emplace_back(Token::Y, 0, ""); break;
            case 5: program.emplace_back(Token::PLUS, 0, ""); break;
            case 6: program.emplace_back(Token::MINUS, 0, ""); break;
            case 7: program.emplace_back(Token::MUL, 0, ""); break;
            case 8: program.emplace_back(Token::DIV, 0, ""); break;
            case 9:
            case 10:
                program.emplace_back(Token::NAME, 0,
                                     names[(byte / 16) % (sizeof names / sizeof names[0])]);
                break;
            case 11: program.emplace_back(Token::COMMA, 0, ""); break;
            case 12: program.emplace_back(Token::LPAR, 0, ""); break;
            default: program.emplace_back(Token::X, 0, ""); break;
        }
    }
    return program;
}

const double specials[] = {0.0,
                           -0.0,
                           1.0,
                           -2.5,
                           inf,
                           -inf,
                           nan,
                           -nan,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::min(),
                           3.0,
                           0.1};
constexpr std::size_t kPoints = sizeof specials / sizeof specials[0];

// The checks of one program, given as its analysis, its two expressions and
// its reference values.
void checkCompiled(const quorlin::detail::Analysis& analysis, const Expression& jit,
                   const Expression& interpreter, double (*reference)(const void*, double, double),
                   const void* context);

double rpnValue(const void* program, double x, double y) {
    return static_cast<const Rpn*>(program)->evaluate(x, y);
}

void checkProgram(const Rpn& program) {
    const quorlin::detail::Analysis analysis = quorlin::detail::analyse(program, table().entries());
    const Expression jit(program, table(), Backend::Jit);
    const Expression interpreter(program, table(), Backend::Interpreter);
    checkCompiled(analysis, jit, interpreter, rpnValue, &program);
}

double standardValue(const void* program, double x, double y) {
    return quorlin::detail::evaluateStandard(
        *static_cast<const std::vector<quorlin::detail::StandardItem>*>(program), x, y);
}

quorlin::Options standardOptions(Backend backend, Precision precision) {
    quorlin::Options options;
    options.backend = backend;
    options.precision = precision;
    options.syntax = quorlin::Syntax::Standard;
    return options;
}

// The machine code of `analysis` at `vector`: there wherever the analysis is
// valid, with SSE2 at least, in a build with the code generator.
std::unique_ptr<quorlin::detail::MachineCode> codeAt(const quorlin::detail::Analysis& analysis,
                                                     VectorCode vector) {
    auto code = quorlin::detail::generateMachineCode(analysis, vector);
    FUZZ_CHECK(code != nullptr || !analysis.valid || vector != VectorCode::Sse2 ||
               !quorlin::detail::machineCodeBuilt());
    return code;
}

void checkCompiled(const quorlin::detail::Analysis& analysis, const Expression& jit,
                   const Expression& interpreter, double (*reference)(const void*, double, double),
                   const void* context) {
    FUZZ_CHECK(interpreter.backend() == Backend::Interpreter);
    FUZZ_CHECK(jit.backend() == (analysis.valid && quorlin::detail::machineCodeBuilt()
                                     ? Backend::Jit
                                     : Backend::Interpreter));

    // x and y pair each special value with another one.
    double xs[kPoints];
    double ys[kPoints];
    double expected[kPoints];
    for (std::size_t i = 0; i < kPoints; ++i) {
        xs[i] = specials[i];
        ys[i] = specials[(i * 5 + 3) % kPoints];
        expected[i] = reference(context, xs[i], ys[i]);
        FUZZ_CHECK(sameValue(jit(xs[i], ys[i]), expected[i]));
        FUZZ_CHECK(sameValue(interpreter(xs[i], ys[i]), expected[i]));
    }
    for (const VectorCode vector : {VectorCode::Sse2, VectorCode::Avx, VectorCode::Avx512}) {
        const auto code = codeAt(analysis, vector);
        if (code == nullptr) {
            continue;
        }
        for (std::size_t count = 0; count <= kPoints; count += (count < 6 ? 1 : 7)) {
            double results[kPoints + 1];
            results[count] = 1234.5;
            code->batch()(xs, ys, results, count);
            FUZZ_CHECK(results[count] == 1234.5);
            for (std::size_t i = 0; i < count; ++i) {
                FUZZ_CHECK(sameValue(results[i], expected[i]));
                FUZZ_CHECK(sameValue(code->point()(nullptr, xs[i], ys[i]), expected[i]));
            }
        }
    }
    double overX[kPoints];
    std::memcpy(overX, xs, sizeof overX);
    jit.evaluate(overX, ys, overX, kPoints);
    for (std::size_t i = 0; i < kPoints; ++i) {
        FUZZ_CHECK(sameValue(overX[i], expected[i]));
    }
}

// Precision::Fast, with the width of the machine code taken from the input:
// the single point, the batch on both backends and the generated loop give
// the same values.
void checkFastCompiled(quorlin::detail::Analysis analysis, const Expression& fast,
                       const Expression& interpreted, VectorCode vector);

void checkFast(const Rpn& program, VectorCode vector) {
    const Expression fast(program, table(), Backend::Jit, Precision::Fast);
    const Expression interpreted(program, table(), Backend::Interpreter, Precision::Fast);
    checkFastCompiled(quorlin::detail::analyse(program, table().entries()), fast, interpreted,
                      vector);
}

void checkFastCompiled(quorlin::detail::Analysis analysis, const Expression& fast,
                       const Expression& interpreted, VectorCode vector) {
    FUZZ_CHECK(fast.precision() == interpreted.precision());
    double xs[kPoints];
    double ys[kPoints];
    for (std::size_t i = 0; i < kPoints; ++i) {
        xs[i] = specials[i];
        ys[i] = specials[(i * 7 + 2) % kPoints];
    }
    double batch[kPoints];
    double other[kPoints];
    fast.evaluate(xs, ys, batch, kPoints);
    interpreted.evaluate(xs, ys, other, kPoints);
    if (fast.precision() == Precision::Fast) {
        quorlin::detail::useVectorFunctions(analysis);
    }
    const auto code = quorlin::detail::generateMachineCode(analysis, vector);
    double generated[kPoints];
    if (code != nullptr) {
        code->batch()(xs, ys, generated, kPoints);
    }
    for (std::size_t i = 0; i < kPoints; ++i) {
        const double point = fast(xs[i], ys[i]);
        FUZZ_CHECK(sameValue(batch[i], point));
        FUZZ_CHECK(sameValue(other[i], point));
        FUZZ_CHECK(sameValue(interpreted(xs[i], ys[i]), point));
        FUZZ_CHECK(code == nullptr || sameValue(generated[i], point));
    }
}

// A line in the standard syntax: nothing to check where it is refused.
void checkStandard(std::string_view line, VectorCode vector) {
    std::vector<quorlin::detail::StandardItem> program;
    try {
        quorlin::detail::parseStandard(line, table().entries(), program);
    } catch (const quorlin::ParseError&) {
        return;
    }
    quorlin::detail::Analysis analysis;
    std::vector<quorlin::detail::Operand> stack;
    quorlin::detail::analyseStandard(program, analysis, stack);
    checkCompiled(
        analysis, Expression(line, table(), standardOptions(Backend::Jit, Precision::Exact)),
        Expression(line, table(), standardOptions(Backend::Interpreter, Precision::Exact)),
        standardValue, &program);
    checkFastCompiled(
        analysis, Expression(line, table(), standardOptions(Backend::Jit, Precision::Fast)),
        Expression(line, table(), standardOptions(Backend::Interpreter, Precision::Fast)), vector);
}

// A line over seven named variables: machine code wherever the analysis is
// valid, and the values form, the columns at every width (whole vectors, the
// rest untouched) and the columns through Expression (into one of them) give
// the reference walk's values.
void checkNamed(std::string_view line) {
    const std::vector<std::string> variables = {"x", "y", "a", "b", "c", "d_1", "v10"};
    constexpr std::size_t kVariables = 7;
    std::vector<quorlin::detail::StandardItem> program;
    try {
        quorlin::detail::parseStandard(line, table().entries(), variables, program);
    } catch (const quorlin::ParseError&) {
        return;
    }
    quorlin::detail::Analysis analysis;
    std::vector<quorlin::detail::Operand> stack;
    quorlin::detail::analyseStandard(program, analysis, stack);
    analysis.variables = kVariables;
    quorlin::Options options = standardOptions(Backend::Jit, Precision::Exact);
    options.variables = variables;
    const Expression jit(line, table(), options);
    options.backend = Backend::Interpreter;
    const Expression interpreter(line, table(), options);
    FUZZ_CHECK(jit.backend() == (analysis.valid && quorlin::detail::machineCodeBuilt()
                                     ? Backend::Jit
                                     : Backend::Interpreter));
    // Each variable's column holds the special values in an order of its own.
    double columns[kVariables][kPoints];
    const double* pointers[kVariables];
    double expected[kPoints];
    for (std::size_t v = 0; v < kVariables; ++v) {
        for (std::size_t i = 0; i < kPoints; ++i) {
            columns[v][i] = specials[(i * (2 * v + 1) + v) % kPoints];
        }
        pointers[v] = columns[v];
    }
    for (std::size_t i = 0; i < kPoints; ++i) {
        double values[kVariables];
        for (std::size_t v = 0; v < kVariables; ++v) {
            values[v] = columns[v][i];
        }
        expected[i] = quorlin::detail::evaluateStandard(program, values);
        FUZZ_CHECK(sameValue(jit(values), expected[i]));
        FUZZ_CHECK(sameValue(interpreter(values), expected[i]));
    }
    for (const VectorCode vector : {VectorCode::Sse2, VectorCode::Avx, VectorCode::Avx512}) {
        const auto code = codeAt(analysis, vector);
        if (code == nullptr) {
            continue;
        }
        double results[kPoints + 1];
        for (std::size_t i = 0; i <= kPoints; ++i) {
            results[i] = 1234.5;
        }
        code->columns()(pointers, results, kPoints);
        const std::size_t whole = kPoints / code->lanes() * code->lanes();
        for (std::size_t i = 0; i <= kPoints; ++i) {
            FUZZ_CHECK(i < whole ? sameValue(results[i], expected[i]) : results[i] == 1234.5);
        }
    }
    double over[kPoints];
    std::memcpy(over, columns[kVariables - 1], sizeof over);
    pointers[kVariables - 1] = over;
    jit.evaluate(pointers, over, kPoints);
    for (std::size_t i = 0; i < kPoints; ++i) {
        FUZZ_CHECK(sameValue(over[i], expected[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    table();
    if (size == 0) {
        return 0;
    }
    // The width of the Fast check's machine code from the first byte too.
    const VectorCode widths[] = {VectorCode::Sse2, VectorCode::Avx, VectorCode::Avx512};
    const VectorCode vector = widths[data[0] / 2 % 3];
    if (data[0] % 2 == 0) {
        const std::string line(reinterpret_cast<const char*>(data + 1),
                               strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
        if (data[0] >= 0xC0) {
            checkNamed(line);
            return 0;
        }
        if (data[0] >= 0x80) {
            checkStandard(line, vector);
            return 0;
        }
        Parser parser;
        std::string message;
        parser.init(line.c_str());
        if (parser.parse(message)) {
            checkProgram(parser.rpn);
            checkFast(parser.rpn, vector);
        }
    } else {
        const Rpn program = tokenProgram(data + 1, size - 1);
        checkProgram(program);
        checkFast(program, vector);
    }
    return 0;
}
