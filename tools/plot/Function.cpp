#include "Function.h"

#include "Expression.h"

namespace quorlin::plot {

struct Function::Impl {
    Expression expression;
};

Function::Function(const std::string& text, bool fast, Language language) {
    quorlin::Options options;
    options.backend = Backend::Jit;
    options.precision = fast ? Precision::Fast : Precision::Exact;
    options.syntax = language == Language::Standard ? Syntax::Standard : Syntax::Classic;
    try {
        impl_ = std::make_unique<Impl>(Impl{Expression(text, FunctionTable::standard(), options)});
    } catch (const ParseError& e) {
        throw ExpressionError(e.what(), e.position());
    } catch (const std::length_error& e) {
        throw ExpressionError(e.what(), 0);
    }
}

Function::~Function() = default;
Function::Function(Function&&) noexcept = default;
Function& Function::operator=(Function&&) noexcept = default;

void Function::evaluate(const double* x, const double* y, double* result, std::size_t count) const {
    // Threads 0: as many as the hardware has.
    impl_->expression.evaluate(x, y, result, count, 0);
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
