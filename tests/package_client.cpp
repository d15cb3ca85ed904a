// A client of an installed library, built with nothing but the flags that
// `pkg-config --cflags --libs quorlin` gives: a line of vector functions in
// both precisions, over a batch on all cores (oneTBB's pool where the library
// has it) and at single points. Exact must give the bits of the same line in
// C++; Fast the same bits in the batch as at each point, and values close to
// Exact's.
// With the argument `fast` the library must also run Precision::Fast (it was
// built with its vector functions). Exits with 0 when all is well, with 1 and
// the reason on stderr otherwise.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Expression.h"

namespace {

bool same(double a, double b) { return a == b || (a != a && b != b); }

double native(double x, double y) {
    return ((std::sin(x) * std::cos(y) + std::exp(x / 8)) -
            (std::log(y * y + 1) + std::pow(std::fabs(x), 0.5))) +
           std::sinh(y);
}

int fail(const char* what, double x, double y) {
    std::fprintf(stderr, "package_client: %s at (%.17g, %.17g)\n", what, x, y);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool wantFast = argc > 1 && std::strcmp(argv[1], "fast") == 0;
    const char* const text = "(((sin(x)*cos(y))+exp(x/8))-(log((y*y)+1)+pow(abs(x),0.5)))+sinh(y)";
    const quorlin::Expression exact(text, quorlin::FunctionTable::standard(), quorlin::Backend::Jit,
                                    quorlin::Precision::Exact);
    const quorlin::Expression fast(text, quorlin::FunctionTable::standard(), quorlin::Backend::Jit,
                                   quorlin::Precision::Fast);
    if (wantFast && fast.precision() != quorlin::Precision::Fast) {
        return fail("Precision::Fast does not run", 0, 0);
    }
    const std::size_t count = 100000;
    std::vector<double> x(count);
    std::vector<double> y(count);
    for (std::size_t i = 0; i < count; ++i) {
        x[i] = static_cast<double>(i % 1009) * 0.03 - 15;
        y[i] = static_cast<double>(i % 997) * 0.02 - 10;
    }
    std::vector<double> exactValues(count);
    std::vector<double> fastValues(count);
    exact.evaluate(x.data(), y.data(), exactValues.data(), count, 0);
    fast.evaluate(x.data(), y.data(), fastValues.data(), count, 0);
    for (std::size_t i = 0; i < count; i += 7) {
        const double reference = native(x[i], y[i]);
        if (!same(exactValues[i], reference) || !same(exact(x[i], y[i]), reference)) {
            return fail("Exact differs from the C++ line", x[i], y[i]);
        }
        if (!same(fastValues[i], fast(x[i], y[i]))) {
            return fail("Fast's batch and single point differ", x[i], y[i]);
        }
        if (!(std::fabs(fastValues[i] - reference) <= 1e-12 * (1 + std::fabs(reference)))) {
            return fail("Fast is far from Exact", x[i], y[i]);
        }
    }
    std::printf("%s: %zu points, %s\n", text, count,
                fast.precision() == quorlin::Precision::Fast ? "Fast and Exact" : "Exact only");
    return 0;
}
