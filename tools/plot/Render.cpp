/*
 * Draws a function of two variables with cairo, as a heat map with contours and a colour bar or as
 * a curve with one variable held, and sends the result to a stream as PNG, SVG or PDF. render()
 * opens the surface, paints it white and hands a Canvas to drawHeatMap or drawLinePlot. Both
 * measure labels to find the margins, settle the plot rectangle and the scale in a shared Picture,
 * then draw axes and title around the data. Cairo's output returns through the write callback into
 * a Sink, and check() turns failures into OutputError.
 */
#include "Render.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Colormap.h"
#include "Contours.h"
#include "Output.h"
#include "Ticks.h"

namespace quorlin::plot {

namespace {

constexpr double pi = 3.14159265358979323846;

// Sizes of text and lines, grown with the picture from those of 800x600 and
// never below a readable minimum.
struct Style {
    double font;
    double title;
    // Length of a tick mark; together with gap it enters both the drawing offsets and the margin
    // functions, so a change here moves both alike.
    double tick;
    double gap;
    double line;
    double margin;
};

Style styleFor(int width, int height) {
    const double unit = std::min(width / 800.0, height / 600.0);
    Style style{};
    style.font = std::max(10.0, 13.0 * unit);
    style.title = style.font * 1.3;
    style.tick = style.font * 0.4;
    style.gap = style.font * 0.4;
    style.line = std::max(1.0, style.font / 13.0);
    style.margin = style.font;
    return style;
}

constexpr Rgb ink{0.15, 0.15, 0.15};
constexpr Rgb faint{0.45, 0.45, 0.45};
constexpr Rgb gridColour{0.88, 0.88, 0.88};
constexpr Rgb curveColour{0.12, 0.40, 0.70};

enum class Anchor { Top, Middle, Baseline };

// Text and lines on one cairo context.
class Canvas {
public:
    // Borrows the context without taking a reference, so the context must outlive the canvas.
    explicit Canvas(cairo_t* cr) : cr_(cr) {}

    cairo_t* context() const { return cr_; }

    // Selects the font for later calls of width() and text(). cairo_restore brings back the
    // context's font but not size_, so call this outside a save and restore pair, or the two
    // disagree and text() places its baseline wrongly.
    void font(double size, bool italic = false) {
        cairo_select_font_face(cr_, "sans-serif",
                               italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                               CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr_, size);
        size_ = size;
    }

    double width(const std::string& text) const {
        cairo_text_extents_t extents;
        cairo_text_extents(cr_, text.c_str(), &extents);
        // The advance, unlike the ink width, counts spaces, which matters for the title's note
        // since it begins with three of them.
        return extents.x_advance;
    }

    // Draws text with its horizontal position `align` (0 left, 0.5 centre, 1
    // right) at x, and its top, middle of the digits or baseline at y.
    void text(const std::string& text, double x, double y, double align, Anchor anchor,
              const Rgb& colour) {
        // Cairo places text by its baseline, so the other anchors are turned into one by fixed
        // shares of the font size. With size 13 and y = 100, Top gives a baseline of 109.88 and
        // Middle one of 104.68.
        double baseline = y;
        if (anchor == Anchor::Top) {
            baseline = y + 0.76 * size_;
        } else if (anchor == Anchor::Middle) {
            baseline = y + 0.36 * size_;
        }
        colourIn(colour);
        cairo_move_to(cr_, x - width(text) * align, baseline);
        cairo_show_text(cr_, text.c_str());
        // Showing text leaves a current point behind it; dropping that keeps it out of the next
        // path.
        cairo_new_path(cr_);
    }

    void colourIn(const Rgb& colour, double alpha = 1) {
        cairo_set_source_rgba(cr_, colour.r, colour.g, colour.b, alpha);
    }

    // Strokes with the colour and line width set at the time, and takes along whatever path is
    // already open on the context; so finish or clear a path before calling this.
    void line(double x0, double y0, double x1, double y1) {
        cairo_move_to(cr_, x0, y0);
        cairo_line_to(cr_, x1, y1);
        cairo_stroke(cr_);
    }

