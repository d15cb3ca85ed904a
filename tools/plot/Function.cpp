/*
 * Wraps the library's Expression so that the plotter meets neither its options nor its ParseError.
 * The constructor translates the plotter's choices and keeps the expression with the held values
 * in Impl; evaluate then passes the points as columns. The names for the help text come from the
 * same standard table that the constructor binds.
 */
#include "Function.h"

#include "Expression.h"

namespace quorlin::plot {

struct Function::Impl {
    Expression expression;
    std::vector<double> held;
};

Function::Function(const std::string& text, bool fast, Language language,
                   const std::vector<std::string>& variables, const std::vector<double>& held) {
    quorlin::Options options;
    options.backend = Backend::Jit;
    options.precision = fast ? Precision::Fast : Precision::Exact;
    options.syntax = language == Language::Standard ? Syntax::Standard : Syntax::Classic;
    // An empty list leaves the library's default names in force.
    if (!variables.empty()) {
        options.variables = variables;
    }
    try {
        impl_ = std::make_unique<Impl>(
            Impl{Expression(text, FunctionTable::standard(), options), held});
    } catch (const ParseError& e) {
        throw ExpressionError(e.what(), e.position());
    } catch (const std::length_error& e) {
        // This exception carries no offset, so the caret will stand under the first byte.
        throw ExpressionError(e.what(), 0);
    }
}

// Defaulted here, where Impl is complete, because unique_ptr must be able to delete it. A
// moved-from Function has a null impl_ and must not be evaluated.
Function::~Function() = default;
Function::Function(Function&&) noexcept = default;
Function& Function::operator=(Function&&) noexcept = default;

void Function::evaluate(const double* x, const double* y, double* result, std::size_t count) const {
    // Threads 0: as many as the hardware has.
    const std::vector<double>& held = impl_->held;
    if (held.empty()) {
        impl_->expression.evaluate(x, y, result, count, 0);
        return;
    }
    // Each held variable is a column of its one value.
    std::vector<std::vector<double>> constant;
    constant.reserve(held.size());
    std::vector<const double*> columns{x, y};
    // With count 3 and held {2}, columns becomes x, y and a pointer to {2, 2, 2}.
    for (double value : held) {
        constant.emplace_back(count, value);
        columns.push_back(constant.back().data());
    }
    impl_->expression.evaluate(columns.data(), result, count, 0);
}

std::vector<std::string> Function::names(int arguments) {
    const FunctionTable table = FunctionTable::standard();
    std::vector<std::string> result;
    for (const std::string& name : table.names()) {
        if (table.argumentCount(name) == arguments) {
            result.push_back(name);
        }
    }
    return result;
}

}  // namespace quorlin::plot
