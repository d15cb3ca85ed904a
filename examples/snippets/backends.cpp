#include <cstring>
#include <iostream>

#include "Expression.h"

int main() {
    using quorlin::Backend;
    const auto table = quorlin::FunctionTable::standard();
    const quorlin::Expression jit("(x+1)*(y-2)/hypot(x, y)", table, Backend::Jit);
    const quorlin::Expression interpreter("(x+1)*(y-2)/hypot(x, y)", table, Backend::Interpreter);

    // Backend::Jit is a preference: backend() says what runs.
    std::cout << "interpreter runs "
              << (interpreter.backend() == Backend::Interpreter ? "Interpreter" : "Jit") << '\n';

    // Either way the values are the same, bit for bit.
    bool same = true;
    for (double x = -3; x <= 3; x += 0.125) {
        for (double y = -3; y <= 3; y += 0.125) {
            const double a = jit(x, y), b = interpreter(x, y);
            same = same && std::memcmp(&a, &b, sizeof a) == 0;
        }
    }
    std::cout << (same ? "the same bits" : "different bits") << '\n';
}
