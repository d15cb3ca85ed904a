#include "Ticks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorlin::plot {

Ticks chooseTicks(double lo, double hi, int maxCount) {
    Ticks ticks;
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) {
        return ticks;
    }
    maxCount = std::max(maxCount, 2);
    // hi - lo may overflow for ranges near the largest double.
    const double span = hi / 2 - lo / 2;
    const double raw = span * 2 / maxCount;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    if (power == 0 || !std::isfinite(power)) {
        return ticks;
    }
    for (;;) {
        for (const double factor : {1.0, 2.0, 5.0}) {
            const double step = factor * power;
            // Each tick is k * step for a whole k, so no error builds up.
            const double first = std::ceil(lo / step);
            const double last = std::floor(hi / step);
            if (last - first + 1 <= maxCount) {
                ticks.step = step;
                const int count = static_cast<int>(last - first + 1);
                for (int i = 0; i < count; ++i) {
                    const double value = (first + i) * step;
                    ticks.values.push_back(value == 0 ? 0.0 : value);
                }
                return ticks;
            }
        }
        power *= 10;
    }
}

namespace {

// Exponent form for numbers of a million and more, and for steps below 1e-4
// among numbers that are all small; decimals otherwise, which keeps
// 1.00000000000002 readable.
bool exponentForm(double largest, double step) {
    return largest >= 1e6 || (step < 1e-4 && largest < 1e-2);
}

std::string label(double value, double step, bool exponent) {
    if (value == 0 || std::fabs(value) < step * 1e-9) {
        return "0";
    }
    char text[64];
    const double magnitude = std::fabs(value);
    std::string s;
    if (exponent) {
        // As many significant digits as the step resolves at this magnitude.
        const int digits = std::clamp(
            static_cast<int>(std::floor(std::log10(magnitude)) - std::floor(std::log10(step))) + 1,
            1, 15);
        std::snprintf(text, sizeof text, "%.*e", digits - 1, magnitude);
        // Drop trailing zeros of the mantissa: 2.50e+06 becomes 2.5e+06.
        s = text;
        const auto e = s.find('e');
        std::string mantissa = s.substr(0, e);
        if (mantissa.find('.') != std::string::npos) {
            mantissa.erase(mantissa.find_last_not_of('0') + 1);
            if (mantissa.back() == '.') {
                mantissa.pop_back();
            }
        }
        s = mantissa + s.substr(e);
    } else {
        const int decimals =
            std::clamp(-static_cast<int>(std::floor(std::log10(step) + 1e-9)), 0, 20);
        std::snprintf(text, sizeof text, "%.*f", decimals, magnitude);
        s = text;
    }
    return value < 0 ? "\u2212" + s : s;
}

}  // namespace

std::string tickLabel(double value, double step) {
    return label(value, step, exponentForm(std::fabs(value), step));
}

std::string numberLabel(double value) {
    if (value == 0) {
        return "0";
    }
    char text[64];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, std::fabs(value));
        if (std::strtod(text, nullptr) == std::fabs(value)) {
            break;
        }
    }
    return value < 0 ? "\u2212" + std::string(text) : std::string(text);
}

std::vector<std::string> tickLabels(const Ticks& ticks) {
    double largest = 0;
    for (const double v : ticks.values) {
        largest = std::max(largest, std::fabs(v));
    }
    const bool exponent = exponentForm(largest, ticks.step);
    std::vector<std::string> labels;
    for (const double v : ticks.values) {
        labels.push_back(label(v, ticks.step, exponent));
    }
    return labels;
}

}  // namespace quorlin::plot