    void frame(const Rect& r) {
        cairo_rectangle(cr_, r.left, r.top, r.width, r.height);
        cairo_stroke(cr_);
    }

private:
    cairo_t* cr_;
    // Must match the size last given to cairo, since text() derives baselines from it.
    double size_ = 10;
};

// The middle of the i-th of n equal cells of a range; the factor is exact for
// the middle cell of an odd n, so that cell's value is exactly the range's
// middle when that is representable.
double cellCentre(Interval range, std::size_t i, std::size_t n) {
    return range.lo + (range.hi - range.lo) *
                          ((2.0 * static_cast<double>(i) + 1) / (2.0 * static_cast<double>(n)));
}

// Where v lies along [lo, hi]: 0 at lo, 1 at hi. By halves when hi - lo or
// v - lo overflows, as for ranges of values near the largest doubles.
double fraction(double v, double lo, double hi) {
    const double width = hi - lo;
    const double offset = v - lo;
    if (std::isfinite(width) && std::isfinite(offset)) {
        return offset / width;
    }
    // With lo = -1.5e308, hi = 1.5e308 and v = 0 the width overflows to infinity; by halves it is
    // 0.75e308 / 1.5e308 = 0.5.
    return (v / 2 - lo / 2) / (hi / 2 - lo / 2);
}

// The count is cut to a whole number: a length of 506 at a spacing of 39 asks for 12 ticks. The
// minimum of 2 is also where horizontalTicks stops its search.
int tickCount(double length, double spacing) {
    return std::max(2, static_cast<int>(length / spacing));
}

// Measures in the canvas's current font, so select the font of the tick labels first. Without
// ticks the result is 0.
double widest(Canvas& canvas, const Ticks& ticks) {
    double result = 0;
    for (const std::string& label : tickLabels(ticks)) {
        result = std::max(result, canvas.width(label));
    }
    return result;
}

// Ticks along a horizontal axis whose labels, side by side, leave at least a
// third of their width between them.
Ticks horizontalTicks(Canvas& canvas, Interval range, double length, double spacing) {
    // Asks for fewer ticks until the labels fit, measuring afresh since the labels change with the
    // ticks. Eight labels of at most 40 units need 40 * 1.33 * 8 = 425.6, which fits a length of
    // 500 but not 400. At a count of 2 the ticks are taken even if too wide, so the loop ends.
    for (int count = tickCount(length, spacing);; --count) {
        Ticks ticks = chooseTicks(range.lo, range.hi, count);
        const double room = widest(canvas, ticks) * 1.33 * static_cast<double>(ticks.values.size());
        if (count <= 2 || room <= length) {
            return ticks;
        }
    }
}

// For a heat map both intervals are variables; for a line plot x is the free variable, whichever
// of the two that is, and y is the span of the function's values.
struct Axes {
    Interval x;
    Interval y;
    std::string xName;
    std::string yName;
    bool grid = false;
};

// Frame, ticks, tick labels and names of the two axes around `plot`.
void drawAxes(Canvas& canvas, const Style& style, const Rect& plot, const Axes& axes) {
    cairo_t* cr = canvas.context();
    canvas.font(style.font);
    const Ticks xTicks = horizontalTicks(canvas, axes.x, plot.width, style.font * 5);
    const Ticks yTicks = chooseTicks(axes.y.lo, axes.y.hi, tickCount(plot.height, style.font * 3));
    auto xAt = [&](double v) { return plot.left + fraction(v, axes.x.lo, axes.x.hi) * plot.width; };
    auto yAt = [&](double v) {
        // Cairo's y grows downwards, so the fraction is taken off the bottom edge.
        return plot.bottom() - fraction(v, axes.y.lo, axes.y.hi) * plot.height;
    };
    cairo_set_line_width(cr, style.line);
    // The grid goes first so that the ticks and the frame lie over it.
    if (axes.grid) {
        canvas.colourIn(gridColour);
        for (const double v : xTicks.values) {
            canvas.line(xAt(v), plot.top, xAt(v), plot.bottom());
        }
        for (const double v : yTicks.values) {
            canvas.line(plot.left, yAt(v), plot.right(), yAt(v));
        }
    }
    const std::vector<std::string> xLabels = tickLabels(xTicks);
    for (std::size_t k = 0; k < xTicks.values.size(); ++k) {
        const double at = xAt(xTicks.values[k]);
        canvas.colourIn(ink);
        canvas.line(at, plot.bottom(), at, plot.bottom() + style.tick);
        canvas.text(xLabels[k], at, plot.bottom() + style.tick + style.gap, 0.5, Anchor::Top, ink);
    }
    const std::vector<std::string> yLabels = tickLabels(yTicks);
    for (std::size_t k = 0; k < yTicks.values.size(); ++k) {
        const double at = yAt(yTicks.values[k]);
        canvas.colourIn(ink);
        canvas.line(plot.left - style.tick, at, plot.left, at);
        canvas.text(yLabels[k], plot.left - style.tick - style.gap, at, 1, Anchor::Middle, ink);
    }
    canvas.colourIn(ink);
    canvas.frame(plot);

    canvas.font(style.font * 1.1, true);
    canvas.text(axes.xName, plot.left + plot.width / 2,
                plot.bottom() + style.tick + 2 * style.gap + style.font * 1.1, 0.5, Anchor::Top,
                ink);
    // The value labels were drawn in the upright font, so their width must be measured in it; the
    // italic font is then selected again for the name.
    canvas.font(style.font);
    const double labels = widest(canvas, yTicks);
    canvas.font(style.font * 1.1, true);
    cairo_save(cr);
    cairo_translate(cr, plot.left - style.tick - 2 * style.gap - labels,
                    plot.top + plot.height / 2);
    // A quarter turn against the clock makes the name read upwards. After the shift of the origin,
    // 0, 0 is the middle of the plot's height, just left of the widest label; the restore undoes
    // both.
    cairo_rotate(cr, -pi / 2);
    canvas.text(axes.yName, 0, 0, 0.5, Anchor::Baseline, ink);
    cairo_restore(cr);
}

// The expression over the plot, made smaller or cut short to fit the
// picture's width, with an optional note after it in grey.
// The held variables for the title's note: "c = 2, d = 0.5", or empty.
std::string heldNote(const Options& options) {
    std::string text;
    for (const Setting& s : options.settings) {
        text += (text.empty() ? "" : ", ") + s.name + " = " + numberLabel(s.value);
    }
    return text;
}

// Tries three steps in turn: shrink the font, drop the note, cut the title. The note is thus lost
// before a single character of the expression is.
void drawTitle(Canvas& canvas, const Style& style, const Rect& plot, double pictureWidth,
               const std::string& title, const std::string& note) {
    const double room = pictureWidth - 2 * style.margin;
    double size = style.title;
    canvas.font(size);
    std::string text = title;
    std::string suffix = note.empty() ? std::string() : "   " + note;
    // Measures afresh at every call, because both the font and the two strings change between the
    // calls below.
    auto total = [&] { return canvas.width(text) + canvas.width(suffix); };
    if (total() > room) {
        // Scales by the excess, but not below 0.8 of the text font. In an 800 wide picture the
        // room is 774: a title of size 16.9 that takes 1000 shrinks to 13.1, while one that takes
        // 2000 would need 6.5 and stops at 10.4.
        size = std::max(style.font * 0.8, size * room / total());
        canvas.font(size);
    }
    if (total() > room) {
        suffix.clear();
    }
    if (total() > room) {
        // Cut at character boundaries until the rest and an ellipsis fit.
        const std::string ellipsis = "\u2026";
        while (text.size() > 1 && canvas.width(text + ellipsis) > room) {
            // A byte 10xxxxxx continues a character: drop back to its start.
            unsigned char dropped = 0;
            do {
                dropped = static_cast<unsigned char>(text.back());
                text.pop_back();
            } while (text.size() > 1 && (dropped & 0xC0) == 0x80);
        }
        text += ellipsis;
    }
    const double width = total();
    double left = plot.left + plot.width / 2 - width / 2;
    // Centred over the plot, not the picture, then pushed inside the margins. The inner max keeps
    // the upper bound from falling below the lower one, which std::clamp requires.
    left =
        std::clamp(left, style.margin, std::max(style.margin, pictureWidth - style.margin - width));
    const double baseline = style.margin + size * 0.9;
    canvas.text(text, left, baseline, 0, Anchor::Baseline, ink);
    if (!suffix.empty()) {
        canvas.text(suffix, left + canvas.width(text), baseline, 0, Anchor::Baseline, faint);
    }
}

// drawTitle sets its baseline within this height; at 800x600 it is 13 + 16.9 * 1.4 = 36.66.
double titleHeight(const Style& style) { return style.margin + style.title * 1.4; }

// Mirrors the offsets in drawAxes: tick, gap, tick labels, gap, axis name and the outer margin.
// Change both together, or the name runs off the picture. At 800x600 this is 57.2.
double bottomMargin(const Style& style) {
    return style.tick + 2 * style.gap + style.font * 1.1 * 2 + style.margin;
}

// The counterpart for the left side: labelWidth must be the widest label in the text font, as
// drawAxes measures it when placing the vertical name.
double leftMargin(const Style& style, double labelWidth) {
    return style.margin + style.font * 1.1 + 2 * style.gap + labelWidth + style.tick;
}

// Samples of the function on a coarse grid, to size the colour bar's labels
// before the plot area, and so the full grid, is known.
Scale previewScale(const Options& options, const Sampler& sampler) {
    constexpr std::size_t columns = 81;
    constexpr std::size_t rows = 61;
    std::vector<double> xs(columns * rows);
    std::vector<double> ys(columns * rows);
    std::vector<double> values(columns * rows);
    for (std::size_t j = 0; j < rows; ++j) {
        for (std::size_t i = 0; i < columns; ++i) {
            xs[j * columns + i] = cellCentre(options.x, i, columns);
            ys[j * columns + i] = cellCentre(options.y, j, rows);
        }
    }
    sampler(xs.data(), ys.data(), values.data(), values.size());
    return chooseScale(values.data(), values.size());
}

// A range from the command line wins outright, even over the symmetric span of the diverging map.
Interval colourSpan(const Options& options, Interval found) {
    if (options.range) {
        return *options.range;
    }
    return options.colormap == ColormapKind::Diverging ? symmetric(found) : found;
}

// Returns the values row by row from the top, the order in which colourImage reads them. columns
// must not be 0, since the block size divides by it; drawHeatMap's odd() gives at least 1.
std::vector<double> evaluateGrid(const Sampler& sampler, const Options& options,
                                 std::size_t columns, std::size_t rows) {
    std::vector<double> values(columns * rows);
    std::vector<double> column(columns);
    for (std::size_t i = 0; i < columns; ++i) {
        column[i] = cellCentre(options.x, i, columns);
    }
    // Blocks of whole rows keep the coordinate arrays small.
    const std::size_t rowsPerBlock = std::max<std::size_t>(1, (std::size_t{1} << 20) / columns);
    std::vector<double> xs(rowsPerBlock * columns);
    std::vector<double> ys(rowsPerBlock * columns);
    for (std::size_t first = 0; first < rows; first += rowsPerBlock) {
        const std::size_t count = std::min(rowsPerBlock, rows - first);
        for (std::size_t j = 0; j < count; ++j) {
            // Row 0 is the top, at the largest y.
            const double y = cellCentre(options.y, rows - 1 - (first + j), rows);
            std::copy(column.begin(), column.end(),
                      xs.begin() + static_cast<std::ptrdiff_t>(j * columns));
            std::fill_n(ys.begin() + static_cast<std::ptrdiff_t>(j * columns), columns, y);
        }
        sampler(xs.data(), ys.data(), values.data() + first * columns, count * columns);
    }
    return values;
}

// Packs a colour in cairo's 32-bit layout, with red in bits 16 to 23 and blue lowest. A channel of
// 0.15 becomes 38.25, rounded to 38 or 0x26, so `ink` gives 0xff262626.
std::uint32_t pixel(const Rgb& c) {
    auto channel = [](double v) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    return 0xff000000u | channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b);
}

// Cairo's objects are reference counted: these deleters give up one reference, and the object goes
// when the last holder does.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct PatternDeleter {
    void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;
using Pattern = std::unique_ptr<cairo_pattern_t, PatternDeleter>;

// The heat map's colours, one pixel per value.
Surface colourImage(const std::vector<double>& values, std::size_t columns, std::size_t rows,
                    Interval span, ColormapKind kind) {
    Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(columns),
                                             static_cast<int>(rows)));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) {
        throw OutputError(cairo_status_to_string(cairo_surface_status(image.get())));
    }
    constexpr int shades = 1024;
    // Colours are computed once per shade and then looked up, which spares a call of colormap for
    // every pixel.
    std::array<std::uint32_t, shades> table{};
    for (int k = 0; k < shades; ++k) {
        table[static_cast<std::size_t>(k)] = pixel(colormap(kind, k / double(shades - 1)));
    }
    const std::uint32_t missing = pixel(nonFiniteColour());
    // Cairo requires a flush before its pixels are touched directly, and mark_dirty afterwards so
    // that it does not draw from stale copies.
    cairo_surface_flush(image.get());
    unsigned char* data = cairo_image_surface_get_data(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    for (std::size_t j = 0; j < rows; ++j) {
        // Rows are found by cairo's stride in bytes, which can exceed four times the width.
        auto* row =
            reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(j) * stride);
        for (std::size_t i = 0; i < columns; ++i) {
            const double v = values[j * columns + i];
            // Must come before the lookup: a NaN passes through the clamp, and the index made from
            // it would be meaningless.
            if (!std::isfinite(v)) {
                row[i] = missing;
                continue;
            }
            // Values beyond the span take the end colours. A fraction of 0.5 gives 511.5, rounded
            // to shade 512; the clamp keeps the index within 0 to 1023.
            const double t = std::clamp(fraction(v, span.lo, span.hi), 0.0, 1.0);
            row[i] = table[static_cast<std::size_t>(std::lround(t * (shades - 1)))];
        }
    }
    cairo_surface_mark_dirty(image.get());
    return image;
}

