#include "Ticks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorlin::plot {

namespace {

// The doubles in order as integers: adjacent doubles have adjacent keys, and
// -0 and +0 share the key 0.
std::int64_t key(double x) {
    std::int64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return bits < 0 ? -(bits & INT64_MAX) : bits;
}

double fromKey(std::int64_t k) {
    const std::uint64_t bits = k < 0 ? static_cast<std::uint64_t>(-k) | (std::uint64_t{1} << 63)
                                     : static_cast<std::uint64_t>(k);
    double x = 0;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The number of doubles after lo up to hi; below 2^64 for finite ends.
std::uint64_t gapsBetween(double lo, double hi) {
    return static_cast<std::uint64_t>(key(hi)) - static_cast<std::uint64_t>(key(lo));
}

// Ticks at the multiples of the smallest step of 1, 2 or 5 times a power of
// ten that gives at most maxCount of them; none when no finite step does.
Ticks roundTicks(double lo, double hi, int maxCount) {
    Ticks ticks;
    // hi - lo may overflow for ranges near the largest double.
    const double span = hi - lo;
    const double raw = std::isfinite(span) ? span / maxCount : (hi / 2 - lo / 2) / maxCount * 2;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    if (!(power > 0)) {
        return ticks;
    }
    for (; std::isfinite(power); power *= 10) {
        for (const double factor : {1.0, 2.0, 5.0}) {
            const double step = factor * power;
            if (!std::isfinite(step)) {
                return ticks;
            }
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
    }
    return ticks;
}

// count doubles of [lo, hi] evenly apart among those of the range, the ends
// among them; gaps is the number of doubles after lo, at least count - 1.
Ticks spreadTicks(double lo, std::uint64_t gaps, std::uint64_t count) {
    Ticks ticks;
    ticks.round = false;
    const std::uint64_t parts = count - 1;
    const std::uint64_t start = static_cast<std::uint64_t>(key(lo));
    for (std::uint64_t i = 0; i < count; ++i) {
        // i * gaps / parts without overflow.
        const std::uint64_t offset = gaps / parts * i + gaps % parts * i / parts;
        ticks.values.push_back(fromKey(static_cast<std::int64_t>(start + offset)));
    }
    ticks.step = DBL_MAX;
    for (std::size_t i = 1; i < ticks.values.size(); ++i) {
        const double gap = ticks.values[i] - ticks.values[i - 1];
        ticks.step = std::min(ticks.step, std::isfinite(gap) ? gap : DBL_MAX);
    }
    return ticks;
}

}  // namespace

Ticks chooseTicks(double lo, double hi, int maxCount) {
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) {
        return {};
    }
    maxCount = std::max(maxCount, 2);
    const auto most = static_cast<std::uint64_t>(maxCount);
    const std::uint64_t gaps = gapsBetween(lo, hi);
    if (gaps < most) {
        return spreadTicks(lo, gaps, gaps + 1);
    }
    Ticks ticks = roundTicks(lo, hi, maxCount);
    // Rounding may put a multiple at an end just outside the range: it is
    // the end. Near the spacing of the doubles, that or the rounding itself
    // may also make two ticks one.
    auto& values = ticks.values;
    for (double& v : values) {
        v = std::clamp(v, lo, hi);
    }
    const bool ascending =
        std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) == values.end();
    const bool enough =
        values.size() >= 2 || (values.size() == 1 && gaps >= std::uint64_t{1} << 32);
    if (ascending && enough) {
        return ticks;
    }
    return spreadTicks(lo, gaps, most);
}

namespace {

// Exponent form for numbers of a million and more, and for steps below 1e-4
// among numbers that are all small; decimals otherwise, which keeps
// 1.00000000000002 readable.
bool exponentForm(double largest, double step) {
    return largest >= 1e6 || (step < 1e-4 && largest < 1e-2);
}

// A magnitude with `precision` significant digits in exponent form, trailing
// zeros of the mantissa dropped, or with `precision` decimals.
std::string formatted(double magnitude, bool exponent, int precision) {
    char text[128];
    if (!exponent) {
        std::snprintf(text, sizeof text, "%.*f", precision, magnitude);
        return text;
    }
    std::snprintf(text, sizeof text, "%.*e", precision - 1, magnitude);
    // Drop trailing zeros of the mantissa: 2.50e+06 becomes 2.5e+06.
    std::string s = text;
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    if (mantissa.find('.') != std::string::npos) {
        mantissa.erase(mantissa.find_last_not_of('0') + 1);
        if (mantissa.back() == '.') {
            mantissa.pop_back();
        }
    }
    return mantissa + s.substr(e);
}

std::string signed_(double value, const std::string& magnitude) {
    return value < 0 ? "\u2212" + magnitude : magnitude;
}

// A round tick's label with as many digits as the step resolves, and `extra`
// more.
std::string label(double value, double step, bool exponent, int extra = 0) {
    if (value == 0 || std::fabs(value) < step * 1e-9) {
        return "0";
    }
    const double magnitude = std::fabs(value);
    int precision = 0;
    if (exponent) {
        // As many significant digits as the step resolves at this magnitude;
        // 17 tell any two doubles apart.
        const int digits = std::clamp(
            static_cast<int>(std::floor(std::log10(magnitude)) - std::floor(std::log10(step))) + 1,
            1, 15);
        precision = std::min(digits + extra, 17);
    } else {
        precision =
            std::clamp(-static_cast<int>(std::floor(std::log10(step) + 1e-9)), 0, 20) + extra;
    }
    return signed_(value, formatted(magnitude, exponent, precision));
}

// The label of a tick that is not round: the number itself at the precision
// given.
std::string plainLabel(double value, bool exponent, int precision) {
    if (value == 0) {
        return "0";
    }
    return signed_(value, formatted(std::fabs(value), exponent, precision));
}

bool neighboursDiffer(const std::vector<std::string>& labels) {
    return std::adjacent_find(labels.begin(), labels.end()) == labels.end();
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
    std::vector<std::string> labels(ticks.values.size());
    // Decimals beyond 40 are never needed below a million, where decimals are
    // used; 17 significant digits tell any two doubles apart.
    const int most = exponent ? 17 : 40;
    if (ticks.round) {
        for (int extra = 0; extra <= most; ++extra) {
            for (std::size_t k = 0; k < labels.size(); ++k) {
                labels[k] = label(ticks.values[k], ticks.step, exponent, extra);
            }
            if (neighboursDiffer(labels)) {
                return labels;
            }
        }
    } else {
        for (int precision = exponent ? 1 : 0; precision <= most; ++precision) {
            for (std::size_t k = 0; k < labels.size(); ++k) {
                labels[k] = plainLabel(ticks.values[k], exponent, precision);
            }
            if (neighboursDiffer(labels)) {
                return labels;
            }
        }
    }
    for (std::size_t k = 0; k < labels.size(); ++k) {
        labels[k] = plainLabel(ticks.values[k], true, 17);
    }
    return labels;
}

}  // namespace quorlin::plot
