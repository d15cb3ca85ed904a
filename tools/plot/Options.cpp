/*
 * Turns the command line into a checked Options value or throws UsageError. parseOptions walks the
 * arguments once and hands most values to small helpers that return a valid result or throw. Rules
 * that join several options are tested after the loop, since the options may come in any order. A
 * request for help returns at once and skips those tests. The usage and help texts are built at
 * the end.
 */
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

namespace quorlin::plot {

namespace {

// A number written as C's strtod reads it in the "C" locale, the whole text.
double number(const std::string& option, const std::string& text) {
    std::istringstream in(text);
    // A new stream takes the program's global locale, which could expect a decimal comma; the
    // classic one reads 0.5 everywhere.
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    // Reading must succeed and also reach the end of the text: "1.5" does, while "1.5 " stops
    // before the blank with eof unset and is refused. A value too large for a double, such as
    // 1e999, sets fail.
    if (text.empty() || in.fail() || !in.eof() || !std::isfinite(value)) {
        throw UsageError(option + ": not a finite number: '" + text + "'");
    }
    return value;
}

Interval interval(const std::string& option, const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        throw UsageError(option + ": expected LO:HI, got '" + text + "'");
    }
    // The split is at the first colon, so "1:2:3" leaves "2:3" as the upper end, which number
    // refuses.
    const Interval result{number(option, text.substr(0, colon)),
                          number(option, text.substr(colon + 1))};
    // Finite ends are not enough: -1e308:1e308 has a width of 2e308, which overflows to infinity.
    // Equal ends are refused as well, so an accepted range has a positive, finite width.
    if (!(result.lo < result.hi) || !std::isfinite(result.hi - result.lo)) {
        throw UsageError(option + ": the range must have LO < HI: '" + text + "'");
    }
    return result;
}

int whole(const std::string& option, const std::string& text) {
    // Digits alone are allowed, so no sign gets through and the result is at least 0. At most six
    // of them keep it to 999999, which atoi can hold in an int.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 6) {
        throw UsageError(option + ": not a whole number: '" + text + "'");
    }
    return std::atoi(text.c_str());
}

