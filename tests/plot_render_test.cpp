// Pictures of quorlin-plot read back: the heat map's colours follow the
// function, contour lines lie where the function takes their levels, values
// that are not finite have their own colour, line plots cross where the
// function is zero, and the vector formats are what they claim to be.

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "Colormap.h"
#include "Expression.h"
#include "Function.h"
#include "Options.h"
#include "Output.h"
#include "Render.h"

namespace {

using namespace quorlin::plot;

std::string temporaryPath(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two runs of the suite at once apart.
    std::string file = "plot_render_" + std::to_string(::getpid()) + "_" + info->test_suite_name() +
                       "_" + info->name() + "_" + name;
    // Parametrised tests have slashes in their names.
    for (char& c : file) {
        c = c == '/' ? '_' : c;
    }
    return ::testing::TempDir() + file;
}

// A picture in memory, from a PNG file.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    // A colour outside [0, 1] off the picture, so that a test on a picture
    // that failed to render fails on its values instead of crashing.
    Rgb at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            return {-1, -1, -1};
        }
        const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
        return {((p >> 16) & 0xff) / 255.0, ((p >> 8) & 0xff) / 255.0, (p & 0xff) / 255.0};
    }
};

Image readPng(const std::string& path) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    Image image;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        image.width = cairo_image_surface_get_width(surface);
        image.height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < image.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(
                data + static_cast<std::ptrdiff_t>(y) * stride);
            image.pixels.insert(image.pixels.end(), row, row + image.width);
        }
    }
    cairo_surface_destroy(surface);
    return image;
}

Sampler samplerOf(const Function& f) {
    return [&f](const double* x, const double* y, double* r, std::size_t n) {
        f.evaluate(x, y, r, n);
    };
}

struct Rendered {
    Picture picture;
    std::string path;
};

Rendered renderFile(Options options, const Sampler& sampler, const std::string& name) {
    options.output = temporaryPath(name);
    options.format = parseOptions({"x", "-o", options.output}).format;
    std::FILE* out = std::fopen(options.output.c_str(), "wb");
    EXPECT_NE(out, nullptr) << options.output;
    Rendered result{render(options, sampler, out), options.output};
    EXPECT_EQ(std::fclose(out), 0);
    return result;
}

struct RenderedPng {
    Picture picture;
    Image image;
};

RenderedPng renderPng(const Options& options) {
    const Function f(options.expression);
    Rendered r = renderFile(options, samplerOf(f), "picture.png");
    RenderedPng result{r.picture, readPng(r.path)};
    std::remove(r.path.c_str());
    EXPECT_EQ(result.image.width, options.width);
    EXPECT_EQ(result.image.height, options.height);
    return result;
}

Options heatMap(const std::string& expression, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments{expression};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return parseOptions(arguments);
}

// Position along a colour map of the nearest of its colours, and how near.
struct Shade {
    double t;
    double distance;
};

Shade nearestShade(ColormapKind kind, const Rgb& c) {
    constexpr int n = 2048;
    Shade best{0, 10};
    for (int k = 0; k <= n; ++k) {
        const double d = distance(colormap(kind, k / double(n)), c);
        if (d < best.distance) {
            best = {k / double(n), d};
        }
    }
    return best;
}

// The plot area's pixels, one unit in from its frame.
struct Inside {
    int left;
    int top;
    int right;   // exclusive
    int bottom;  // exclusive
};

Inside inside(const Picture& p) {
    return {static_cast<int>(p.plot.left) + 1, static_cast<int>(p.plot.top) + 1,
            static_cast<int>(p.plot.right()) - 1, static_cast<int>(p.plot.bottom()) - 1};
}

// --- Heat maps of linear functions -----------------------------------------

struct LinearCase {
    const char* expression;
    bool alongX;  // rises to the right (x) or upwards (y)
    ColormapKind kind;
    const char* size;
};

void PrintTo(const LinearCase& c, std::ostream* out) {
    *out << c.expression << " " << colormapName(c.kind) << " " << c.size;
}

class LinearHeatMap : public ::testing::TestWithParam<LinearCase> {};

