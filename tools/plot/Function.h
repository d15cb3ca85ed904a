// The plotted function: the expression, parsed once and evaluated over arrays
// of points.
#ifndef QUORLIN_PLOT_FUNCTION_H
#define QUORLIN_PLOT_FUNCTION_H

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlin::plot {

/// The language of the expression: the console's (classic) or conventional
/// mathematics (standard), as quorlin::Syntax.
enum class Language { Classic, Standard };

/// An expression that the parser refuses: what() is the parser's message,
/// position() the byte offset where it gave up.
class ExpressionError : public std::runtime_error {
public:
    ExpressionError(const std::string& message, std::size_t position)
        : std::runtime_error(message), position_(position) {}

    std::size_t position() const noexcept { return position_; }

private:
    std::size_t position_;
};

/// An expression with the standard function table bound.
class Function {
public:
    /// Throws ExpressionError when the parser refuses the text. `fast`: the
    /// standard functions with vector forms run as those (Precision::Fast).
    /// `language`: the syntax the text is read in. `variables`: the names of
    /// the standard syntax's variables, the two plotted ones first (empty: x
    /// and y); `held` the values of the others, in their order.
    explicit Function(const std::string& text, bool fast = false,
                      Language language = Language::Classic,
                      const std::vector<std::string>& variables = {},
                      const std::vector<double>& held = {});
    ~Function();
    Function(Function&&) noexcept;
    Function& operator=(Function&&) noexcept;

    /// result[i] = f(x[i], y[i]) for i < count, on all cores, with the
    /// variables after the first two at their held values.
    void evaluate(const double* x, const double* y, double* result, std::size_t count) const;

    /// The names of the functions of `arguments` (1 or 2) arguments that an
    /// expression may call, ascending.
    static std::vector<std::string> names(int arguments);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorlin::plot

#endif  // QUORLIN_PLOT_FUNCTION_H
