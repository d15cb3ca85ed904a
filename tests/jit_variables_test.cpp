// The machine code of lines of more than two variables, which takes its
// inputs through one pointer to the values (point) or to the columns
// (batch), against the standard syntax's reference walk of the same line, at
// every vector width the processor has: random lines of 3 to 255 variables
// at special and random points, comparisons and selections of the further
// variables, calls (the loop over blocks), values spilled to the frame, the
// counts around a vector, results written over a column, and the whole
// vectors that the columns function leaves the caller.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Analysis.h"
#include "Expression.h"
#include "Jit.h"
#include "StandardSyntax.h"
#include "programs.h"

namespace {

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;
using quorlin::Options;
using quorlin::Syntax;
using quorlin::detail::Analysis;
using quorlin::detail::generateMachineCode;
using quorlin::detail::MachineCode;
using quorlin::detail::StandardItem;
using quorlin::detail::VectorCode;

std::vector<std::string> namesOf(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back("v" + std::to_string(i));
    }
    return names;
}

// Columns of `points` values each: special values, in another order in each
// column, then random ones of every magnitude.
std::vector<std::vector<double>> columnsOf(std::size_t variables, std::size_t points,
                                           std::uint64_t seed) {
    const double specials[] = {0.0,  -0.0,   1.0,    -1.0,  2.5,    -3.0, inf, -inf,
                               qnan, 1e-310, 5e-324, 1e308, -1e308, 0.5,  3.0, 7.0};
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::vector<std::vector<double>> columns(variables, std::vector<double>(points));
    for (std::size_t v = 0; v < variables; ++v) {
        for (std::size_t i = 0; i < points; ++i) {
            if (i < 48 || random() % 5 == 0) {
                columns[v][i] = specials[(i * (v + 3) + v) % 16];
            } else {
                columns[v][i] = std::ldexp(mantissa(random), static_cast<int>(random() % 40) - 20);
            }
        }
    }
    return columns;
}

// Lines over `names`, every operator and function, often reading many of
// the variables.
class NamedLines {
public:
    NamedLines(std::uint64_t seed, std::vector<std::string> names)
        : random_(seed), names_(std::move(names)) {}

    std::string line(int depth) { return node(depth); }

private:
    std::string leaf() {
        if (random_() % 6 != 0) {
            return names_[random_() % names_.size()];
        }
        const char* constants[] = {"0", "1", "2.5", "-3", "1e308", "pi"};
        return constants[random_() % 6];
    }

    std::string name() { return names_[random_() % names_.size()]; }

    std::string node(int depth) {
        if (depth == 0 || random_() % 7 == 0) {
            return leaf();
        }
        const auto sub = [&] { return "(" + node(depth - 1) + ")"; };
        const char* binary[] = {
            "+", "-", "*", "/", "%", "<", "<=", ">", ">=", "==", "!=", "&&", "||", "^"};
        const char* one[] = {"sqrt", "abs", "floor", "ceil", "sin", "exp"};
        const char* two[] = {"min", "max", "atan2", "pow"};
        switch (random_() % 9) {
            case 0:
            case 1:
            case 2: return sub() + binary[random_() % 14] + sub();
            case 3: return (random_() % 2 == 0 ? "-" : "!") + sub();
            case 4: return sub() + " ? " + sub() + " : " + sub();
            case 5: return std::string(one[random_() % 6]) + "(" + node(depth - 1) + ")";
            case 6:
                return std::string(two[random_() % 4]) + "(" + node(depth - 1) + ", " +
                       node(depth - 1) + ")";
            default: {
                // A comparison selecting variables: some of them a maximum or
                // a minimum of the compared ones, others not.
                const std::string a = name();
                const std::string b = name();
                const std::string c = random_() % 2 == 0 ? a : name();
                const std::string d = random_() % 2 == 0 ? b : name();
                return "(" + a + (random_() % 2 == 0 ? " > " : " < ") + b + " ? " + c + " : " + d +
                       ")";
            }
        }
    }

    std::mt19937_64 random_;
    std::vector<std::string> names_;
};

struct Parsed {
    std::vector<StandardItem> items;
    Analysis analysis;
};

Parsed parseLine(const std::string& line, const std::vector<std::string>& names) {
    Parsed parsed;
    const FunctionTable table = FunctionTable::standard();
    quorlin::detail::parseStandard(line, table.entries(), names, parsed.items);
    std::vector<quorlin::detail::Operand> stack;
    quorlin::detail::analyseStandard(parsed.items, parsed.analysis, stack);
    parsed.analysis.variables = names.size();
    return parsed;
}

