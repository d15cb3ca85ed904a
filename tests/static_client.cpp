// A client program whose own objects at namespace scope build expressions
// before the library's objects exist and after they are gone: during static
// initialisation, in a static destructor and in an atexit handler that runs
// after every other one. Each expression must give Rpn::evaluate's values,
// on machine code or on the interpreter, and no mapping may be writable and
// executable, nor a view of code writable. Exits with 0 when all is well; a
// failure is reported on stderr with status 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Expression.h"
#include "Quorlin.h"
#include "code_mappings.h"

namespace {

bool failed = false;

void fail(const std::string& what) {
    std::fprintf(stderr, "static_client: %s\n", what.c_str());
    failed = true;
}

bool same(double a, double b) { return a == b || (a != a && b != b); }

// Values at a few points, single and batch, against Rpn::evaluate.
void check(const quorlin::Expression& e, const char* when) {
    const double xs[5] = {0.5, -1, 2, 3, 1e300};
    const double ys[5] = {2, 0.25, -0.0, 4, 5};
    double results[5];
    e.evaluate(xs, ys, results, 5);
    for (int i = 0; i < 5; ++i) {
        const double expected = e.program().evaluate(xs[i], ys[i]);
        if (!same(e(xs[i], ys[i]), expected) || !same(results[i], expected)) {
            fail(std::string("wrong value ") + when);
            return;
        }
    }
}

void build(const char* when) {
    try {
        const quorlin::Expression standard("sin(x)*y+cos(y)/3", quorlin::FunctionTable::standard(),
                                           quorlin::Backend::Jit);
        check(standard, when);
        const quorlin::Expression global("x*y-sin(x)");
        check(global, when);
    } catch (const std::exception& error) {
        fail(std::string("exception ") + when + ": " + error.what());
    }
}

void last() {
    build("in the last atexit handler");
    const std::string problems = codeMappingProblems();
    if (!problems.empty()) {
        fail("at exit, writable code or writable and executable memory:\n" + problems);
    }
    if (failed) {
        _exit(1);
    }
}

// Registered before anything of the library exists, so it runs after all
// of the library's exit work.
const int registered = std::atexit(last);

// Built before the library's own objects of this program are constructed.
const quorlin::Expression early("x*3+y*y-1", quorlin::FunctionTable::standard(),
                                quorlin::Backend::Jit);
const quorlin::Expression earlyGlobal("cos(x)-y");

struct BuildsWhenDestroyed {
    BuildsWhenDestroyed() { build("in a static constructor"); }
    BuildsWhenDestroyed(const BuildsWhenDestroyed&) = delete;
    BuildsWhenDestroyed& operator=(const BuildsWhenDestroyed&) = delete;
    ~BuildsWhenDestroyed() { build("in a static destructor"); }
};
const BuildsWhenDestroyed builder;

}  // namespace

int main() {
    if (registered != 0) {
        fail("atexit refused");
    }
    check(early, "of an expression built at namespace scope");
    check(earlyGlobal, "of an expression of the global table built at namespace scope");
    if (earlyGlobal(0, 0) != 1) {
        fail("the global table was not filled at namespace scope");
    }
    build("in main");
    const std::string problems = codeMappingProblems();
    if (!problems.empty()) {
        fail("writable code or writable and executable memory:\n" + problems);
    }
    return failed ? 1 : 0;
}
