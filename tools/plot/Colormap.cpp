/*
 * Turns a number from 0 to 1 into a colour by finding the two neighbouring anchors of a fixed
 * table and mixing them channel by channel. Both maps share one interpolation template and differ
 * only in their tables. Colours have channels from 0 to 1, and nothing here keeps state between
 * calls.
 */
#include "Colormap.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace quorlin::plot {

namespace {

struct Hex {
    unsigned value;
};

// Evenly spaced anchors of each map. They are close enough that a straight
// line between neighbours in sRGB, which is nearly uniform in lightness over
// so short a step, stays on the map's curve.
constexpr std::array<Hex, 10> viridisAnchors = {{{0x440154},
                                                 {0x482878},
                                                 {0x3e4a89},
                                                 {0x31688e},
                                                 {0x26828e},
                                                 {0x1f9e89},
                                                 {0x35b779},
                                                 {0x6dcd59},
                                                 {0xb4de2c},
                                                 {0xfde725}}};

// Blue below the middle, red above; the middle anchor is the one white.
constexpr std::array<Hex, 11> divergingAnchors = {{{0x053061},
                                                   {0x2166ac},
                                                   {0x4393c3},
                                                   {0x92c5de},
                                                   {0xd1e5f0},
                                                   {0xf7f7f7},
                                                   {0xfddbc7},
                                                   {0xf4a582},
                                                   {0xd6604d},
                                                   {0xb2182b},
                                                   {0x67001f}}};

// Red is in the high byte and blue in the low one: 0x440154 gives 68/255, 1/255 and 84/255, about
// 0.267, 0.004 and 0.329.
Rgb fromHex(Hex hex) {
    return {((hex.value >> 16) & 0xff) / 255.0, ((hex.value >> 8) & 0xff) / 255.0,
            (hex.value & 0xff) / 255.0};
}

// Needs at least two anchors, since a value strictly between 0 and 1 reads a pair.
template <std::size_t N>
Rgb interpolate(const std::array<Hex, N>& anchors, double t) {
    // Written as a negation so that NaN also ends here; converting it to an index below would be
    // undefined.
    if (!(t > 0)) {
        return fromHex(anchors.front());
    }
    // Returning here for 1 and above, infinity included, keeps index + 1 inside the table.
    if (t >= 1) {
        return fromHex(anchors.back());
    }
    // With ten anchors, t = 0.25 gives position 2.25: index 2 and f = 0.25, a quarter of the way
    // from 0x3e4a89 to 0x31688e. With eleven, t = 0.5 falls exactly on the white anchor at index
    // 5.
    const double position = t * static_cast<double>(N - 1);
    const auto index = static_cast<std::size_t>(position);
    const double f = position - static_cast<double>(index);
    const Rgb a = fromHex(anchors[index]);
    const Rgb b = fromHex(anchors[index + 1]);
    auto mix = [f](double u, double v) { return u + (v - u) * f; };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

}  // namespace

std::string colormapName(ColormapKind kind) {
    return kind == ColormapKind::Viridis ? "viridis" : "diverging";
}

Rgb colormap(ColormapKind kind, double t) {
    return kind == ColormapKind::Viridis ? interpolate(viridisAnchors, t)
                                         : interpolate(divergingAnchors, t);
}

// colormap() doesn't return this by itself: it gives NaN the first anchor, so the caller has to
// test for such values first.
Rgb nonFiniteColour() { return {0.55, 0.55, 0.55}; }

double distance(const Rgb& a, const Rgb& b) {
    return std::sqrt((a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) +
                     (a.b - b.b) * (a.b - b.b));
}

}  // namespace quorlin::plot
