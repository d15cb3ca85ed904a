#include <cmath>
#include <iostream>
#include <vector>

#include "Expression.h"

int main() {
    using quorlin::Backend;
    using quorlin::Precision;
    const auto standard = quorlin::FunctionTable::standard();
    const quorlin::Expression exact("sin(x) + x/(y+1)", standard);
    const quorlin::Expression fast("sin(x) + x/(y+1)", standard, Backend::Jit, Precision::Fast);

    const std::size_t n = 1000;
    std::vector<double> xs(n), ys(n), a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = 0.001 * static_cast<double>(i + 1);
        ys[i] = 1 - 0.0005 * static_cast<double>(i);
    }
    exact.evaluate(xs.data(), ys.data(), a.data(), n);
    fast.evaluate(xs.data(), ys.data(), b.data(), n);

    // Within 1 ulp of the correctly rounded sine, so Fast and Exact lie at
    // most a few ulps apart (Fast runs as Exact in a build without SLEEF).
    bool close = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double ulp = std::nextafter(a[i], INFINITY) - a[i];
        close = close && std::fabs(a[i] - b[i]) <= 4 * ulp;
    }
    std::cout << (close ? "at most 4 ulps apart" : "further apart") << '\n';
    std::cout << "exact.precision() is "
              << (exact.precision() == Precision::Exact ? "Exact" : "Fast") << '\n';
}
