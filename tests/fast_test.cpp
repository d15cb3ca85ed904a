// Precision::Fast: every vector function within 1 ulp of the correctly
// rounded value (computed with MPFR) over tables of arguments of its whole
// domain, the special values of C99 Annex F, each lane's result independent
// of the other lanes, and the same bits for the single point, the batch and
// the parallel batch on both backends; lines without vector functions give
// the Exact bits. The suite runs at each width cap (QUORLIN_ISA) as well.

#include <gtest/gtest.h>
#include <mpfr.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "Expression.h"
#include "Isa.h"
#include "VectorMath.h"
#include "programs.h"

namespace {

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;
using quorlin::Precision;

using Mpfr1 = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
using Mpfr2 = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t);

// Error of `computed` in units in the last place of the exact value `exact`
// (held with far more bits than a double); 0 where both round to the same
// infinity or both are NaN.
double ulpError(double computed, mpfr_srcptr exact) {
    if (mpfr_nan_p(exact) != 0) {
        return std::isnan(computed) ? 0 : inf;
    }
    const double rounded = mpfr_get_d(exact, MPFR_RNDN);
    if (std::isinf(rounded) || std::isinf(computed) || std::isnan(computed)) {
        return bitsOf(rounded) == bitsOf(computed) ? 0 : inf;
    }
    if (mpfr_zero_p(exact) != 0) {
        return computed == 0 ? 0 : inf;
    }
    const long exponent = std::max<long>(mpfr_get_exp(exact) - 53, -1074);
    mpfr_t difference;
    mpfr_init2(difference, 256);
    mpfr_set_d(difference, computed, MPFR_RNDN);
    mpfr_sub(difference, difference, exact, MPFR_RNDN);
    mpfr_abs(difference, difference, MPFR_RNDN);
    mpfr_mul_2si(difference, difference, -exponent, MPFR_RNDN);
    const double error = mpfr_get_d(difference, MPFR_RNDN);
    mpfr_clear(difference);
    return error;
}

struct Function {
    const char* name;
    Mpfr1 one;
    Mpfr2 two;
    bool overflows = false;  // finite results end near |x| = 710: tested densely there
};

const Function functionsUnderTest[] = {
    {"sin", mpfr_sin, nullptr},         {"cos", mpfr_cos, nullptr},
    {"tan", mpfr_tan, nullptr},         {"asin", mpfr_asin, nullptr},
    {"acos", mpfr_acos, nullptr},       {"atan", mpfr_atan, nullptr},
    {"sinh", mpfr_sinh, nullptr, true}, {"cosh", mpfr_cosh, nullptr, true},
    {"tanh", mpfr_tanh, nullptr},       {"exp", mpfr_exp, nullptr, true},
    {"log", mpfr_log, nullptr},         {"log10", mpfr_log10, nullptr},
    {"log2", mpfr_log2, nullptr},       {"pow", nullptr, mpfr_pow},
    {"atan2", nullptr, mpfr_atan2},     {"hypot", nullptr, mpfr_hypot},
};

// Arguments for every function: zeros, subnormals, the edges of the domains,
// huge values, and many values of every magnitude.
std::vector<double> arguments() {
    std::vector<double> values = {0.0,
                                  -0.0,
                                  5e-324,
                                  -5e-324,
                                  1e-310,
                                  DBL_MIN,
                                  -DBL_MIN,
                                  1e-300,
                                  1e-20,
                                  1e-8,
                                  0.5,
                                  -0.5,
                                  1.0,
                                  -1.0,
                                  std::nextafter(1.0, 0.0),
                                  std::nextafter(-1.0, 0.0),
                                  std::nextafter(1.0, 2.0),
                                  M_PI_2,
                                  -M_PI_2,
                                  M_PI,
                                  3 * M_PI_2,
                                  14.999999999999998,
                                  15.0,
                                  20.0,
                                  700.0,
                                  709.0,
                                  709.78,
                                  709.782712893384,
                                  709.7827128933841,
                                  -708.4,
                                  -745.1,
                                  -745.2,
                                  710.4758600739439,
                                  -710.4758600739439,
                                  710.5,
                                  1e5,
                                  1e14,
                                  -1e14,
                                  1e15,
                                  1e22,
                                  1e300,
                                  -1e300,
                                  DBL_MAX,
                                  -DBL_MAX,
                                  inf,
                                  -inf,
                                  qnan};
    std::mt19937_64 engine(17);
    for (int i = 0; i < 3000; ++i) {
        const double mantissa = std::ldexp(static_cast<double>(engine() >> 11), -53) * 2 - 1;
        const int exponent = static_cast<int>(engine() % 64) - 40;
        values.push_back(std::ldexp(mantissa, exponent));
    }
    for (int i = 0; i < 400; ++i) {
        // Near the multiples of pi/2, where tan has poles and sin and cos zeros.
        const double k = static_cast<double>(static_cast<int>(engine() % 2000) - 1000);
        const double at = k * M_PI_2;
        values.push_back(at);
        values.push_back(std::nextafter(at, inf));
    }
    return values;
}