// The colour rises along the map in one direction and is constant in the
// other, over the whole map.
TEST_P(LinearHeatMap, ColourFollowsTheCoordinate) {
    const LinearCase& c = GetParam();
    const RenderedPng r = renderPng(heatMap(
        c.expression, {"--levels", "0", "--size", c.size, "--colormap", colormapName(c.kind)}));
    const Inside in = inside(r.picture);
    const int along = c.alongX ? in.right - in.left : in.bottom - in.top;
    const int across = c.alongX ? in.bottom - in.top : in.right - in.left;
    // Pixel k along the rising direction, on line m across it.
    auto pixel = [&](int k, int m) {
        return c.alongX ? r.image.at(in.left + k, in.top + m)
                        : r.image.at(in.left + m, in.bottom - 1 - k);
    };
    std::vector<double> shades;
    for (int k = 0; k < along; ++k) {
        const Rgb first = pixel(k, 0);
        for (int m = 1; m < across; ++m) {
            ASSERT_EQ(distance(pixel(k, m), first), 0) << "line " << m << " at " << k;
        }
        const Shade s = nearestShade(c.kind, first);
        ASSERT_LT(s.distance, 0.01) << "not a colour of the map at " << k;
        shades.push_back(s.t);
    }
    for (std::size_t k = 1; k < shades.size(); ++k) {
        // Rounding to 8 bits may swap neighbouring shades, never more.
        EXPECT_GE(shades[k], shades[k - 1] - 0.004) << k;
    }
    EXPECT_LT(shades.front(), 0.02);
    EXPECT_GT(shades.back(), 0.98);
}

INSTANTIATE_TEST_SUITE_P(
    Functions, LinearHeatMap,
    ::testing::Values(LinearCase{"x", true, ColormapKind::Viridis, "800x600"},
                      LinearCase{"y", false, ColormapKind::Viridis, "800x600"},
                      LinearCase{"x", true, ColormapKind::Diverging, "400x300"},
                      LinearCase{"2*y+3", false, ColormapKind::Viridis, "801x599"},
                      LinearCase{"y/4", false, ColormapKind::Diverging, "600x800"},
                      LinearCase{"x/1000000", true, ColormapKind::Viridis, "1000x200"}));

// Values whose range is wider than a double can hold.
INSTANTIATE_TEST_SUITE_P(
    AllDoubles, LinearHeatMap,
    ::testing::Values(LinearCase{"x*pow(10,308)/3", true, ColormapKind::Viridis, "800x600"},
                      LinearCase{"y*pow(10,308)/3", false, ColormapKind::Diverging, "400x300"}));

TEST(HeatMap, PlotAreaHasOddSidesOfWholeUnits) {
    for (const char* size : {"800x600", "801x601", "400x300", "3840x2160", "200x200"}) {
        const Function f("x");
        Options options = heatMap("x", {"--size", size});
        const Rendered r = renderFile(options, samplerOf(f), "odd.png");
        std::remove(r.path.c_str());
        const Rect& p = r.picture.plot;
        EXPECT_EQ(p.left, std::floor(p.left)) << size;
        EXPECT_EQ(p.top, std::floor(p.top)) << size;
        EXPECT_EQ(static_cast<long>(p.width) % 2, 1) << size;
        EXPECT_EQ(static_cast<long>(p.height) % 2, 1) << size;
        EXPECT_LE(p.right(), options.width) << size;
        EXPECT_LE(r.picture.colourBar.right(), options.width) << size;
        // Most of the picture is the plot, from 400x300 up.
        if (options.width >= 400 && options.height >= 300) {
            EXPECT_GT(p.width * p.height, 0.45 * options.width * options.height) << size;
        }
    }
}

// --- Contour lines ---------------------------------------------------------