std::vector<double> pointAt(const std::vector<std::vector<double>>& columns, std::size_t i) {
    std::vector<double> values;
    for (const auto& column : columns) {
        values.push_back(column[i]);
    }
    return values;
}

const char* widthName(VectorCode width) {
    return width == VectorCode::Sse2 ? "SSE2" : (width == VectorCode::Avx ? "AVX" : "AVX-512");
}

class JitVariables : public ::testing::TestWithParam<VectorCode> {
protected:
    void SetUp() override {
        if (!quorlin::detail::machineCodeBuilt()) {
            GTEST_SKIP() << "built without the code generator";
        }
        if (compile(parseLine("v0+v1*v2", namesOf(3)).analysis) == nullptr &&
            GetParam() != VectorCode::Sse2) {
            GTEST_SKIP() << "the processor has no such vectors";
        }
    }

    std::unique_ptr<MachineCode> compile(const Analysis& analysis) const {
        return generateMachineCode(analysis, GetParam());
    }

    // The code of `line` agrees with the reference at every point of
    // `columns`: the values form, and the columns form over the whole
    // vectors of every count up to `points`, from the first point and from
    // the second, leaving the last points (fewer than a vector) untouched.
    ::testing::AssertionResult agrees(const std::string& line,
                                      const std::vector<std::string>& names,
                                      const std::vector<std::vector<double>>& columns) const {
        const Parsed parsed = parseLine(line, names);
        const std::unique_ptr<MachineCode> code = compile(parsed.analysis);
        if (code == nullptr) {
            return ::testing::AssertionFailure() << "no code for '" << line << "'";
        }
        if (code->point() != nullptr || code->batch() != nullptr || code->values() == nullptr ||
            code->columns() == nullptr) {
            return ::testing::AssertionFailure() << "not the forms by pointer: '" << line << "'";
        }
        const std::size_t points = columns.front().size();
        std::vector<double> want(points);
        for (std::size_t i = 0; i < points; ++i) {
            const std::vector<double> values = pointAt(columns, i);
            want[i] = quorlin::detail::evaluateStandard(parsed.items, values.data());
            const double got = code->values()(nullptr, values.data());
            if (!same(got, want[i])) {
                return ::testing::AssertionFailure()
                       << widthName(GetParam()) << " '" << line << "' point " << i << ": " << got
                       << ", want " << want[i];
            }
        }
        const std::size_t lanes = code->lanes();
        for (const std::size_t from : {std::size_t{0}, std::size_t{1}}) {
            std::vector<const double*> pointers;
            for (const auto& column : columns) {
                pointers.push_back(column.data() + from);
            }
            for (const std::size_t count :
                 {std::size_t{0}, lanes - 1, lanes, lanes + 1, 3 * lanes + 1, points - from}) {
                std::vector<double> out(count + 1, -7.0);
                code->columns()(pointers.data(), out.data(), count);
                const std::size_t whole = count / lanes * lanes;
                for (std::size_t i = 0; i <= count; ++i) {
                    const double expected = i < whole ? want[from + i] : -7.0;
                    if (!same(out[i], expected)) {
                        return ::testing::AssertionFailure()
                               << widthName(GetParam()) << " '" << line << "' columns from " << from
                               << ", count " << count << ", point " << i << ": " << out[i]
                               << ", want " << expected;
                    }
                }
            }
        }
        // Into the last column.
        std::vector<double> over = columns.back();
        std::vector<const double*> pointers;
        for (const auto& column : columns) {
            pointers.push_back(column.data());
        }
        pointers.back() = over.data();
        code->columns()(pointers.data(), over.data(), points);
        for (std::size_t i = 0; i < points / lanes * lanes; ++i) {
            if (!same(over[i], want[i])) {
                return ::testing::AssertionFailure()
                       << widthName(GetParam()) << " '" << line << "' into a column, point " << i;
            }
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_P(JitVariables, RandomLinesAgreeWithTheReference) {
    std::mt19937_64 random(2026);
    for (int n = 0; n < 300; ++n) {
        // 3 to 255 variables, the counts around the column registers often.
        const std::size_t counts[] = {3, 4, 5, 8, 9, 10, 11, 16, 40, 255};
        const std::size_t variables = counts[random() % 10];
        const std::vector<std::string> names = namesOf(variables);
        NamedLines lines(random(), names);
        const std::string line = lines.line(1 + static_cast<int>(random() % 6));
        ASSERT_TRUE(agrees(line, names, columnsOf(variables, 101, random())));
    }
}

// Every one of many inputs is read, through a column in a register or
// through the array of columns, in the loop without calls and in the loop
// over blocks.
TEST_P(JitVariables, EveryInputOfLongListsIsReadFromItsOwnColumn) {
    for (const std::size_t variables : {3, 9, 10, 17, 255}) {
        const std::vector<std::string> names = namesOf(variables);
        std::string sum;
        std::string weighted;
        for (std::size_t i = 0; i < variables; ++i) {
            sum += (i == 0 ? "" : " + ") + names[i];
            // Later inputs read more often, so that the registers go to them.
            weighted += (i == 0 ? "" : " - ") + names[i] + "*" + std::to_string(i + 1) +
                        (i % 3 == 0 ? " + " + names[i] : "");
        }
        const auto columns = columnsOf(variables, 600, variables);
        EXPECT_TRUE(agrees(sum, names, columns));
        EXPECT_TRUE(agrees(weighted, names, columns));
        EXPECT_TRUE(agrees("sin(" + sum + ") + " + names.back(), names, columns));
        EXPECT_TRUE(agrees(names[variables / 2], names, columns));
    }
}

// Comparisons whose selected values are further variables: a maximum or a
// minimum only where they are the compared ones.
TEST_P(JitVariables, ComparisonsSelectTheirOwnOperands) {
    const std::vector<std::string> names = namesOf(6);
    const char* lines[] = {
        "v2 > v3 ? v2 : v3", "v2 > v3 ? v3 : v2",         "v2 < v3 ? v2 : v3",  "v2 < v3 ? v3 : v2",
        "v2 > v3 ? v4 : v5", "v2 < v3 ? v4 : v5",         "v2 > v3 ? v2 : v4",  "v4 > v3 ? v5 : v3",
        "v0 > v3 ? v0 : v3", "v5 >= v4 ? v5 : v4",        "v2 == v3 ? v4 : v5", "v2 ? v3 : v4",
        "v2 > v3 ? v4 : 1",  "min(v2, v3) + max(v4, v5)", "v2 && v3 || !v4",
    };
    const auto columns = columnsOf(6, 83, 5);
    for (const char* line : lines) {
        EXPECT_TRUE(agrees(line, names, columns));
    }
}

// Many values alive at once spill to the frame (and past 2 KB of frame,
// Expression checks the stack first); calls keep them in columns.
TEST_P(JitVariables, ValuesSpilledToTheFrameKeepTheirInputs) {
    const std::vector<std::string> names = namesOf(5);
    for (const int depth : {20, 300}) {
        std::string line;
        for (int i = 0; i < depth; ++i) {
            line += "(" + names[static_cast<std::size_t>(i) % 5] + " + " +
                    names[static_cast<std::size_t>(i + 2) % 5] + " * ";
        }
        line += "v4";
        for (int i = 0; i < depth; ++i) {
            line += ")";
        }
        const auto columns = columnsOf(5, 530, static_cast<std::uint64_t>(depth));
        EXPECT_TRUE(agrees(line, names, columns));
        EXPECT_TRUE(agrees("atan2(" + line + ", v3) * v2", names, columns));
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, JitVariables,
                         ::testing::Values(VectorCode::Sse2, VectorCode::Avx, VectorCode::Avx512),
                         [](const ::testing::TestParamInfo<VectorCode>& info) {
                             return std::string(info.param == VectorCode::Sse2  ? "Sse2"
                                                : info.param == VectorCode::Avx ? "Avx"
                                                                                : "Avx512");
                         });

// Through Expression: machine code wherever two variables get it, every
// count of points (the last ones through the values form), on all cores.
TEST(JitVariablesExpression, BatchesOfEveryCountGiveThePointsValues) {
    const FunctionTable table = FunctionTable::standard();
    Options options;
    options.syntax = Syntax::Standard;
    options.variables = namesOf(7);
    const Expression e("v0*v1 + v2*v3 - v0/v3 + (v4 > v5 ? v6 : -v6) + hypot(v5, v6)", table,
                       options);
    options.variables = {"v0", "v1"};
    EXPECT_EQ(e.backend(), Expression("v0*v1", table, options).backend());
    const auto columns = columnsOf(7, 3 * 16384 + 13, 11);
    std::vector<const double*> pointers;
    for (const auto& column : columns) {
        pointers.push_back(column.data());
    }
    std::vector<double> want(columns.front().size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        want[i] = e(pointAt(columns, i).data());
    }
    for (const std::size_t count : {1, 2, 7, 8, 9, 15, 17, 255, 257, 1000}) {
        std::vector<double> out(count);
        e.evaluate(pointers.data(), out.data(), count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(same(out[i], want[i])) << "count " << count << ", point " << i;
        }
    }
    std::vector<double> all(want.size());
    e.evaluate(pointers.data(), all.data(), all.size(), 0);
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_TRUE(same(all[i], want[i])) << "parallel, point " << i;
    }
}

}  // namespace