// Arguments in (709, 711) and (-711, -709), where exp overflows (above
// log(DBL_MAX) = 709.78) and sinh and cosh approach it (up to 710.48): a
// random sample of each interval and every double for a stretch on both sides
// of the two thresholds, in a mixed order, so that vectors hold lanes on both
// sides of them.
std::vector<double> nearOverflow() {
    std::vector<double> values;
    std::mt19937_64 engine(709);
    for (int i = 0; i < 4000; ++i) {
        const double x = 709 + std::ldexp(static_cast<double>(engine() >> 11), -53) * 2;
        values.push_back(x);
        values.push_back(-x);
    }
    for (const double threshold : {709.782712893384, 710.4758600739439}) {
        double up = threshold;
        double down = threshold;
        for (int i = 0; i < 200; ++i) {
            values.push_back(up);
            values.push_back(-down);
            values.push_back(down);
            values.push_back(-up);
            up = std::nextafter(up, inf);
            down = std::nextafter(down, 0.0);
        }
    }
    std::shuffle(values.begin(), values.end(), engine);
    return values;
}

// Pairs for the two-argument functions: every argument above against a few
// partners, and random pairs of powers that stay in range.
std::vector<std::pair<double, double>> pairs() {
    const std::vector<double> values = arguments();
    const double partners[] = {0.0,  -0.0,   1.0,   -1.0, 2.0,  0.5,
                               -3.0, 1e-300, 1e300, 3.7,  -2.5, 1e10};
    std::vector<std::pair<double, double>> out;
    for (std::size_t i = 0; i < values.size(); i += 3) {
        for (const double partner : partners) {
            out.emplace_back(values[i], partner);
            out.emplace_back(partner, values[i]);
        }
    }
    std::mt19937_64 engine(71);
    for (int i = 0; i < 3000; ++i) {
        const double base = std::ldexp(static_cast<double>(engine() >> 11), -53) * 100;
        const double power = std::ldexp(static_cast<double>(engine() >> 11), -53) * 300 - 150;
        out.emplace_back(base, power);
    }
    return out;
}

Expression fastExpression(const std::string& text, Backend backend = Backend::Jit) {
    return Expression(text, FunctionTable::standard(), backend, Precision::Fast);
}

void PrintTo(const Function& function, std::ostream* out) { *out << function.name; }

// The table of arguments of a function: x alone (y zero) for one argument,
// the pairs for two.
void argumentsOf(const Function& function, std::vector<double>& x, std::vector<double>& y) {
    if (function.one != nullptr) {
        x = arguments();
        if (function.overflows) {
            const std::vector<double> more = nearOverflow();
            x.insert(x.end(), more.begin(), more.end());
        }
        y.assign(x.size(), 0.0);
        return;
    }
    for (const auto& [u, v] : pairs()) {
        x.push_back(u);
        y.push_back(v);
    }
}

// The largest error per function over all arguments, through the batch and
// the single point of an expression (which must agree bit for bit).
class FastAccuracy : public ::testing::TestWithParam<Function> {};

TEST_P(FastAccuracy, WithinOneUlpOfTheCorrectlyRoundedValue) {
    const Function& function = GetParam();
    std::vector<double> x;
    std::vector<double> y;
    argumentsOf(function, x, y);
    const std::string text =
        std::string(function.name) + (function.one != nullptr ? "(x)" : "(x,y)");
    const Expression fast = fastExpression(text);
    ASSERT_EQ(fast.precision(), Precision::Fast);
    std::vector<double> batch(x.size());
    fast.evaluate(x.data(), y.data(), batch.data(), x.size());

    mpfr_t a;
    mpfr_t b;
    mpfr_t exact;
    mpfr_inits2(256, a, b, exact, static_cast<mpfr_ptr>(nullptr));
    double worst = 0;
    double worstX = 0;
    double worstY = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(same(batch[i], fast(x[i], y[i])))
            << text << " at " << x[i] << ", " << y[i] << ": batch and single point differ";
        mpfr_set_d(a, x[i], MPFR_RNDN);
        mpfr_set_d(b, y[i], MPFR_RNDN);
        if (function.one != nullptr) {
            function.one(exact, a, MPFR_RNDN);
        } else {
            function.two(exact, a, b, MPFR_RNDN);
        }
        const double error = ulpError(batch[i], exact);
        if (!(error <= worst)) {
            worst = error;
            worstX = x[i];
            worstY = y[i];
        }
    }
    mpfr_clears(a, b, exact, static_cast<mpfr_ptr>(nullptr));
    std::printf("%-6s largest error %.3f ulp (at %.17g, %.17g) with %s\n", function.name, worst,
                worstX, worstY, quorlin::detail::isaName(quorlin::detail::vectorMathIsa()));
    EXPECT_LE(worst, 1.0) << text << " at " << worstX << ", " << worstY;
}