TEST(HeatMap, ContourLinesOfCirclesLieAtTheirRadii) {
    const RenderedPng r = renderPng(heatMap("x*x+y*y", {"--levels", "4"}));
    const Picture& p = r.picture;
    ASSERT_EQ(p.levels.size(), 4U);
    const double unitX = 10 / p.plot.width;
    const double unitY = 10 / p.plot.height;
    const Inside in = inside(p);
    std::vector<int> hits(p.levels.size());
    int stray = 0;
    for (int py = in.top; py < in.bottom; ++py) {
        for (int px = in.left; px < in.right; ++px) {
            const double x = -5 + (px - p.plot.left + 0.5) * unitX;
            const double y = 5 - (py - p.plot.top + 0.5) * unitY;
            const double t =
                (x * x + y * y - p.scale.span.lo) / (p.scale.span.hi - p.scale.span.lo);
            if (distance(r.image.at(px, py), colormap(ColormapKind::Viridis, t)) < 0.05) {
                continue;  // the map's own colour: no line here
            }
            const double radius = std::hypot(x, y);
            // Distance in pixels to the nearest expected circle.
            double nearest = 1e9;
            std::size_t which = 0;
            for (std::size_t k = 0; k < p.levels.size(); ++k) {
                const double d =
                    std::fabs(radius - std::sqrt(p.levels[k])) / std::max(unitX, unitY);
                if (d < nearest) {
                    nearest = d;
                    which = k;
                }
            }
            if (nearest <= 1.5) {
                ++hits[which];
            } else {
                ++stray;
            }
        }
    }
    EXPECT_EQ(stray, 0);
    for (std::size_t k = 0; k < p.levels.size(); ++k) {
        const double radius = std::sqrt(p.levels[k]);
        // A circle of this radius, as far as it lies inside the plot, is about
        // 2 pi r / unit pixels long; a quarter of that at the least.
        EXPECT_GT(hits[k], radius / unitX) << "level " << p.levels[k];
    }
}

// Evenly apart inside the span, also when it is wider than a double holds.
TEST(HeatMap, ContourLevelsDivideTheSpan) {
    const double most = std::numeric_limits<double>::max();
    const std::vector<std::pair<Interval, std::vector<double>>> cases = {
        {{0, 4}, {1, 2, 3}},
        {{-most, most}, {-most / 2, 0, most / 2}},
        {{-most, 0}, {-most * 0.75, -most / 2, -most / 4}},
    };
    for (const auto& [span, levels] : cases) {
        const std::vector<double> found = contourLevels(span, 3);
        ASSERT_EQ(found.size(), levels.size()) << span.lo << ":" << span.hi;
        for (std::size_t k = 0; k < levels.size(); ++k) {
            EXPECT_DOUBLE_EQ(found[k], levels[k]) << span.lo << ":" << span.hi;
        }
    }
}

TEST(HeatMap, NoLevelsNoLines) {
    const RenderedPng r = renderPng(heatMap("x*x+y*y", {"--levels", "0"}));
    EXPECT_TRUE(r.picture.levels.empty());
}

// --- Values that are not finite --------------------------------------------

TEST(HeatMap, PoleRowHasTheNonFiniteColourAndTheScaleStaysFinite) {
    for (const char* levels : {"0", "8"}) {
        const RenderedPng r = renderPng(heatMap("x/y", {"--levels", levels}));
        const Picture& p = r.picture;
        const Inside in = inside(p);
        // The middle row is y = 0 exactly.
        const int middle = static_cast<int>(p.plot.top) + static_cast<int>(p.plot.height) / 2;
        int grey = 0;
        for (int px = in.left; px < in.right; ++px) {
            grey += distance(r.image.at(px, middle), nonFiniteColour()) < 0.02;
        }
        // Contour lines end at the row; where they meet it they may tint a
        // few of its pixels.
        EXPECT_GE(grey, (in.right - in.left) * (levels[0] == '0' ? 1.0 : 0.95)) << levels;
        for (const int offset : {-2, 2}) {
            for (int px = in.left; px < in.right; px += 7) {
                EXPECT_GT(distance(r.image.at(px, middle + offset), nonFiniteColour()), 0.1);
            }
        }
        EXPECT_EQ(p.nonFinite, static_cast<std::size_t>(p.plot.width));
        // The scale holds the finite values near the pole only in part, and
        // is about symmetric, as x/y is.
        EXPECT_TRUE(std::isfinite(p.scale.span.lo) && std::isfinite(p.scale.span.hi));
        EXPECT_LT(p.scale.span.hi, 100);
        EXPECT_GT(p.scale.span.hi, 5);
        EXPECT_NEAR(p.scale.span.lo, -p.scale.span.hi, 1e-9 * p.scale.span.hi);
        EXPECT_TRUE(p.scale.clippedLow && p.scale.clippedHigh);
        // The colour bar runs from the map's start at its foot to its end at
        // its head.
        const Rect& bar = p.colourBar;
        const int column = static_cast<int>(bar.left + bar.width / 2);
        EXPECT_LT(distance(r.image.at(column, static_cast<int>(bar.bottom()) - 2),
                           colormap(ColormapKind::Viridis, 0)),
                  0.05);
        EXPECT_LT(distance(r.image.at(column, static_cast<int>(bar.top) + 2),
                           colormap(ColormapKind::Viridis, 1)),
                  0.05);
    }
}