// The colour bar beside the plot: the map from bottom to top, a pointed end
// where values are clipped, the contour levels as lines across it, ticks, and
// a grey swatch for values that are not finite when there are any.
Rect drawColourBar(Canvas& canvas, const Style& style, const Rect& plot, const Picture& picture,
                   ColormapKind kind) {
    cairo_t* cr = canvas.context();
    const double swatch = style.font * 1.1;
    const double width = style.font * 1.1;
    const double point = width * 0.9;  // length of a pointed end
    Rect bar;
    bar.left = plot.right() + style.font * 1.2;
    bar.width = width;
    bar.top = plot.top + (picture.scale.clippedHigh ? point : 0);
    double bottom = plot.bottom();
    // The bar is shortened so that the swatch and any pointed end stay within the plot's height.
    // With a font of 13 the swatch takes 14.3 + 10.4 = 24.7 and a lower point another 12.87.
    if (picture.nonFinite > 0) {
        bottom -= swatch + style.font * 0.8;
    }
    bottom -= picture.scale.clippedLow ? point : 0;
    bar.height = bottom - bar.top;

    constexpr int stops = 64;
    // Runs from the bottom upwards, so that stop 0 is the low end of the scale.
    Pattern gradient(cairo_pattern_create_linear(0, bar.bottom(), 0, bar.top));
    for (int k = 0; k <= stops; ++k) {
        const double t = k / double(stops);
        const Rgb c = colormap(kind, t);
        cairo_pattern_add_color_stop_rgb(gradient.get(), t, c.r, c.g, c.b);
    }
    cairo_rectangle(cr, bar.left, bar.top, bar.width, bar.height);
    cairo_set_source(cr, gradient.get());
    cairo_fill(cr);

    // The outline, with the pointed ends in the end colours.
    auto end = [&](double base, double tip, double t) {
        const Rgb c = colormap(kind, t);
        cairo_move_to(cr, bar.left, base);
        cairo_line_to(cr, bar.left + bar.width / 2, tip);
        cairo_line_to(cr, bar.right(), base);
        cairo_close_path(cr);
        canvas.colourIn(c);
        // Preserving the path lets the same triangle be outlined after it is filled.
        cairo_fill_preserve(cr);
        canvas.colourIn(ink);
        cairo_set_line_width(cr, style.line);
        cairo_stroke(cr);
    };
    if (picture.scale.clippedHigh) {
        end(bar.top, bar.top - point, 1);
    }
    if (picture.scale.clippedLow) {
        end(bar.bottom(), bar.bottom() + point, 0);
    }
    const Interval span = picture.scale.span;
    // The same mapping as the image's colours, so a level or tick stands at its own colour on the
    // bar.
    auto yAt = [&](double v) { return bar.bottom() - fraction(v, span.lo, span.hi) * bar.height; };
    cairo_set_line_width(cr, style.line);
    canvas.colourIn(ink, 0.6);
    for (const double level : picture.levels) {
        canvas.line(bar.left, yAt(level), bar.right(), yAt(level));
    }
    canvas.colourIn(ink);
    canvas.frame(bar);

    canvas.font(style.font);
    const Ticks ticks = chooseTicks(span.lo, span.hi, tickCount(bar.height, style.font * 2.5));
    const std::vector<std::string> labels = tickLabels(ticks);
    for (std::size_t k = 0; k < ticks.values.size(); ++k) {
        const double at = yAt(ticks.values[k]);
        canvas.colourIn(ink);
        canvas.line(bar.right(), at, bar.right() + style.tick, at);
        canvas.text(labels[k], bar.right() + style.tick + style.gap, at, 0, Anchor::Middle, ink);
    }
    if (picture.nonFinite > 0) {
        const Rect box{bar.left, plot.bottom() - swatch, swatch, swatch};
        const Rgb grey = nonFiniteColour();
        cairo_rectangle(cr, box.left, box.top, box.width, box.height);
        canvas.colourIn(grey);
        cairo_fill(cr);
        canvas.colourIn(ink);
        canvas.frame(box);
        canvas.text("not finite", box.right() + style.gap, box.top + box.height / 2, 0,
                    Anchor::Middle, ink);
    }
    return bar;
}