INSTANTIATE_TEST_SUITE_P(EveryFunction, FastAccuracy, ::testing::ValuesIn(functionsUnderTest),
                         [](const ::testing::TestParamInfo<Function>& info) {
                             return std::string(info.param.name);
                         });

// Fast against Exact (the C library) over the same arguments: the largest
// difference per function, in units in the last place of the exact result,
// reported and bounded by the two error bounds together (the C library's
// functions are within 2 ulp here).
TEST_P(FastAccuracy, DiffersFromExactByAtMostThreeUlp) {
    const Function& function = GetParam();
    std::vector<double> x;
    std::vector<double> y;
    argumentsOf(function, x, y);
    const std::string text =
        std::string(function.name) + (function.one != nullptr ? "(x)" : "(x,y)");
    const Expression fast = fastExpression(text);
    const Expression exact(text, FunctionTable::standard(), Backend::Jit, Precision::Exact);
    std::vector<double> fastValues(x.size());
    std::vector<double> exactValues(x.size());
    fast.evaluate(x.data(), y.data(), fastValues.data(), x.size());
    exact.evaluate(x.data(), y.data(), exactValues.data(), x.size());
    mpfr_t reference;
    mpfr_init2(reference, 64);
    double worst = 0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        differing += bitsOf(fastValues[i]) == bitsOf(exactValues[i]) ? 0 : 1;
        mpfr_set_d(reference, exactValues[i], MPFR_RNDN);
        worst = std::max(worst, ulpError(fastValues[i], reference));
    }
    mpfr_clear(reference);
    std::printf("%-6s Fast and Exact differ at %zu of %zu points, by at most %.0f ulp\n",
                function.name, differing, x.size(), worst);
    EXPECT_LE(worst, 3.0) << text;
}

// The special values that C99 Annex F gives, bit for bit (any NaN for NaN).
struct Special {
    const char* text;
    double x;
    double y;
    double expected;
};

void PrintTo(const Special& special, std::ostream* out) {
    *out << special.text << " at " << special.x << ", " << special.y;
}

class FastSpecialValues : public ::testing::TestWithParam<Special> {};

TEST_P(FastSpecialValues, AsAnnexFSays) {
    const Special& special = GetParam();
    const Expression fast = fastExpression(special.text);
    double batch = 0;
    fast.evaluate(&special.x, &special.y, &batch, 1);
    EXPECT_TRUE(same(fast(special.x, special.y), special.expected))
        << special.text << " at " << special.x << ", " << special.y << " gave "
        << fast(special.x, special.y);
    EXPECT_TRUE(same(batch, special.expected)) << special.text << " batch gave " << batch;
}