TEST(HeatMap, NothingFiniteIsAllGrey) {
    const RenderedPng r = renderPng(heatMap("0/0", {"--size", "300x200"}));
    const Inside in = inside(r.picture);
    for (int py = in.top; py < in.bottom; py += 5) {
        for (int px = in.left; px < in.right; px += 5) {
            ASSERT_LT(distance(r.image.at(px, py), nonFiniteColour()), 0.01);
        }
    }
    EXPECT_TRUE(r.picture.levels.size() == 8 && r.picture.scale.finite == 0);
}

TEST(HeatMap, GivenRangeIsTheScale) {
    const RenderedPng r = renderPng(heatMap("x", {"--range", "-1:2"}));
    EXPECT_EQ(r.picture.scale.span.lo, -1);
    EXPECT_EQ(r.picture.scale.span.hi, 2);
    EXPECT_TRUE(r.picture.scale.clippedLow && r.picture.scale.clippedHigh);
    // Left of x = -1 the start colour, right of x = 2 the end colour.
    const Inside in = inside(r.picture);
    const int row = (in.top + in.bottom) / 2;
    auto columnOf = [&](double x) {
        return static_cast<int>(r.picture.plot.left + (x + 5) / 10 * r.picture.plot.width);
    };
    EXPECT_EQ(distance(r.image.at(columnOf(-3), row), colormap(ColormapKind::Viridis, 0)), 0);
    EXPECT_LT(distance(r.image.at(columnOf(3), row), colormap(ColormapKind::Viridis, 1)), 0.005);
}

TEST(HeatMap, DivergingMapIsCentredOnZero) {
    const RenderedPng r = renderPng(heatMap("x+3", {"--colormap", "diverging", "--levels", "0"}));
    EXPECT_EQ(r.picture.scale.span.lo, -r.picture.scale.span.hi);
    // White where x + 3 = 0.
    const double x = -3;
    const int column = static_cast<int>(r.picture.plot.left + (x + 5) / 10 * r.picture.plot.width);
    const Rgb c = r.image.at(column, static_cast<int>(r.picture.plot.top + 10));
    EXPECT_LT(distance(c, colormap(ColormapKind::Diverging, 0.5)), 0.03);
}

TEST(HeatMap, LongTitleStaysInsideThePicture) {
    std::string longExpression = "x";
    for (int k = 0; k < 40; ++k) {
        longExpression += "+sin(x*" + std::to_string(k) + ")";
    }
    for (const char* size : {"400x300", "800x600"}) {
        const RenderedPng r = renderPng(heatMap(longExpression, {"--size", size, "--levels", "0"}));
        // The band above the plot holds the title only.
        int leftmost = r.image.width;
        int rightmost = -1;
        for (int py = 0; py < static_cast<int>(r.picture.plot.top) - 2; ++py) {
            for (int px = 0; px < r.image.width; ++px) {
                if (distance(r.image.at(px, py), {1, 1, 1}) > 0.3) {
                    leftmost = std::min(leftmost, px);
                    rightmost = std::max(rightmost, px);
                }
            }
        }
        EXPECT_GT(leftmost, 5) << size;
        EXPECT_LT(rightmost, r.image.width - 5) << size;
        // It uses most of the width: made smaller and cut, not dropped.
        EXPECT_GT(rightmost - leftmost, r.image.width * 0.8) << size;
    }
}

// --- Line plots --------------------------------------------------------------

constexpr Rgb curve{0.12, 0.40, 0.70};

