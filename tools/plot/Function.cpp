#include "Function.h"

#include <algorithm>
#include <map>

#include "Quorlin.h"

extern std::map<std::string, FunctionDescriptor> functions;

namespace quorlin::plot {

struct Function::Impl {
    Parser parser;
};

Function::Function(const std::string& text) : impl_(std::make_unique<Impl>()) {
    impl_->parser.init(text.c_str());
    std::string message;
    if (!impl_->parser.parse(message)) {
        const auto at = static_cast<std::size_t>(std::max(impl_->parser.scanner.curpos, 0));
        throw ExpressionError(message, std::min(at, text.size()));
    }
}

Function::~Function() = default;
Function::Function(Function&&) noexcept = default;
Function& Function::operator=(Function&&) noexcept = default;

void Function::evaluate(const double* x, const double* y, double* result, std::size_t count) const {
    impl_->parser.evaluate(x, y, result, count);
}

std::vector<std::string> Function::names() {
    std::vector<std::string> result;
    for (const auto& entry : functions) {
        result.push_back(entry.first);
    }
    return result;
}

}  // namespace quorlin::plot
