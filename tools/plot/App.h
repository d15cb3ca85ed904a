// The whole program, apart from main().
#ifndef QUORLIN_PLOT_APP_H
#define QUORLIN_PLOT_APP_H

#include <ostream>
#include <string>
#include <vector>

namespace quorlin::plot {

/// Exit statuses.
constexpr int exitSuccess = 0;
constexpr int exitOutputFailed = 1;  ///< The file could not be written.
constexpr int exitBadInput = 2;      ///< A bad command line or a refused expression.

/// Runs quorlin-plot with the arguments after the program name: reads the
/// options, parses the expression, evaluates it and writes the picture. Help
/// goes to `out`; messages to `err`. Returns the exit status.
int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

/// The message for a refused expression: the parser's message, then the
/// expression and a caret under the byte at `position`, each line indented
/// by two spaces and ended by a line feed.
std::string caretMessage(const std::string& message, const std::string& expression,
                         std::size_t position);

}  // namespace quorlin::plot

#endif  // QUORLIN_PLOT_APP_H