// Centres of the runs of curve-coloured pixels along one row.
std::vector<double> curveCrossings(const Image& image, int row, int from, int to) {
    std::vector<double> centres;
    int start = -1;
    for (int px = from; px <= to; ++px) {
        const bool on = px < to && distance(image.at(px, row), curve) < 0.2;
        if (on && start < 0) {
            start = px;
        } else if (!on && start >= 0) {
            centres.push_back((start + px - 1) / 2.0 + 0.5);
            start = -1;
        }
    }
    return centres;
}

TEST(LinePlot, SineCrossesTheMiddleAtItsZeros) {
    for (const char* size : {"800x600", "400x300", "1600x900"}) {
        const RenderedPng r = renderPng(parseOptions({"sin(x)", "--y", "0", "--size", size}));
        const Picture& p = r.picture;
        const int middle = static_cast<int>(p.plot.top + p.plot.height / 2);
        const auto crossings = curveCrossings(r.image, middle, static_cast<int>(p.plot.left) + 2,
                                              static_cast<int>(p.plot.right()) - 2);
        const double pi = std::acos(-1.0);
        ASSERT_EQ(crossings.size(), 3U) << size;
        const double unit = 10 / p.plot.width;
        for (std::size_t k = 0; k < 3; ++k) {
            const double x = -5 + (crossings[k] - p.plot.left) * unit;
            EXPECT_NEAR(x, (static_cast<double>(k) - 1) * pi, 2 * unit) << size;
        }
    }
}

TEST(LinePlot, AlongYAtAFixedX) {
    // f(2, y) = y - 1 rises through zero in the middle of the range 0:2.
    const RenderedPng r = renderPng(parseOptions({"y-(x-1)", "--x", "2", "--y", "0:2"}));
    const Picture& p = r.picture;
    EXPECT_NEAR(p.scale.span.lo + p.scale.span.hi, 0, 1e-9);
    const int middle = static_cast<int>(p.plot.top + p.plot.height / 2);
    const auto crossings = curveCrossings(r.image, middle, static_cast<int>(p.plot.left) + 2,
                                          static_cast<int>(p.plot.right()) - 2);
    ASSERT_EQ(crossings.size(), 1U);
    EXPECT_NEAR(crossings[0], p.plot.left + p.plot.width / 2, 2);
}

// Values out to the largest doubles, whose range is wider than a double can
// hold: the curve is still drawn, through the middle at x = 0.
TEST(LinePlot, ValuesSpanningAllDoubles) {
    const RenderedPng r = renderPng(parseOptions({"x*pow(10,308)", "--y", "0", "--x", "-1.7:1.7"}));
    const Picture& p = r.picture;
    EXPECT_TRUE(std::isfinite(p.scale.span.lo) && std::isfinite(p.scale.span.hi));
    const int middle = static_cast<int>(p.plot.top + p.plot.height / 2);
    const auto crossings = curveCrossings(r.image, middle, static_cast<int>(p.plot.left) + 2,
                                          static_cast<int>(p.plot.right()) - 2);
    ASSERT_EQ(crossings.size(), 1U);
    EXPECT_NEAR(crossings[0], p.plot.left + p.plot.width / 2, 2);
}

// A sampler with a hole and a pole, to see the gaps.
void holeAndPole(const double* x, const double*, double* r, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(x[i] + 3) < 1) {
            r[i] = std::numeric_limits<double>::quiet_NaN();
        } else if (x[i] > 1) {
            r[i] = 1 / (x[i] - 3);  // a pole at x = 3
        } else {
            r[i] = std::sin(x[i]);
        }
    }
}

TEST(LinePlot, NonFiniteValuesAndPolesAreGaps) {
    Options options = parseOptions({"f", "--y", "0"});
    const Rendered rendered = renderFile(options, holeAndPole, "gaps.png");
    const Image image = readPng(rendered.path);
    std::remove(rendered.path.c_str());
    const Picture& p = rendered.picture;
    EXPECT_GT(p.nonFinite, 0U);
    auto columnOf = [&](double x) {
        return static_cast<int>(p.plot.left + (x + 5) / 10 * p.plot.width);
    };
    auto curvePixels = [&](int column) {
        int n = 0;
        for (int py = static_cast<int>(p.plot.top) + 1; py < static_cast<int>(p.plot.bottom()) - 1;
             ++py) {
            n += distance(image.at(column, py), curve) < 0.2;
        }
        return n;
    };
    for (const double x : {-3.8, -3.0, -2.2}) {
        EXPECT_EQ(curvePixels(columnOf(x)), 0) << x;
    }
    for (const double x : {-4.5, -1.0, 0.5, 2.0, 4.0}) {
        EXPECT_GT(curvePixels(columnOf(x)), 0) << x;
    }
    // No line joins the two sides of the pole across the plot.
    EXPECT_LT(curvePixels(columnOf(3)), p.plot.height / 4);
}