void drawHeatMap(Canvas& canvas, const Options& options, const Sampler& sampler, Picture& picture) {
    cairo_t* cr = canvas.context();
    const Style style = styleFor(options.width, options.height);

    // The right margin holds the colour bar and its labels, sized from a
    // preview of the values.
    canvas.font(style.font);
    const Interval preview = colourSpan(options, previewScale(options, sampler).span);
    // The real bar's ticks come later from the full grid and may have other labels, so a typical
    // short negative number sets a minimum width.
    const double barLabels = std::max(widest(canvas, chooseTicks(preview.lo, preview.hi, 12)),
                                      canvas.width("\u22120.00"));
    // Room for whichever is wider, the tick labels or the swatch's text. The text is allowed for
    // even when all values turn out finite, as that is not known yet.
    const double right = style.font * 1.2 +
                         std::max(style.font * 1.1 + style.tick + style.gap + barLabels,
                                  style.font * 1.1 + style.gap + canvas.width("not finite")) +
                         style.margin;
    const double top = titleHeight(style);
    const double bottom = bottomMargin(style);
    const Ticks yTicks = chooseTicks(options.y.lo, options.y.hi,
                                     tickCount(options.height - top - bottom, style.font * 3));
    const double left = leftMargin(style, widest(canvas, yTicks));

    // Whole units, an odd number each way.
    auto odd = [](double length) {
        auto n = static_cast<long>(std::floor(length));
        return std::max(1L, n % 2 == 0 ? n - 1 : n);
    };
    const auto columns = static_cast<std::size_t>(odd(options.width - left - right));
    const auto rows = static_cast<std::size_t>(odd(options.height - top - bottom));
    // Whole coordinates make one value cover exactly one unit, so the image is not resampled
    // between pixels in a PNG.
    picture.plot = {std::round(left), std::round(top), static_cast<double>(columns),
                    static_cast<double>(rows)};
    const Rect& plot = picture.plot;

    const std::vector<double> values = evaluateGrid(sampler, options, columns, rows);
    picture.nonFinite = static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }));
    const Scale found = chooseScale(values.data(), values.size());
    // A given or symmetric span replaces the chosen one, and the values go to fixedScale with it.
    // The colour bar, levels and image below all use this one scale.
    picture.scale = options.range || options.colormap == ColormapKind::Diverging
                        ? fixedScale(colourSpan(options, found.span), values.data(), values.size())
                        : found;
    picture.levels = contourLevels(picture.scale.span, options.levels);

    const Surface image = colourImage(values, columns, rows, picture.scale.span, options.colormap);
    // The clip keeps contour strokes from spilling over the frame; the restore lifts it before the
    // ticks and labels outside the plot are drawn.
    cairo_save(cr);
    cairo_rectangle(cr, plot.left, plot.top, plot.width, plot.height);
    cairo_clip(cr);
    cairo_set_source_surface(cr, image.get(), plot.left, plot.top);
    // Applies to the source now set, so it must follow cairo_set_source_surface. Without it,
    // viewers that enlarge an SVG or PDF may blend neighbouring values.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);

    // Contour lines through the centres of the units.
    cairo_set_line_width(cr, style.line * 0.9);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    canvas.colourIn({0, 0, 0}, 0.45);
    for (const double level : picture.levels) {
        // A cell whose values run past both ends of the scale holds a pole.
        for (const Polyline& line : contourLines(values.data(), columns, rows, level,
                                                 picture.scale.span.lo, picture.scale.span.hi)) {
            // Contour coordinates count from the centre of the first cell, hence the half unit.
            // line[0] is read without a test, so a polyline must hold at least one point.
            cairo_move_to(cr, plot.left + line[0].column + 0.5, plot.top + line[0].row + 0.5);
            for (std::size_t k = 1; k < line.size(); ++k) {
                cairo_line_to(cr, plot.left + line[k].column + 0.5, plot.top + line[k].row + 0.5);
            }
        }
        // One stroke for all lines of a level: where they touch, the translucent black is laid
        // down once and not twice.
        cairo_stroke(cr);
    }
    cairo_restore(cr);

    drawAxes(canvas, style, plot,
             {options.x, options.y, options.variables[0], options.variables[1], false});
    picture.colourBar = drawColourBar(canvas, style, plot, picture, options.colormap);
    drawTitle(canvas, style, plot, options.width, options.expression, heldNote(options));
}