const Special specials[] = {
    {"sin(x)", 0.0, 0, 0.0},
    {"sin(x)", -0.0, 0, -0.0},
    {"sin(x)", inf, 0, qnan},
    {"sin(x)", -5e-324, 0, -5e-324},
    {"cos(x)", -0.0, 0, 1.0},
    {"cos(x)", -inf, 0, qnan},
    {"tan(x)", -0.0, 0, -0.0},
    {"tan(x)", -4.9e-324, 0, -4.9e-324},
    {"tan(x)", inf, 0, qnan},
    {"asin(x)", -0.0, 0, -0.0},
    {"asin(x)", 1.5, 0, qnan},
    {"acos(x)", 1.0, 0, 0.0},
    {"acos(x)", -1.5, 0, qnan},
    {"atan(x)", -inf, 0, -M_PI_2},
    {"atan(x)", -0.0, 0, -0.0},
    {"sinh(x)", -0.0, 0, -0.0},
    {"sinh(x)", -inf, 0, -inf},
    {"sinh(x)", 1000, 0, inf},
    {"cosh(x)", -inf, 0, inf},
    {"cosh(x)", 0.0, 0, 1.0},
    {"tanh(x)", -0.0, 0, -0.0},
    {"tanh(x)", -inf, 0, -1.0},
    {"exp(x)", 1000, 0, inf},
    {"exp(x)", -inf, 0, 0.0},
    {"exp(x)", -0.0, 0, 1.0},
    {"exp(x)", -1000, 0, 0.0},
    {"log(x)", 0.0, 0, -inf},
    {"log(x)", -0.0, 0, -inf},
    {"log(x)", -1.0, 0, qnan},
    {"log(x)", 1.0, 0, 0.0},
    {"log(x)", inf, 0, inf},
    {"log10(x)", 0.0, 0, -inf},
    {"log2(x)", -inf, 0, qnan},
    {"log2(x)", 8.0, 0, 3.0},
    {"pow(x,y)", 1.0, qnan, 1.0},
    {"pow(x,y)", qnan, 0.0, 1.0},
    {"pow(x,y)", -1.0, inf, 1.0},
    {"pow(x,y)", -0.0, -3.0, -inf},
    {"pow(x,y)", -0.0, 3.0, -0.0},
    {"pow(x,y)", 0.0, -2.0, inf},
    {"pow(x,y)", -8.0, 1.0 / 3, qnan},
    {"pow(x,y)", -2.0, 3.0, -8.0},
    {"pow(x,y)", 0.5, -inf, inf},
    {"pow(x,y)", -inf, -3.0, -0.0},
    {"pow(x,y)", 2.0, 1024.0, inf},
    {"atan2(x,y)", 0.0, -0.0, M_PI},
    {"atan2(x,y)", -0.0, -0.0, -M_PI},
    {"atan2(x,y)", -0.0, 1.0, -0.0},
    {"atan2(x,y)", 1.0, 0.0, M_PI_2},
    {"atan2(x,y)", inf, -inf, 3 * M_PI_4},
    {"atan2(x,y)", -1.0, inf, -0.0},
    {"hypot(x,y)", inf, qnan, inf},
    {"hypot(x,y)", qnan, -inf, inf},
    {"hypot(x,y)", -0.0, -0.0, 0.0},
    {"hypot(x,y)", 1e308, 1e308, 1.4142135623730951e308},
    {"fmod(x,y)", 1e300, 3e-320, std::fmod(1e300, 3e-320)},
    {"fmod(x,y)", 5.5, inf, 5.5},
    {"fmod(x,y)", inf, 2.0, qnan},
};

INSTANTIATE_TEST_SUITE_P(Table, FastSpecialValues, ::testing::ValuesIn(specials));

// A lane's result never depends on what the other lanes hold: each value is
// evaluated in a batch of every length up to 17 beside values of every range
// of sin, cos and tan's algorithms, and must give its single-point bits.
TEST(FastLanes, ResultDoesNotDependOnOtherLanes) {
    // The first four change their bits in a vector that also holds 1e300,
    // if nothing groups the lanes (tan, tan, sin, cos).
    const double values[] = {-0.89841545521447186,
                             84509.48846526198,
                             938344.36609920708,
                             380066.43846261979,
                             0.3,
                             -2.5,
                             14.999999999999998,
                             15.0,
                             16.0,
                             9e13,
                             1e14,
                             1.5e14,
                             1e15,
                             1e300,
                             -1e300,
                             -7e-10,
                             709.9,
                             -745.0,
                             inf,
                             qnan,
                             5e-324};
    for (const char* text :
         {"sin(x)", "cos(x)", "tan(x)", "exp(x)", "sinh(x)", "log(x)", "atan2(x,y)", "pow(x,y)"}) {
        for (const Backend backend : {Backend::Jit, Backend::Interpreter}) {
            const Expression fast = fastExpression(text, backend);
            for (const double value : values) {
                const double alone = fast(value, 0.75);
                for (const double other : values) {
                    for (std::size_t count = 1; count <= 17; ++count) {
                        for (std::size_t at = 0; at < count; at += 3) {
                            std::vector<double> x(count, other);
                            const std::vector<double> y(count, 0.75);
                            x[at] = value;
                            std::vector<double> result(count);
                            fast.evaluate(x.data(), y.data(), result.data(), count);
                            ASSERT_TRUE(same(result[at], alone))
                                << text << " at " << value << " beside " << other << ", lane " << at
                                << " of " << count;
                        }
                    }
                }
            }
        }
    }
}

// Lines against Exact: without vector functions bit for bit, and the same
// bits for the single point, the batch and the parallel batch, on both
// backends, at the counts around the widths.
struct Line {
    const char* text;
    bool vectorFunctions;
};