// --- Formats ---------------------------------------------------------------

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Formats, SvgIsWellFormedAndHoldsTheTitle) {
    const Function f("x*y");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"x*y"}, std::vector<std::string>{"x*y", "--y", "1"}}) {
        Options options = parseOptions(arguments);
        // The title is the text of the command line, escaped for XML.
        options.expression = "x*y <&> \"x\"";
        const Rendered r = renderFile(options, samplerOf(f), "picture.svg");
        const std::string svg = contents(r.path);
        EXPECT_EQ(svg.rfind("<?xml", 0), 0U);
        EXPECT_NE(svg.find("<title>x*y &lt;&amp;&gt; &quot;x&quot;</title>"), std::string::npos);
#ifdef QUORLIN_XMLLINT
        EXPECT_EQ(std::system((std::string(QUORLIN_XMLLINT) + " --noout '" + r.path + "'").c_str()),
                  0);
#endif
        std::remove(r.path.c_str());
    }
}

TEST(Formats, PdfStartsWithItsMagic) {
    const Function f("sin(x)*cos(y)");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"sin(x)*cos(y)"},
          std::vector<std::string>{"sin(x)*cos(y)", "--x", "0"}}) {
        const Rendered r = renderFile(parseOptions(arguments), samplerOf(f), "picture.pdf");
        const std::string pdf = contents(r.path);
        EXPECT_EQ(pdf.rfind("%PDF-", 0), 0U);
        EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
        std::remove(r.path.c_str());
    }
}

TEST(Formats, AFullDeviceIsAnOutputError) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) {
        GTEST_SKIP() << "no /dev/full";
    }
    // Unbuffered, so that each write reaches the device at once.
    std::setvbuf(full, nullptr, _IONBF, 0);
    const Function f("x");
    for (const char* file : {"a.png", "a.svg", "a.pdf"}) {
        Options options = parseOptions({"x", "--size", "300x200", "-o", file});
        try {
            render(options, samplerOf(f), full);
            ADD_FAILURE() << file << " written to a full device";
        } catch (const OutputError& e) {
            EXPECT_STREQ(e.what(), std::strerror(ENOSPC)) << file;
        }
    }
    std::fclose(full);
}

// --- Evaluation ------------------------------------------------------------

// The plot's batch evaluation on all cores gives what the expression gives
// point by point, bit for bit or NaN for NaN.
TEST(Evaluation, BatchAgreesWithSinglePoints) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> coordinate(-6, 6);
    for (const char* text : {"x", "sin(x)*cos(y)", "x/y", "sqrt(x)+log(y)", "pow(x, y)/hypot(x, y)",
                             "atan2(y, x)-floor(x*y)", "1/(x*x+y*y-4)", "max(x, y)*min(x, 1)"}) {
        const Function f(text);
        const quorlin::Expression reference(text, quorlin::FunctionTable::standard());
        constexpr std::size_t n = 100000;
        std::vector<double> xs(n);
        std::vector<double> ys(n);
        std::vector<double> results(n);
        for (std::size_t i = 0; i < n; ++i) {
            xs[i] = i % 97 == 0 ? 0.0 : coordinate(random);
            ys[i] = i % 89 == 0 ? 0.0 : coordinate(random);
        }
        f.evaluate(xs.data(), ys.data(), results.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const double expected = reference(xs[i], ys[i]);
            if (std::isnan(expected)) {
                ASSERT_TRUE(std::isnan(results[i])) << text << " at " << i;
            } else {
                ASSERT_EQ(results[i], expected) << text << " at " << i;
            }
        }
    }
}

