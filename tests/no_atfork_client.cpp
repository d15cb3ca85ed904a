// A client program in which pthread_atfork fails, as it does when memory runs
// out: the code pool cannot keep a forked child's code apart from its
// parent's, so no machine code is made and the interpreter runs. Exits with
// 0 when the expression runs on the interpreter and gives the right values.
#include <cerrno>
#include <cstdio>

#include "Expression.h"

// Replaces the C library's registration for this program and the static
// library linked into it.
extern "C" int pthread_atfork(void (*)(), void (*)(), void (*)()) { return ENOMEM; }

int main() {
    const quorlin::Expression e("x*y+3", quorlin::FunctionTable::standard(), quorlin::Backend::Jit);
    if (e.backend() != quorlin::Backend::Interpreter) {
        std::fprintf(stderr, "no_atfork_client: machine code without fork handlers\n");
        return 1;
    }
    if (e(2, 5) != 13) {
        std::fprintf(stderr, "no_atfork_client: wrong value\n");
        return 1;
    }
    return 0;
}
