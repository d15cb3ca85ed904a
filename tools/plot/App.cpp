/*
 * Carries one plot from the command line to the finished picture and turns each failure it catches
 * into a message on err and an exit status. The arguments become Options, these build a Function,
 * and a sampler wrapped round it feeds render, which writes into the stream of an AtomicFile.
 * Options and expression are settled before the AtomicFile is made, so bad input ends the run
 * first.
 */
#include "App.h"

#include <new>
#include <optional>

#include "Function.h"
#include "Options.h"
#include "Output.h"
#include "Render.h"

namespace quorlin::plot {

std::string caretMessage(const std::string& message, const std::string& expression,
                         std::size_t position) {
    std::string text = "quorlin-plot: " + message + "\n  " + expression + "\n  ";
    // Tabs stay tabs so that the caret lines up under them; other bytes count
    // as one column, and a UTF-8 sequence as one character.
    for (std::size_t i = 0; i < position && i < expression.size(); ++i) {
        // The top bits 10 mark a UTF-8 continuation byte, which adds no column: for é, bytes C3
        // A9, C3 & C0 is C0 and adds a space, while A9 & C0 is 80 and adds nothing.
        const auto byte = static_cast<unsigned char>(expression[i]);
        if (expression[i] == '\t') {
            text += '\t';
        } else if ((byte & 0xC0) != 0x80) {
            text += ' ';
        }
    }
    text += "^\n";
    return text;
}

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    Options options;
    try {
        options = parseOptions(arguments);
    } catch (const UsageError& e) {
        err << "quorlin-plot: " << e.what() << '\n'
            << usageLine() << "\nTry 'quorlin-plot --help' for more.\n";
        return exitBadInput;
    }
    if (options.help) {
        out << helpText(Function::names(1), Function::names(2));
        return exitSuccess;
    }
    std::optional<Function> function;
    try {
        // Values in the order of the settings, which is also the order of their names in
        // allVariables(); the two lists are matched by position.
        std::vector<double> held;
        for (const Setting& s : options.settings) {
            held.push_back(s.value);
        }
        function.emplace(options.expression, !options.exact, options.language,
                         options.language == Language::Standard ? options.allVariables()
                                                                : std::vector<std::string>{},
                         held);
    } catch (const ExpressionError& e) {
        err << caretMessage(e.what(), options.expression, e.position());
        return exitBadInput;
    }
    // Holds a reference, so function must outlive the render call below.
    const Sampler sampler = [&function](const double* x, const double* y, double* result,
                                        std::size_t count) {
        function->evaluate(x, y, result, count);
    };
    try {
        AtomicFile file(options.output);
        try {
            render(options, sampler, file.stream());
        } catch (const OutputError& e) {
            file.fail(e.what());
        }
        file.commit();
    } catch (const OutputError& e) {
        err << "quorlin-plot: " << e.what() << '\n';
        return exitOutputFailed;
    } catch (const std::bad_alloc&) {
        err << "quorlin-plot: cannot write '" << options.output << "': out of memory\n";
        return exitOutputFailed;
    }
    return exitSuccess;
}

}  // namespace quorlin::plot