void drawLinePlot(Canvas& canvas, const Options& options, const Sampler& sampler,
                  Picture& picture) {
    cairo_t* cr = canvas.context();
    const Style style = styleFor(options.width, options.height);
    // Holding y means running along x. parseOptions rejects both being held; if both were set, y
    // would win here.
    const bool alongX = options.fixedY.has_value();
    const Interval axis = alongX ? options.x : options.y;
    const double fixed = alongX ? *options.fixedY : *options.fixedX;

    // Two samples per unit of width.
    const auto count = static_cast<std::size_t>(std::max(400, 2 * options.width));
    std::vector<double> along(count);
    std::vector<double> other(count, fixed);
    std::vector<double> values(count);
    for (std::size_t k = 0; k < count; ++k) {
        // Divides by count - 1, so that the samples include both ends of the axis, unlike
        // cellCentre.
        along[k] = axis.lo + (axis.hi - axis.lo) * (static_cast<double>(k) / double(count - 1));
    }
    if (alongX) {
        sampler(along.data(), other.data(), values.data(), count);
    } else {
        sampler(other.data(), along.data(), values.data(), count);
    }
    picture.nonFinite = static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }));
    if (options.range) {
        picture.scale = fixedScale(*options.range, values.data(), count);
    } else {
        picture.scale = chooseScale(values.data(), count);
        // A little room above and below the curve.
        Interval& span = picture.scale.span;
        // A twentieth of the span at either end: values from 0 to 10 are shown from -0.5 to 10.5.
        // Halving first avoids overflow, and the limits of DBL_MAX keep the padded ends finite. A
        // range given by the user is not padded.
        const double pad = (span.hi / 2 - span.lo / 2) * 0.1;
        span = {std::max(span.lo - pad, -DBL_MAX), std::min(span.hi + pad, DBL_MAX)};
    }
    const Interval span = picture.scale.span;

    canvas.font(style.font);
    const double top = titleHeight(style);
    const double bottom = bottomMargin(style);
    const Ticks valueTicks =
        chooseTicks(span.lo, span.hi, tickCount(options.height - top - bottom, style.font * 3));
    const double left = leftMargin(style, widest(canvas, valueTicks));
    const double right = style.margin * 2;
    picture.plot = {left, top, options.width - left - right, options.height - top - bottom};
    const Rect& plot = picture.plot;

    const std::string& name = alongX ? options.variables[0] : options.variables[1];
    const std::string& fixedName = alongX ? options.variables[1] : options.variables[0];
    const std::string fixedText = fixedName + " = " + numberLabel(fixed);
    // Drawn before the curve, so that the curve lies over the grid and the frame.
    drawAxes(canvas, style, plot, {axis, span, name, "f", true});

    cairo_save(cr);
    cairo_rectangle(cr, plot.left, plot.top, plot.width, plot.height);
    cairo_clip(cr);
    auto xAt = [&](double t) { return plot.left + fraction(t, axis.lo, axis.hi) * plot.width; };
    // Values far outside are held one plot height beyond the edge, which
    // moves the visible part of a steep segment by less than a sample.
    const double reach = span.hi - span.lo;
    auto yAt = [&](double v) {
        const double held = std::clamp(v, span.lo - reach, span.hi + reach);
        return plot.bottom() - fraction(held, span.lo, span.hi) * plot.height;
    };
    // True while the last sample was finite and the path can go on from it; a gap in the values
    // therefore shows as a gap in the curve.
    bool drawing = false;
    for (std::size_t k = 0; k < count; ++k) {
        const double v = values[k];
        if (!std::isfinite(v)) {
            drawing = false;
            continue;
        }
        // A jump from beyond one edge to beyond the other is a pole, not a
        // steep part of the curve.
        const bool jump =
            k > 0 && std::isfinite(values[k - 1]) &&
            ((values[k - 1] > span.hi && v < span.lo) || (values[k - 1] < span.lo && v > span.hi));
        if (!drawing || jump) {
            cairo_move_to(cr, xAt(along[k]), yAt(v));
            // A lone point shows as a dot.
            cairo_line_to(cr, xAt(along[k]), yAt(v));
            drawing = true;
        } else {
            cairo_line_to(cr, xAt(along[k]), yAt(v));
        }
    }
    canvas.colourIn(curveColour);
    cairo_set_line_width(cr, std::max(1.5, style.line * 2));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_stroke(cr);
    cairo_restore(cr);

    const std::string held = heldNote(options);
    drawTitle(canvas, style, plot, options.width, options.expression,
              "at " + fixedText + (held.empty() ? "" : ", " + held));
}