// A standard line computes what the same computation written in the classic
// syntax does, bit for bit, in both precisions; the conditional one, piece by
// piece.
TEST(Evaluation, StandardLinesAgreeWithClassicOnes) {
    struct Case {
        const char* standard;
        const char* classicWhereNegative;  // where x < 0
        const char* classicElsewhere;
    };
    const std::vector<Case> cases = {
        {"x < 0 ? -x^2 : sin(x)*y", "0-pow(x, 2)", "sin(x)*y"},
        {"x^2 + y**3", "pow(x, 2)+pow(y, 3)", "pow(x, 2)+pow(y, 3)"},
        {"x - y - 1", "(x-y)-1", "(x-y)-1"},
        {"8/x/y", "(8/x)/y", "(8/x)/y"},
        {"2.5e-1*x + 1e1", "0.25*x+10", "0.25*x+10"},
        {"x >= 0 ? sqrt(x) : atan2(y, x)", "atan2(y, x)", "sqrt(x)"},
        {"hypot(x, y) % 1.5", "fmod(hypot(x, y), 1.5)", "fmod(hypot(x, y), 1.5)"},
    };
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> coordinate(-6, 6);
    constexpr std::size_t n = 20000;
    std::vector<double> xs(n);
    std::vector<double> ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = i % 97 == 0 ? 0.0 : coordinate(random);
        ys[i] = i % 89 == 0 ? 0.0 : coordinate(random);
    }
    for (const bool fast : {false, true}) {
        for (const Case& c : cases) {
            const Function standard(c.standard, fast, Language::Standard);
            const Function negative(c.classicWhereNegative, fast);
            const Function elsewhere(c.classicElsewhere, fast);
            std::vector<double> results(n);
            std::vector<double> left(n);
            std::vector<double> right(n);
            standard.evaluate(xs.data(), ys.data(), results.data(), n);
            negative.evaluate(xs.data(), ys.data(), left.data(), n);
            elsewhere.evaluate(xs.data(), ys.data(), right.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const double expected = xs[i] < 0 ? left[i] : right[i];
                if (std::isnan(expected)) {
                    ASSERT_TRUE(std::isnan(results[i])) << c.standard << " at " << i;
                } else {
                    ASSERT_EQ(std::signbit(results[i]), std::signbit(expected))
                        << c.standard << " at " << i;
                    ASSERT_EQ(results[i], expected) << c.standard << " at " << i;
                }
            }
        }
    }
}