TEST(FastLines, AgainstExactAndAcrossOverloads) {
    const Line lines[] = {
        {"x*y+x/(y+1)-3", false},
        {"sqrt(x*x+y*y)+abs(x-y)+floor(x)*ceil(y)+min(x,y)-max(x,y)", false},
        {"fmod(x,y)+fmod(y,3)", false},
        {"sin(x)*cos(y)+x/(y+1)", true},
        {"exp(x/100)-log(abs(y)+1)+tan(x)", true},
        {"pow(abs(x),0.5)+atan2(y,x)+hypot(x,y)", true},
        {"sinh(x/50)+cosh(y/50)+tanh(x)+asin(x/(abs(x)+1))+acos(0.5)+atan(y)", true},
        {"log10(abs(x)+1)+log2(abs(y)+2)+sin(10000000000000000000000)", true},
        {"pow(2,3)+atan2(1,2)*x+hypot(3,y)-pow(x,0.5)", true},
    };
    const std::vector<double> xs = inputs(3000, 5);
    const std::vector<double> ys = inputs(3000, 6);
    for (const Line& line : lines) {
        const Expression exact(line.text, FunctionTable::standard(), Backend::Interpreter);
        for (const Backend backend : {Backend::Jit, Backend::Interpreter}) {
            const Expression fast = fastExpression(line.text, backend);
            std::vector<double> batch(xs.size());
            std::vector<double> parallel(xs.size());
            fast.evaluate(xs.data(), ys.data(), batch.data(), xs.size());
            fast.evaluate(xs.data(), ys.data(), parallel.data(), xs.size(), 4);
            for (std::size_t i = 0; i < xs.size(); ++i) {
                const double point = fast(xs[i], ys[i]);
                ASSERT_TRUE(same(point, batch[i])) << line.text << " at " << i;
                ASSERT_TRUE(same(point, parallel[i])) << line.text << " at " << i;
                if (!line.vectorFunctions) {
                    ASSERT_TRUE(same(point, exact(xs[i], ys[i]))) << line.text << " at " << i;
                }
            }
            for (const std::size_t count : {0, 1, 7, 8, 9, 15, 16, 17, 255, 256, 257}) {
                std::vector<double> some(count + 1, -1.0);
                fast.evaluate(xs.data(), ys.data(), some.data(), count);
                for (std::size_t i = 0; i < count; ++i) {
                    ASSERT_TRUE(same(some[i], batch[i])) << line.text << " count " << count;
                }
                EXPECT_EQ(some[count], -1.0) << line.text << " wrote past " << count;
            }
        }
    }
}

// Which calls run as vector functions is decided by the function itself: the
// standard one under another name is vectorised, another function under the
// standard name is not.
double notTheSine(double x) { return x + 1; }

TEST(FastBinding, ByFunctionNotByName) {
    FunctionTable table = FunctionTable::standard();
    table.define("s", static_cast<double (*)(double)>(std::sin));
    table.define("sin", notTheSine);
    const Expression renamed("s(x)", table, Backend::Jit, Precision::Fast);
    const Expression replaced("sin(x)", table, Backend::Jit, Precision::Fast);
    const Expression standard = fastExpression("sin(x)");
    for (const double x : inputs(500, 9)) {
        EXPECT_TRUE(same(renamed(x, 0), standard(x, 0))) << x;
        EXPECT_TRUE(same(replaced(x, 0), x + 1)) << x;
    }
}

TEST(FastBinding, PrecisionReportsWhatRuns) {
    const Expression exact("sin(x)", FunctionTable::standard(), Backend::Jit);
    EXPECT_EQ(exact.precision(), Precision::Exact);
    const Expression fast = fastExpression("x+1");
    EXPECT_EQ(fast.precision(),
              quorlin::detail::vectorMathBuilt() ? Precision::Fast : Precision::Exact);
    EXPECT_EQ(Expression(fast).precision(), fast.precision());
}

// A million points through the parallel overload at several thread counts:
// the same bits as one thread.
TEST(FastLines, ParallelMatchesOneThreadOnAMillionPoints) {
    const std::size_t count = 1000000;
    std::vector<double> x(count);
    std::vector<double> y(count);
    for (std::size_t i = 0; i < count; ++i) {
        x[i] = static_cast<double>(i) * 1e-4 - 50;
        y[i] = static_cast<double>(count - i) * 3e-3;
    }
    const Expression fast = fastExpression("sin(x)*cos(y)+x/(y+1)+exp(x/10)");
    std::vector<double> one(count);
    fast.evaluate(x.data(), y.data(), one.data(), count, 1);
    for (const unsigned threads : {0U, 3U, 15U}) {
        std::vector<double> many(count);
        fast.evaluate(x.data(), y.data(), many.data(), count, threads);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(same(one[i], many[i])) << threads << " threads at " << i;
        }
    }
}

}  // namespace