// Passes cairo's output to a stream, or gathers it when `buffer` is set.
struct Sink {
    std::FILE* out;
    std::string* buffer;
    int error = 0;  // errno of a failed write
};

// Cairo calls this for every piece of output. Its status can say just that a write failed, so the
// reason is kept in the sink for check(). errno may be 0 after a short write, and EIO then stands
// in, as 0 would read as no error.
cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<Sink*>(closure);
    if (sink->buffer != nullptr) {
        sink->buffer->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    }
    if (std::fwrite(data, 1, length, sink->out) != length) {
        sink->error = errno != 0 ? errno : EIO;
        return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
}

// Works byte by byte; the bytes of a multi-byte UTF-8 character are all 0x80 or above and pass
// unchanged. "a<b" becomes "a&lt;b", and a line break becomes "?".
std::string xmlEscaped(const std::string& text) {
    std::string result;
    for (const char c : text) {
        switch (c) {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '"': result += "&quot;"; break;
            default:
                // Control bytes other than tab cannot appear in XML 1.0.
                result += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '?' : c;
        }
    }
    return result;
}

// A failed write is reported with the system's reason, anything else with
// cairo's.
void check(cairo_status_t status, const Sink& sink) {
    if (sink.error != 0) {
        throw OutputError(std::strerror(sink.error));
    }
    if (status != CAIRO_STATUS_SUCCESS) {
        throw OutputError(cairo_status_to_string(status));
    }
}

}  // namespace

