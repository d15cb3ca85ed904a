// Colour maps of the heat map and the colour that marks values that are not
// finite.
#ifndef QUORLIN_PLOT_COLORMAP_H
#define QUORLIN_PLOT_COLORMAP_H

#include <string>

namespace quorlin::plot {

/// An sRGB colour, each channel in [0, 1].
struct Rgb {
    double r;
    double g;
    double b;
};

/// The maps that --colormap names.
enum class ColormapKind { Viridis, Diverging };

/// "viridis" or "diverging".
std::string colormapName(ColormapKind kind);

/// The colour at t in [0, 1] (t outside is clamped, NaN gives the start).
/// Viridis runs from dark blue-violet through teal to yellow with lightness
/// rising steadily; the diverging map runs from dark blue through white (at
/// 0.5) to dark red.
Rgb colormap(ColormapKind kind, double t);

/// The colour of values that are not finite: a neutral grey that neither map
/// holds.
Rgb nonFiniteColour();

/// Euclidean distance of two colours in sRGB units (0 to sqrt(3)).
double distance(const Rgb& a, const Rgb& b);

}  // namespace quorlin::plot

#endif  // QUORLIN_PLOT_COLORMAP_H