std::string lower(std::string text) {
    for (char& c : text) {
        // Changes ASCII letters alone and leaves other bytes, such as those of UTF-8, as they are.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

Format formatOf(const std::string& file) {
    // A dot counts only in the last path component: "out.d/plot" has its last dot before the slash
    // and so no extension, while "a/Plot.PNG" gives ".png".
    const auto dot = file.rfind('.');
    const auto slash = file.rfind('/');
    const std::string extension =
        dot == std::string::npos || (slash != std::string::npos && dot < slash)
            ? std::string()
            : lower(file.substr(dot));
    if (extension == ".png") {
        return Format::Png;
    }
    if (extension == ".svg") {
        return Format::Svg;
    }
    if (extension == ".pdf") {
        return Format::Pdf;
    }
    throw UsageError("-o: the file name must end in .png, .svg or .pdf: '" + file + "'");
}

// Either coordinate option: a range, or a fixed value for a line plot.
void coordinate(const std::string& option, const std::string& text, Interval& range,
                std::optional<double>& fixed) {
    // A colon decides between the two forms. The last of repeated options wins: "--x 2 --x 0:1"
    // must clear the fixed 2, or the plot would still be a line. A fixed value leaves the range as
    // it was.
    if (text.find(':') != std::string::npos) {
        range = interval(option, text);
        fixed.reset();
    } else {
        fixed = number(option, text);
    }
}

// A variable's name as the standard syntax writes one: a letter or '_', then
// letters, digits and '_'.
bool isName(const std::string& text) {
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (text.empty() || !letter(text[0])) {
        return false;
    }
    for (char c : text) {
        if (!letter(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> plotted(const std::string& text) {
    // Text after a second comma stays in the second name, so "a,b,c" fails on "b,c". Without a
    // comma there is one name, and the size test refuses it before names[1] is read.
    const auto comma = text.find(',');
    std::vector<std::string> names =
        comma == std::string::npos
            ? std::vector<std::string>{text}
            : std::vector<std::string>{text.substr(0, comma), text.substr(comma + 1)};
    if (names.size() != 2 || !isName(names[0]) || !isName(names[1])) {
        throw UsageError("--vars: expected two names A,B, got '" + text + "'");
    }
    if (names[0] == names[1]) {
        throw UsageError("--vars: the two names must differ: '" + text + "'");
    }
    return names;
}

Setting setting(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || !isName(text.substr(0, equals))) {
        throw UsageError("--set: expected NAME=VALUE, got '" + text + "'");
    }
    // The option text passed on includes the name, so a bad value in "k=abc" is reported under
    // "--set k".
    return {text.substr(0, equals),
            number("--set " + text.substr(0, equals), text.substr(equals + 1))};
}

}  // namespace

std::vector<std::string> Options::allVariables() const {
    // The plotted pair must come first and the settings after it in command-line order, because
    // values are matched to names by position: variables u, v with settings k and m give u, v, k,
    // m.
    std::vector<std::string> result = variables;
    for (const Setting& s : settings) {
        result.push_back(s.name);
    }
    return result;
}

Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool haveExpression = false;
    bool optionsEnded = false;
    bool haveVars = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The expression is whatever does not start with '-', and also an empty argument, a lone
        // "-" and everything after "--". One such as "-x" therefore needs "--" before it. The test
        // for empty must precede the look at argument[0].
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            if (haveExpression) {
                throw UsageError("more than one expression: '" + argument + "'");
            }
            options.expression = argument;
            haveExpression = true;
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            options.help = true;
            // Mistakes in earlier arguments have already thrown; later ones are not looked at, and
            // the result may lack an expression.
            return options;
        }
        if (argument == "--exact") {
            options.exact = true;
            continue;
        }
        std::string name = argument;
        std::optional<std::string> value;
        const auto equals = argument.find('=');
        // Long options alone may carry their value after '=': "-o=a.png" stays whole and is
        // unknown. The first '=' splits, so "--set=k=2" gives the name "--set" and the value
        // "k=2".
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        const bool known = name == "--x" || name == "--y" || name == "--size" ||
                           name == "--range" || name == "--levels" || name == "--colormap" ||
                           name == "--syntax" || name == "--vars" || name == "--set" ||
                           name == "-o" || name == "--output";
        // Tested before a value is fetched, so that an unknown option at the end is not reported
        // as a missing value. It also means that the final else below sees just -o and --output.
        if (!known) {
            throw UsageError("unknown option '" + name + "'");
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                throw UsageError(name + ": missing value");
            }
            // The next argument is taken even if it starts with '-', as in "--x -5:5", and the
            // increment keeps the loop from reading it again.
            value = arguments[++i];
        }
        if (name == "--x") {
            coordinate(name, *value, options.x, options.fixedX);
        } else if (name == "--y") {
            coordinate(name, *value, options.y, options.fixedY);
        } else if (name == "--size") {
            // "800x600" splits at the first x into 800 and 600; in "800x600x2" the height would be
            // "600x2", which whole refuses.
            const auto cross = value->find('x');
            if (cross == std::string::npos) {
                throw UsageError("--size: expected WxH, got '" + *value + "'");
            }
            options.width = whole(name, value->substr(0, cross));
            options.height = whole(name, value->substr(cross + 1));
            if (options.width < minimumSize || options.width > maximumSize ||
                options.height < minimumSize || options.height > maximumSize) {
                throw UsageError("--size: each side must be between " +
                                 std::to_string(minimumSize) + " and " +
                                 std::to_string(maximumSize) + ": '" + *value + "'");
            }
        } else if (name == "--range") {
            options.range = interval(name, *value);
        } else if (name == "--levels") {
            options.levels = whole(name, *value);
            if (options.levels > maximumLevels) {
                throw UsageError("--levels: at most " + std::to_string(maximumLevels) + ": '" +
                                 *value + "'");
            }
        } else if (name == "--colormap") {
            if (*value == "viridis") {
                options.colormap = ColormapKind::Viridis;
            } else if (*value == "diverging") {
                options.colormap = ColormapKind::Diverging;
            } else {
                throw UsageError("--colormap: expected viridis or diverging, got '" + *value + "'");
            }
        } else if (name == "--syntax") {
            if (*value == "classic") {
                options.language = Language::Classic;
            } else if (*value == "standard") {
                options.language = Language::Standard;
            } else {
                throw UsageError("--syntax: expected classic or standard, got '" + *value + "'");
            }
        } else if (name == "--vars") {
            options.variables = plotted(*value);
            // A separate flag, because the names alone do not show whether the option was given:
            // even "--vars x,y" needs the standard syntax.
            haveVars = true;
        } else if (name == "--set") {
            options.settings.push_back(setting(*value));
        } else {
            if (value->empty()) {
                throw UsageError(name + ": empty file name");
            }
            options.output = *value;
        }
    }
    if (!haveExpression) {
        throw UsageError("no expression given");
    }
    if (options.fixedX && options.fixedY) {
        throw UsageError("--x and --y cannot both be fixed values");
    }
    if (options.language == Language::Classic && (haveVars || !options.settings.empty())) {
        throw UsageError(std::string(haveVars ? "--vars" : "--set") +
                         ": named variables need --syntax standard");
    }
    // Checked here and not at --set, since a later --vars may change the plotted names. Each
    // setting is compared with those before it, so of two equal names the second is found.
    for (std::size_t k = 0; k < options.settings.size(); ++k) {
        const std::string& name = options.settings[k].name;
        if (name == options.variables[0] || name == options.variables[1]) {
            throw UsageError("--set: '" + name + "' is a plotted variable");
        }
        for (std::size_t j = 0; j < k; ++j) {
            if (options.settings[j].name == name) {
                throw UsageError("--set: '" + name + "' is set twice");
            }
        }
    }
    // Looks at the final name alone: "-o a.txt -o b.png" passes.
    options.format = formatOf(options.output);
    return options;
}