// The levels divide the span into n + 1 equal parts and leave out its ends: 0 to 9 with n = 8
// gives 1, 2 and so on to 8. With n = 0 there are none.
std::vector<double> contourLevels(Interval span, int n) {
    std::vector<double> levels;
    const bool wide = !std::isfinite(span.hi - span.lo);
    for (int k = 1; k <= n; ++k) {
        const double f = k / double(n + 1);
        // By halves when the span is wider than a double holds.
        levels.push_back(wide ? 2 * (span.lo / 2 + (span.hi / 2 - span.lo / 2) * f)
                              : span.lo + (span.hi - span.lo) * f);
    }
    return levels;
}

// Writes to `out` but neither flushes nor closes it, so a late failure of the stream is for the
// caller to notice. On an exception part of the output may already be written.
Picture render(const Options& options, const Sampler& sampler, std::FILE* out) {
    std::string svg;
    // Declared before the surface, and so destroyed after it: cairo may still call write with this
    // sink while an unfinished surface is being destroyed.
    Sink sink{out, options.format == Format::Svg ? &svg : nullptr};
    Surface surface;
    switch (options.format) {
        case Format::Png:
            surface.reset(
                cairo_image_surface_create(CAIRO_FORMAT_RGB24, options.width, options.height));
            break;
        case Format::Svg:
            surface.reset(
                cairo_svg_surface_create_for_stream(write, &sink, options.width, options.height));
            break;
        case Format::Pdf:
            surface.reset(
                cairo_pdf_surface_create_for_stream(write, &sink, options.width, options.height));
            cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE,
                                           options.expression.c_str());
            cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR,
                                           "quorlin-plot");
            break;
    }
    check(cairo_surface_status(surface.get()), sink);
    const Context cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    // A new RGB24 image starts out black, so the white must be painted before anything else.
    cairo_paint(cr.get());

    Canvas canvas(cr.get());
    Picture picture;
    if (options.linePlot()) {
        drawLinePlot(canvas, options, sampler, picture);
    } else {
        drawHeatMap(canvas, options, sampler, picture);
    }
    // A cairo context keeps its first error and ignores later drawing, so one test here covers all
    // the calls made on it.
    check(cairo_status(cr.get()), sink);
    if (options.format == Format::Png) {
        check(cairo_surface_write_to_png_stream(surface.get(), write, &sink), sink);
    }
    // Finishing makes cairo emit what remains of an SVG or PDF. The status must be read after it,
    // and `svg` is complete only from here on.
    cairo_surface_finish(surface.get());
    check(cairo_surface_status(surface.get()), sink);
    if (options.format == Format::Svg) {
        // The expression as the document's title, which viewers show and
        // search, since the drawn text is glyph outlines.
        const auto start = svg.find("<svg");
        // The title goes right after the end of the opening svg tag. If no such tag is found, the
        // document is written unchanged.
        const auto close = start == std::string::npos ? start : svg.find('>', start);
        if (close != std::string::npos) {
            svg.insert(close + 1, "\n<title>" + xmlEscaped(options.expression) + "</title>");
        }
        if (std::fwrite(svg.data(), 1, svg.size(), out) != svg.size()) {
            throw OutputError(std::strerror(errno != 0 ? errno : EIO));
        }
    }
    return picture;
}

}  // namespace quorlin::plot
