// The command line of quorlin-plot.
#ifndef QUORLIN_PLOT_OPTIONS_H
#define QUORLIN_PLOT_OPTIONS_H

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Colormap.h"
#include "Function.h"
#include "Scale.h"

namespace quorlin::plot {

/// The output formats, chosen by the file's extension.
enum class Format { Png, Svg, Pdf };

/// One variable held at one value (--set NAME=VALUE).
struct Setting {
    std::string name;
    double value = 0;
};

/// Everything that the command line sets; the defaults are those of a command
/// line with the expression alone.
struct Options {
    std::string expression;
    Interval x{-5, 5};
    Interval y{-5, 5};
    /// Set for a line plot: f along x at this y, or along y at this x.
    std::optional<double> fixedX;
    std::optional<double> fixedY;
    int width = 800;
    int height = 600;
    std::optional<Interval> range;  ///< The colour scale (heat map) or value axis.
    int levels = 8;
    ColormapKind colormap = ColormapKind::Viridis;
    std::string output = "plot.png";
    Format format = Format::Png;
    bool help = false;
    /// Every value bit for bit the C library's functions (Precision::Exact)
    /// instead of the vector functions (Precision::Fast, the default).
    bool exact = false;
    /// The syntax of the expression (--syntax classic|standard).
    Language language = Language::Classic;
    /// The two plotted variables, along the horizontal axis then the vertical
    /// one (--vars A,B); other than x,y only with the standard syntax.
    std::vector<std::string> variables{"x", "y"};
    /// The values of the other variables (--set NAME=VALUE), in command-line
    /// order; only with the standard syntax.
    std::vector<Setting> settings;

    /// The expression's variables: the two plotted ones, then the names of
    /// the settings in their order.
    std::vector<std::string> allVariables() const;

    bool linePlot() const { return fixedX || fixedY; }
};

/// A command line that cannot be used; what() says why, in one line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Smallest and largest picture, in pixels (or points for SVG and PDF).
constexpr int minimumSize = 200;
constexpr int maximumSize = 5000;
/// Most contour levels.
constexpr int maximumLevels = 100;

/// Reads the arguments after the program name. Options may come before or
/// after the expression, as "--x A:B" or "--x=A:B"; "--" ends the options.
/// "-h" or "--help" sets `help` and ignores the rest. Throws UsageError for an
/// unknown option, a missing or malformed value, a range that is empty or not
/// finite, a size outside [minimumSize, maximumSize], a second expression, no
/// expression, both --x and --y fixed, or an output name without the extension
/// .png, .svg or .pdf (in any case); for --vars or --set with the classic
/// syntax, --vars without two different names, a --set that is not NAME=VALUE
/// with a finite value, and a variable named twice by --vars and --set.
Options parseOptions(const std::vector<std::string>& arguments);

/// The one-line synopsis.
std::string usageLine();

/// The whole help text: synopsis, options, defaults and the names of the
/// functions of one and of two arguments.
std::string helpText(const std::vector<std::string>& oneArgument,
                     const std::vector<std::string>& twoArguments);

}  // namespace quorlin::plot

#endif  // QUORLIN_PLOT_OPTIONS_H