std::string usageLine() {
    // Ends without a line feed; callers add what follows.
    return "usage: quorlin-plot EXPR [--x A:B] [--y C:D | --y VALUE | --x VALUE] [--size WxH]\n"
           "                    [--range LO:HI] [--levels N] [--colormap viridis|diverging]\n"
           "                    [--syntax classic|standard] [--vars A,B] [--set NAME=VALUE]...\n"
           "                    [--exact] [-o FILE]";
}

std::string helpText(const std::vector<std::string>& oneArgument,
                     const std::vector<std::string>& twoArguments) {
    std::string text = usageLine();
    text +=
        "\n\n"
        "Plots EXPR, an expression in x and y, as a heat map with contour lines, or\n"
        "along one axis as a line when the other coordinate is a single value.\n"
        "\n"
        "  --x A:B          range of x (default -5:5); --x VALUE plots f(VALUE, y)\n"
        "  --y C:D          range of y (default -5:5); --y VALUE plots f(x, VALUE)\n"
        "  --size WxH       picture size in pixels, or points for SVG and PDF\n"
        "                   (default 800x600)\n"
        "  --range LO:HI    values that the colours (or the value axis) span; by\n"
        "                   default the finite values' range, or their 1st to 99th\n"
        "                   percentile when a few are far out\n"
        "  --levels N       contour lines of the heat map (default 8, 0 for none)\n"
        "  --colormap NAME  viridis (default) or diverging (blue-white-red about 0)\n"
        "  --exact          compute every value bit for bit as the C library's\n"
        "                   functions do; by default sin, cos, exp, log, pow and\n"
        "                   the like run as vector functions within 1 ulp of the\n"
        "                   exact value, which a picture cannot show, and faster\n"
        "  --syntax NAME    classic (default): the console's language, without a\n"
        "                   sign operator, chains grouped to the right; standard:\n"
        "                   conventional mathematics, with -x, x^2, 1e-3, pi, e,\n"
        "                   comparisons, && || ! and c ? a : b\n"
        "  --vars A,B       the plotted variables, A across and B up (default x,y;\n"
        "                   standard syntax only)\n"
        "  --set NAME=VALUE the value of a variable that is not plotted, once for\n"
        "                   each (standard syntax only); the expression's variables\n"
        "                   are A and B, then these names in the order given\n"
        "  -o FILE          output file, .png, .svg or .pdf (default plot.png)\n"
        "\n"
        "Values that are not finite are grey in the heat map and gaps in a line.\n";
    auto list = [&text](const char* heading, const std::vector<std::string>& names) {
        text += heading;
        // Characters since the last line feed, so the names continue on the heading's line:
        // "Functions of one argument:" starts the count at 26.
        std::size_t column = text.size() - text.rfind('\n') - 1;
        for (const std::string& name : names) {
            // The 1 is for the blank before the name. At column 74 a name of three letters just
            // fits, 74 + 3 + 1 = 78; at 75 it moves to a new line, indented by three blanks and
            // its own.
            if (column + name.size() + 1 > 78) {
                text += "\n   ";
                column = 3;
            }
            text += ' ';
            text += name;
            column += name.size() + 1;
        }
        text += '\n';
    };
    list("Functions of one argument:", oneArgument);
    list("Functions of two arguments, f(a, b):", twoArguments);
    return text;
}

}  // namespace quorlin::plot