// The picture of a standard line is the picture of its values: the same file
// as one drawn from the classic pieces of the same computation.
TEST(Evaluation, StandardLinePlotsAsItsClassicPieces) {
    const Function standard("x < 0 ? -x^2 : sin(x)*y", true, Language::Standard);
    const Function negative("0-pow(x, 2)", true);
    const Function elsewhere("sin(x)*y", true);
    const Sampler pieces = [&](const double* x, const double* y, double* r, std::size_t count) {
        std::vector<double> left(count);
        negative.evaluate(x, y, left.data(), count);
        elsewhere.evaluate(x, y, r, count);
        for (std::size_t i = 0; i < count; ++i) {
            if (x[i] < 0) {
                r[i] = left[i];
            }
        }
    };
    for (const std::vector<std::string>& more :
         {std::vector<std::string>{}, std::vector<std::string>{"--y", "0.5"}}) {
        std::vector<std::string> arguments{"x < 0 ? -x^2 : sin(x)*y", "--syntax", "standard"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        const Options options = parseOptions(arguments);
        const Rendered a = renderFile(options, samplerOf(standard), "standard.png");
        const Rendered b = renderFile(options, pieces, "classic.png");
        std::ifstream fa(a.path, std::ios::binary);
        std::ifstream fb(b.path, std::ios::binary);
        const std::string bytesA{std::istreambuf_iterator<char>(fa), {}};
        const std::string bytesB{std::istreambuf_iterator<char>(fb), {}};
        EXPECT_FALSE(bytesA.empty());
        EXPECT_TRUE(bytesA == bytesB) << ::testing::PrintToString(more);
        std::remove(a.path.c_str());
        std::remove(b.path.c_str());
    }
}

// Held variables are their values: a plot in a and b with c and d set computes,
// bit for bit, what the same line with the values written in does, over the
// line plot's samples and the heat map's grid.
TEST(Evaluation, HeldVariablesAreTheirValues) {
    const std::string held = "sin(a*c) + b/c - d*a*b + (a < d ? c : d)";
    const std::string written = "sin(a*2) + b/2 - -3*a*b + (a < -3 ? 2 : -3)";
    const std::vector<std::string> names{"a", "b", "c", "d"};
    for (const bool fast : {false, true}) {
        const Function withHeld(held, fast, Language::Standard, names, {2, -3});
        const Function withValues(written, fast, Language::Standard, {"a", "b"});
        for (const std::vector<std::string>& more :
             {std::vector<std::string>{}, std::vector<std::string>{"--b", "0.5"},
              std::vector<std::string>{"--a", "-1", "--b", "-9:9"}}) {
            std::vector<std::string> arguments{held,   "--syntax", "standard", "--vars",
                                               "a,b",  "--set",    "c=2",      "--set",
                                               "d=-3", "--x",      "-7:4"};
            for (const std::string& m : more) {
                // The coordinate options keep their names.
                arguments.push_back(m == "--a" ? "--x" : m == "--b" ? "--y" : m);
            }
            const Options options = parseOptions(arguments);
            ASSERT_EQ(options.allVariables(), names);
            std::vector<double> fromHeld;
            std::vector<double> fromValues;
            auto recording = [](const Function& f, std::vector<double>& record) -> Sampler {
                return
                    [&f, &record](const double* x, const double* y, double* r, std::size_t count) {
                        f.evaluate(x, y, r, count);
                        record.insert(record.end(), r, r + count);
                    };
            };
            const Rendered a = renderFile(options, recording(withHeld, fromHeld), "held.png");
            const Rendered b =
                renderFile(options, recording(withValues, fromValues), "written.png");
            const auto context = ::testing::PrintToString(more) + (fast ? " fast" : " exact");
            ASSERT_GT(fromHeld.size(), 100U) << context;
            ASSERT_EQ(fromHeld.size(), fromValues.size()) << context;
            std::size_t finite = 0;
            for (std::size_t i = 0; i < fromHeld.size(); ++i) {
                ASSERT_EQ(std::memcmp(&fromHeld[i], &fromValues[i], sizeof(double)), 0)
                    << context << " at " << i << ": " << fromHeld[i] << " " << fromValues[i];
                finite += std::isfinite(fromHeld[i]) ? 1 : 0;
            }
            EXPECT_EQ(finite, fromHeld.size()) << context;
            EXPECT_EQ(a.picture.scale.span.lo, b.picture.scale.span.lo) << context;
            EXPECT_EQ(a.picture.scale.span.hi, b.picture.scale.span.hi) << context;
            EXPECT_EQ(a.picture.levels, b.picture.levels) << context;
            std::remove(a.path.c_str());
            std::remove(b.path.c_str());
        }
    }
}

TEST(Evaluation, RefusedExpressionsGiveMessageAndPosition) {
    const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
        {"2*)", "Syntax error", 2},
        {"sin(x", "Syntax error", 5},
        {"x $ y", "Syntax error", 2},
        {"", "Syntax error", 0},
        {std::string(400, '9'), "Number out of range", 0},
    };
    for (const auto& [text, message, position] : cases) {
        try {
            const Function f(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const ExpressionError& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
            EXPECT_EQ(e.position(), position) << text;
        }
    }
}

// The standard parser's own messages and positions come through as they are.
TEST(Evaluation, RefusedStandardExpressionsGiveTheirMessageAndPosition) {
    const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
        {"sinn(x)", "unknown function 'sinn'", 0},
        {"(1 + 2", "expected ')' to close '(' at 0", 6},
        {"x < y == 1", "comparisons do not chain: '==' after '<'; put one of them in parentheses",
         6},
        {"atan2(1)", "'atan2' takes 2 arguments, not 1", 0},
        {"2x", "implicit multiplication: write '*' before 'x'", 1},
        {"", "empty line", 0},
    };
    for (const auto& [text, message, position] : cases) {
        try {
            const Function f(text, false, Language::Standard);
            ADD_FAILURE() << "accepted " << text;
        } catch (const ExpressionError& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
            EXPECT_EQ(e.position(), position) << text;
        }
    }
}

}  // namespace
