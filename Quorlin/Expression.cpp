#include "Expression.h"

#include <alloca.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "Analysis.h"
#include "BlockEvaluator.h"
#include "Interpreter.h"
#include "Jit.h"
#include "StandardSyntax.h"
#include "ThreadKept.h"
#include "VectorMath.h"

#if QUORLIN_HAVE_TBB
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

// The library's global function table.
extern std::map<std::string, FunctionDescriptor> functions;

namespace quorlin {

namespace detail {

// What an Expression shares with its copies. The block program is made by
// the first batch that needs it (none does when machine code runs), so that
// an expression evaluated point by point never pays for it.
struct Compiled {
    Rpn program;  // empty for the standard syntax
    Syntax syntax = Syntax::Classic;
    std::vector<std::string> variables{"x", "y"};
    // The two-argument form, for the values form of up to two variables.
    PointFunction point = nullptr;
    const void* pointContext = nullptr;
    bool valid = false;
    Precision precision = Precision::Exact;
    InterpretedProgram interpreter;
    std::unique_ptr<MachineCode> machine;
    PointFunction machinePoint = nullptr;  // when the stack is checked first
    ValuesFunction machineValues = nullptr;
    std::size_t pointStackNeed = 0;  // 0: no check
    std::size_t batchStackNeed = 0;
    mutable std::once_flag blocksMade;
    mutable BlockProgram blocks;
};

}  // namespace detail

namespace {

using OneArgument = double (*)(double);
using TwoArguments = double (*)(double, double);

FunctionDescriptor entryOf(TwoArguments function) {
    return {reinterpret_cast<OneArgument>(reinterpret_cast<void (*)()>(function)), 2};
}

// Buffers kept per thread, so that one expression's serve the next too; a
// long line's are let go rather than kept for the thread's lifetime.
constexpr std::size_t keptLineBytes = 4096;
constexpr std::size_t keptTokens = 1024;
constexpr std::size_t keptSteps = 1024;

// This thread's buffers (ThreadKept.h), or ones of the caller's own (`own`)
// once the thread's are gone.
template <class Buffers>
Buffers& buffersFor(std::unique_ptr<Buffers>& own) {
    Buffers* kept = detail::ThreadKept<Buffers>::get();
    if (kept != nullptr) {
        return *kept;
    }
    own = std::make_unique<Buffers>();
    return *own;
}

struct ParseBuffers {
    std::string line;
    Parser parser;
};

struct AnalysisBuffers {
    detail::Analysis analysis;
    std::vector<detail::Operand> stack;
    std::vector<detail::StandardItem> items;  // a standard line's postfix program
};

// Parses a text as Parser does into `program`, with a NUL byte read as an
// illegal character: the scanner stops at a NUL, so each one is handed over
// as another byte that starts no token (every such byte is a syntax error at
// its offset, as a NUL must be).
void parse(std::string_view text, Rpn& program) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("quorlin::Expression: a text holds at most 2^31 - 1 bytes");
    }
    std::unique_ptr<ParseBuffers> own;
    ParseBuffers& buffers = buffersFor(own);
    std::string& line = buffers.line;
    Parser& parser = buffers.parser;
    line.assign(text.data(), text.size());
    std::replace(line.begin(), line.end(), '\0', '\x01');
    parser.init(line.c_str());
    std::string message;
    const bool parsed = parser.parse(message);
    if (parsed) {
        program.assign(parser.rpn.begin(), parser.rpn.end());
    }
    const std::size_t position = static_cast<std::size_t>(parser.scanner.tokenStart);
    if (line.capacity() > keptLineBytes || parser.rpn.capacity() > keptTokens) {
        std::string().swap(line);
        parser = Parser();
    }
    if (!parsed) {
        throw ParseError(message, position);
    }
}

// Analyses into `buffers`.
const detail::Analysis& analyse(const Rpn& program, const FunctionTable& functions,
                                AnalysisBuffers& buffers) {
    detail::analyse(program, functions.entries(), buffers.analysis, buffers.stack);
    return buffers.analysis;
}

// Lets go of a long program's analysis buffers once its expression is bound,
// rather than keeping them until the thread builds the next one.
class TrimAfterUse {
public:
    explicit TrimAfterUse(AnalysisBuffers& buffers) : buffers_(buffers) {}
    TrimAfterUse(const TrimAfterUse&) = delete;
    TrimAfterUse& operator=(const TrimAfterUse&) = delete;
    ~TrimAfterUse() {
        if (buffers_.analysis.steps.capacity() > keptSteps ||
            buffers_.stack.capacity() > keptSteps || buffers_.items.capacity() > keptSteps) {
            buffers_.analysis = detail::Analysis();
            std::vector<detail::Operand>().swap(buffers_.stack);
            std::vector<detail::StandardItem>().swap(buffers_.items);
        }
    }

private:
    AnalysisBuffers& buffers_;
};

// Scratch space for the block evaluator on the evaluating thread's stack, and
// the shortest block worth running from it.
constexpr std::size_t localDoubles = 2048;
constexpr std::size_t shortestLocalBlock = 64;

// Machine code whose stack frame is at most this large runs without a check:
// with the calls it makes, it fits an 8 KB stack in a signal handler (whose
// own frame takes up to about 3.5 KB with AVX-512 state). A larger frame, and
// the block evaluator's scratch space on the stack, run only where the stack
// in use is known to have that much and this margin left (for the functions
// that the code calls); the interpreter, or scratch space on the heap, serves
// elsewhere.
constexpr std::size_t uncheckedFrameBytes = 2048;
constexpr std::size_t stackMargin = 32768;

// The calling thread's own stack, found once per thread.
struct ThreadStack {
    std::uintptr_t low = 0;  // above the guard
    std::uintptr_t high = 0;
    // The process's first stack, which the kernel grows on demand while the
    // whole mapping (up to `top`) stays within the RLIMIT_STACK of the
    // moment, and the lowest address down to which it is known to be mapped
    // already (such pages stay whatever the limit).
    bool grows = false;
    std::uintptr_t top = 0;
    std::uintptr_t mapped = 0;
    bool known = false;
};

#ifdef __linux__
// The mapping in /proc/self/maps that holds `address`, as [from, to); read
// through a small buffer, a byte at a time, allocating nothing.
bool mappingOf(std::uintptr_t address, std::uintptr_t& from, std::uintptr_t& to) noexcept {
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        return false;
    }
    char buffer[1024];
    std::uintptr_t bounds[2] = {0, 0};
    int field = 0;  // the start, the end, or the rest of the line
    bool found = false;
    while (!found) {
        // read(2) by its system call: the fortified wrapper has nothing to
        // check for a buffer of fixed size, and package checks take its plain
        // import for an unchecked call.
        const auto got = static_cast<ssize_t>(syscall(SYS_read, maps, buffer, sizeof buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t i = 0; i < got && !found; ++i) {
            const char c = buffer[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (c == '\n') {
                field = 0;
                bounds[0] = bounds[1] = 0;
            } else if (field < 2 && digit >= 0) {
                bounds[field] = bounds[field] * 16 + static_cast<std::uintptr_t>(digit);
            } else if (field < 2) {
                found = field == 1 && bounds[0] <= address && address < bounds[1];
                ++field;
            }
        }
    }
    close(maps);
    from = bounds[0];
    to = bounds[1];
    return found;
}
#endif

void findThreadStack(ThreadStack& stack) noexcept {
    stack.known = true;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* address = nullptr;
        std::size_t size = 0;
        std::size_t guard = 0;
        if (pthread_attr_getstack(&attributes, &address, &size) == 0 &&
            pthread_attr_getguardsize(&attributes, &guard) == 0) {
            stack.low = reinterpret_cast<std::uintptr_t>(address) + guard;
            stack.high = reinterpret_cast<std::uintptr_t>(address) + size;
        }
        pthread_attr_destroy(&attributes);
    }
    stack.mapped = stack.high;
    // The kernel puts the auxiliary vector's random bytes near the top of the
    // first stack, above the arguments and the environment: a stack whose
    // mapping holds them is that one. Other threads' stacks lie far below.
#ifdef __linux__
    const auto first = static_cast<std::uintptr_t>(getauxval(AT_RANDOM));
    constexpr std::uintptr_t nearTop = std::uintptr_t{64} << 20;
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    if (stack.high != 0 && first > stack.low && first < stack.high + nearTop &&
        mappingOf(stack.high - 1, from, to)) {
        stack.grows = first >= from && first < to;
        stack.top = to;
    }
#endif
}

// Touches a byte in every 4 KB from just below the caller's frame down to
// `bytes` below it, in order, so that the stack grows over all of them;
// gives the lowest address touched.
__attribute__((noinline)) std::uintptr_t growStack(std::size_t bytes) noexcept {
    constexpr std::size_t page = 4096;
    auto* const area = static_cast<volatile char*>(alloca(bytes));
    for (std::size_t offset = bytes; offset > page; offset -= page) {
        area[offset - 1] = 0;
    }
    area[0] = 0;
    return reinterpret_cast<std::uintptr_t>(area);
}

// Whether the first stack has `need` bytes below `position`: those not
// mapped yet must be within the RLIMIT_STACK of the moment, and are mapped
// then, so that a later, lower limit cannot take them away and the next call
// that needs no more asks for the limit no more.
bool firstStackSuffices(ThreadStack& stack, std::uintptr_t position, std::size_t need) noexcept {
    const std::uintptr_t bottom = position - need;
    if (bottom >= stack.mapped) {
        return true;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < stack.top &&
        bottom < stack.top - limit.rlim_cur) {
        return false;
    }
    const std::uintptr_t touched = growStack(need);
    stack.mapped = std::min(stack.mapped, touched);
    return true;
}

// Whether `position` is on the alternate signal stack (in a handler running
// there); if so, `left` is what lies below it.
bool onAlternateStack(std::uintptr_t position, std::size_t& left) noexcept {
#ifndef __linux__
    // No alternate signal stacks elsewhere (WebAssembly).
    static_cast<void>(position);
    static_cast<void>(left);
    return false;
#else
    stack_t alternate{};
    if (sigaltstack(nullptr, &alternate) != 0 || (alternate.ss_flags & SS_DISABLE) != 0) {
        return false;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(alternate.ss_sp);
    if (position <= base || position - base > alternate.ss_size) {
        return false;
    }
    left = position - base;
    return true;
#endif
}

// Whether the stack in use has `need` bytes left below the caller: the
// thread's own stack (the first one as far as RLIMIT_STACK allows now), or
// the alternate signal stack of a handler running on it. No for a stack of
// unknown extent, such as a coroutine's. A stack carved out of the thread's
// own (a local array) counts as the thread's.
bool stackSuffices(std::size_t need) noexcept {
    if (need == 0) {
        return true;
    }
    // The frame's address, on the real stack even where a sanitizer keeps
    // local variables elsewhere.
    const auto position = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    thread_local ThreadStack stack;
    std::size_t left = 0;
    // A handler on the alternate stack is told apart before the thread's
    // stack is looked up, which is not safe in a signal handler.
    if (!stack.known && onAlternateStack(position, left)) {
        return left >= need;
    }
    if (!stack.known) {
        findThreadStack(stack);
    }
    if (position > stack.low && position <= stack.high) {
        if (position - stack.low < need) {
            return false;
        }
        return !stack.grows || firstStackSuffices(stack, position, need);
    }
    return onAlternateStack(position, left) && left >= need;
}

// What a function with a frame of this size needs left on the stack: 0 where
// it runs without a check.
std::size_t stackNeed(std::size_t frameBytes) noexcept {
    return frameBytes <= uncheckedFrameBytes ? 0 : frameBytes + stackMargin;
}

double checkedPoint(const void* context, double x, double y) {
    const auto& compiled = *static_cast<const detail::Compiled*>(context);
    if (stackSuffices(compiled.pointStackNeed)) {
        return compiled.machinePoint(nullptr, x, y);
    }
    return compiled.interpreter.entry()(compiled.interpreter.context(), x, y);
}

double checkedValues(const void* context, const double* values) {
    const auto& compiled = *static_cast<const detail::Compiled*>(context);
    if (stackSuffices(compiled.pointStackNeed)) {
        return compiled.machineValues(nullptr, values);
    }
    return detail::InterpretedProgram::evaluateValues(&compiled.interpreter, values);
}

// The block evaluator with its scratch space on the stack, in a frame of its
// own that is entered only where the stack has room for it.
constexpr std::size_t localBytes = sizeof(double) * localDoubles;

template <class Run>
__attribute__((noinline)) void runOnStack(const Run& run) noexcept {
    double local[localDoubles];
    run(local);
}

// The block program of `compiled`, made by the first batch that needs it;
// null where it cannot be made (no memory).
const detail::BlockProgram* blocksOf(const detail::Compiled& compiled) noexcept {
    try {
        std::call_once(compiled.blocksMade, [&compiled] {
            detail::Analysis analysis = compiled.interpreter.analysis();
            if (compiled.precision == Precision::Fast) {
                detail::useVectorFunctions(analysis);
            }
            compiled.blocks = detail::prepareBlocks(analysis);
        });
    } catch (...) {
        return nullptr;
    }
    return &compiled.blocks;
}

// Runs the block evaluator, `run(layout, scratch)`, with its scratch space on
// the stack where the stack has room and the blocks are long enough, else
// on the heap; false when there is no memory for it.
template <class Run>
bool runBlocks(const detail::BlockProgram& blocks, std::size_t count, const Run& run) noexcept {
    detail::BlockLayout layout = detail::layoutBlocks(blocks, count, localDoubles);
    if (layout.doubles <= localDoubles && layout.block >= std::min(count, shortestLocalBlock) &&
        stackSuffices(localBytes + stackMargin)) {
        runOnStack([&](double* local) { run(layout, local); });
        return true;
    }
    layout = detail::layoutBlocks(blocks, count, detail::columnBudget);
    const std::unique_ptr<double[]> scratch(new (std::nothrow) double[layout.doubles]);
    if (scratch == nullptr) {
        return false;
    }
    run(layout, scratch.get());
    return true;
}

// A batch on the block evaluator, `run(blocks, layout, scratch)`, or
// `pointByPoint()` where there is no memory for it; quiet NaNs for a program
// that gives NaN everywhere.
template <class Run, class PointByPoint>
void blockBatch(const detail::Compiled& compiled, double* result, std::size_t count, const Run& run,
                const PointByPoint& pointByPoint) noexcept {
    if (!compiled.valid) {
        std::fill(result, result + count, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    const detail::BlockProgram* blocks = blocksOf(compiled);
    const auto withScratch = [&](const detail::BlockLayout& layout, double* scratch) {
        run(*blocks, layout, scratch);
    };
    if (blocks == nullptr || !runBlocks(*blocks, count, withScratch)) {
        pointByPoint();
    }
}

void pointByPoint(const Expression& e, const double* x, const double* y, double* result,
                  std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        result[i] = e(x[i], y[i]);
    }
}

// Points [from, count) over the columns of `variables` (at most Most)
// inputs through the values form, gathered into an array on the stack.
template <std::size_t Most>
__attribute__((noinline)) void gatheredPoints(const Expression& e, const double* const* columns,
                                              std::size_t variables, double* result,
                                              std::size_t from, std::size_t count) noexcept {
    double values[Most];
    for (std::size_t i = from; i < count; ++i) {
        for (std::size_t v = 0; v < variables; ++v) {
            values[v] = columns[v][i];
        }
        result[i] = e(values);
    }
}

// The same with an array no larger than the variables need, so that a short
// list takes little of a small stack (a signal handler's).
void lastPoints(const Expression& e, const double* const* columns, std::size_t variables,
                double* result, std::size_t from, std::size_t count) noexcept {
    if (variables <= 8) {
        gatheredPoints<8>(e, columns, variables, result, from, count);
    } else if (variables <= 32) {
        gatheredPoints<32>(e, columns, variables, result, from, count);
    } else {
        gatheredPoints<detail::kMaxVariables>(e, columns, variables, result, from, count);
    }
}

// The values form of expressions of up to two variables, through the
// two-argument one.
double valuesOfTwo(const void* context, const double* values) noexcept {
    const auto& compiled = *static_cast<const detail::Compiled*>(context);
    return compiled.point(compiled.pointContext, values[0], values[1]);
}
double valuesOfOne(const void* context, const double* values) noexcept {
    const auto& compiled = *static_cast<const detail::Compiled*>(context);
    return compiled.point(compiled.pointContext, values[0], 0);
}
double valuesOfNone(const void* context, const double*) noexcept {
    const auto& compiled = *static_cast<const detail::Compiled*>(context);
    return compiled.point(compiled.pointContext, 0, 0);
}

// The two-argument form of expressions of more than two variables.
double notTwoVariables(const void*, double, double) noexcept {
    return std::numeric_limits<double>::quiet_NaN();
}

bool defaultVariables(const std::vector<std::string>& variables) {
    return variables.size() == 2 && variables[0] == "x" && variables[1] == "y";
}

// Points per task of the parallel overload: enough that a task's work
// outweighs handing it to another thread, even for the cheapest expressions.
constexpr std::size_t pointsPerTask = 16384;

}  // namespace

FunctionTable::FunctionTable() = default;

FunctionTable FunctionTable::global() {
    FunctionTable table;
    for (const auto& [name, entry] : functions) {
        if (entry.function != nullptr && (entry.argCount == 1 || entry.argCount == 2)) {
            table.entries_.emplace(name, entry);
        }
    }
    return table;
}

FunctionTable FunctionTable::standard() {
    FunctionTable table;
    const std::pair<const char*, OneArgument> one[] = {
        {"sin", std::sin},     {"cos", std::cos},   {"tan", std::tan},   {"asin", std::asin},
        {"acos", std::acos},   {"atan", std::atan}, {"sinh", std::sinh}, {"cosh", std::cosh},
        {"tanh", std::tanh},   {"sqrt", std::sqrt}, {"exp", std::exp},   {"log", std::log},
        {"log10", std::log10}, {"log2", std::log2}, {"abs", std::fabs},  {"floor", std::floor},
        {"ceil", std::ceil},
    };
    const std::pair<const char*, TwoArguments> two[] = {
        {"pow", std::pow},   {"atan2", std::atan2}, {"hypot", std::hypot},
        {"fmod", std::fmod}, {"min", std::fmin},    {"max", std::fmax},
    };
    for (const auto& [name, function] : one) {
        table.define(name, function);
    }
    for (const auto& [name, function] : two) {
        table.define(name, function);
    }
    return table;
}

void FunctionTable::define(const std::string& name, double (*function)(double)) {
    if (function == nullptr) {
        throw std::invalid_argument("quorlin::FunctionTable::define: null function for " + name);
    }
    entries_[name] = FunctionDescriptor{function, 1};
}

void FunctionTable::define(const std::string& name, double (*function)(double, double)) {
    if (function == nullptr) {
        throw std::invalid_argument("quorlin::FunctionTable::define: null function for " + name);
    }
    entries_[name] = entryOf(function);
}

bool FunctionTable::erase(const std::string& name) { return entries_.erase(name) != 0; }

bool FunctionTable::contains(const std::string& name) const { return entries_.count(name) != 0; }

int FunctionTable::argumentCount(const std::string& name) const {
    const auto entry = entries_.find(name);
    return entry == entries_.end() ? 0 : entry->second.argCount;
}

std::vector<std::string> FunctionTable::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) {
        out.push_back(entry.first);
    }
    return out;
}

ParseError::ParseError(const std::string& message, std::size_t position)
    : std::runtime_error(message), position_(position) {}

Expression::Expression(std::string_view text)
    : Expression(text, FunctionTable::global(), Backend::Jit) {}

Expression::Expression(std::string_view text, const FunctionTable& functions)
    : Expression(text, functions, Backend::Jit) {}

Expression::Expression(std::string_view text, const FunctionTable& functions, Backend preferred)
    : Expression(text, functions, preferred, Precision::Exact) {}

Expression::Expression(std::string_view text, const FunctionTable& functions, Backend preferred,
                       Precision precision)
    : Expression(text, functions, Options{preferred, precision, Syntax::Classic}) {}

Expression::Expression(std::string_view text, const FunctionTable& functions,
                       const Options& options) {
    auto compiled = std::make_shared<detail::Compiled>();
    // Anything but Standard reads as Classic, the default.
    const bool standard = options.syntax == Syntax::Standard;
    compiled->syntax = standard ? Syntax::Standard : Syntax::Classic;
    const bool named = !defaultVariables(options.variables);
    if (named && !standard) {
        throw std::invalid_argument(
            "quorlin::Options::variables: the classic syntax takes x and y alone");
    }
    if (named) {
        detail::checkVariables(options.variables, functions.entries());
        compiled->variables = options.variables;
    }
    std::unique_ptr<AnalysisBuffers> own;
    AnalysisBuffers& buffers = buffersFor(own);
    const TrimAfterUse trim(buffers);
    if (standard) {
        // Parsed straight into postfix items, then into steps: the classic
        // scanner, tokens and Rpn play no part.
        if (named) {
            detail::parseStandard(text, functions.entries(), options.variables, buffers.items);
        } else {
            detail::parseStandard(text, functions.entries(), buffers.items);
        }
        detail::analyseStandard(buffers.items, buffers.analysis, buffers.stack);
        buffers.analysis.variables = compiled->variables.size();
    } else {
        parse(text, compiled->program);
        analyse(compiled->program, functions, buffers);
    }
    bind(*compiled, buffers.analysis, options.backend, options.precision);
    bindValues(*compiled);
    compiled_ = std::move(compiled);
}

Expression::Expression(const Rpn& program)
    : Expression(program, FunctionTable::global(), Backend::Jit) {}

Expression::Expression(const Rpn& program, const FunctionTable& functions)
    : Expression(program, functions, Backend::Jit) {}

Expression::Expression(const Rpn& program, const FunctionTable& functions, Backend preferred)
    : Expression(program, functions, preferred, Precision::Exact) {}

Expression::Expression(const Rpn& program, const FunctionTable& functions, Backend preferred,
                       Precision precision) {
    auto compiled = std::make_shared<detail::Compiled>();
    compiled->program = program;
    std::unique_ptr<AnalysisBuffers> own;
    AnalysisBuffers& buffers = buffersFor(own);
    const TrimAfterUse trim(buffers);
    bind(*compiled, analyse(compiled->program, functions, buffers), preferred, precision);
    bindValues(*compiled);
    compiled_ = std::move(compiled);
}

void Expression::bindValues(detail::Compiled& compiled) {
    if (compiled.variables.size() > 2) {
        // The values form is the one that takes them all; the two-argument
        // form has no meaning.
        point_ = notTwoVariables;
        context_ = nullptr;
        if (compiled.machine != nullptr && compiled.pointStackNeed == 0) {
            values_ = compiled.machine->values();
            valuesContext_ = nullptr;
        } else if (compiled.machine != nullptr) {
            compiled.machineValues = compiled.machine->values();
            values_ = checkedValues;
            valuesContext_ = &compiled;
        } else {
            values_ = detail::InterpretedProgram::evaluateValues;
            valuesContext_ = &compiled.interpreter;
        }
        return;
    }
    compiled.point = point_;
    compiled.pointContext = context_;
    const std::size_t variables = compiled.variables.size();
    values_ = variables == 2 ? valuesOfTwo : (variables == 1 ? valuesOfOne : valuesOfNone);
    valuesContext_ = &compiled;
}

void Expression::bind(detail::Compiled& compiled, const detail::Analysis& exact, Backend preferred,
                      Precision precision) {
    // Without the vector functions in the build, Fast runs as Exact.
    const bool fast = precision == Precision::Fast && detail::vectorMathBuilt();
    compiled.precision = fast ? Precision::Fast : Precision::Exact;
    detail::Analysis bound;
    if (fast) {
        bound = exact;
        detail::useVectorFunctions(bound);
    }
    const detail::Analysis& analysis = fast ? bound : exact;
    compiled.valid = analysis.valid;
    if (analysis.valid && preferred == Backend::Jit) {
        compiled.machine = detail::generateMachineCode(analysis);
    }
    if (compiled.machine != nullptr) {
        compiled.pointStackNeed = stackNeed(compiled.machine->pointFrameBytes());
        compiled.batchStackNeed = stackNeed(compiled.machine->batchFrameBytes());
    }
    // Machine code of more than two variables has no two-argument form
    // (bindValues binds its values form).
    const bool pair = compiled.variables.size() <= 2;
    const bool checked = compiled.pointStackNeed != 0 || compiled.batchStackNeed != 0;
    if (compiled.machine != nullptr && !checked) {
        point_ = pair ? compiled.machine->point() : nullptr;
        context_ = nullptr;
        return;
    }
    // The interpreter runs only where no machine code does, or where the
    // stack is too short for it.
    compiled.interpreter = detail::InterpretedProgram(analysis);
    if (compiled.machine != nullptr && compiled.pointStackNeed == 0) {
        point_ = pair ? compiled.machine->point() : nullptr;
        context_ = nullptr;
        return;
    }
    if (compiled.machine != nullptr && pair) {
        compiled.machinePoint = compiled.machine->point();
        point_ = checkedPoint;
        context_ = &compiled;
        return;
    }
    point_ = compiled.interpreter.entry();
    context_ = compiled.interpreter.context();
}

void Expression::evaluate(const double* x, const double* y, double* result,
                          std::size_t count) const noexcept {
    if (count == 0) {
        return;
    }
    const detail::Compiled& compiled = *compiled_;
    if (compiled.variables.size() > 2) {
        std::fill(result, result + count, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    if (compiled.machine != nullptr && stackSuffices(compiled.batchStackNeed)) {
        compiled.machine->batch()(x, y, result, count);
        return;
    }
    blockBatch(
        compiled, result, count,
        [&](const detail::BlockProgram& blocks, const detail::BlockLayout& layout,
            double* scratch) {
            detail::evaluateBlocks(blocks, x, y, result, count, layout, scratch);
        },
        [&] { pointByPoint(*this, x, y, result, count); });
}

namespace {

// Whether a batch runs on more threads than the calling one: not for one
// thread, a short batch, or in a build without oneTBB.
bool inParallel(std::size_t count, unsigned threads) noexcept {
#if QUORLIN_HAVE_TBB
    return threads != 1 && count > pointsPerTask;
#else
    static_cast<void>(count);
    static_cast<void>(threads);
    static_cast<void>(pointsPerTask);
    return false;
#endif
}

// `chunk(begin, size)` over [0, count) on `threads` threads, in tasks of
// pointsPerTask points, where inParallel says so; else on the calling
// thread, whose stack then holds no frame of the tasks (it may be a small
// one, such as a signal handler's).
template <class Chunk>
void inParallel(std::size_t count, unsigned threads, const Chunk& chunk) {
#if QUORLIN_HAVE_TBB
    if (inParallel(count, threads)) {
        const tbb::blocked_range<std::size_t> all(0, count, pointsPerTask);
        const auto task = [&](const tbb::blocked_range<std::size_t>& range) {
            chunk(range.begin(), range.size());
        };
        if (threads == 0) {
            tbb::parallel_for(all, task);
        } else {
            // An arena of this many slots draws on the one process-wide pool,
            // so concurrent callers never add threads beyond the machine's.
            tbb::task_arena arena(static_cast<int>(std::min<unsigned>(threads, INT_MAX)));
            arena.execute([&] { tbb::parallel_for(all, task); });
        }
        return;
    }
#else
    static_cast<void>(threads);
#endif
    chunk(std::size_t{0}, count);
}

}  // namespace

void Expression::evaluate(const double* x, const double* y, double* result, std::size_t count,
                          unsigned threads) const {
    inParallel(count, threads, [&](std::size_t begin, std::size_t size) {
        evaluate(x + begin, y + begin, result + begin, size);
    });
}

void Expression::evaluate(const double* const* columns, double* result, std::size_t count,
                          unsigned threads) const {
    const detail::Compiled& compiled = *compiled_;
    const std::size_t variables = compiled.variables.size();
    if (variables <= 2) {
        // The two-column path, machine code included; a column not read
        // stands in for one the expression has not.
        const double* const x = variables > 0 ? columns[0] : result;
        const double* const y = variables > 1 ? columns[1] : x;
        evaluate(x, y, result, count, threads);
        return;
    }
    if (!inParallel(count, threads)) {
        evaluateColumns(columns, result, count);
        return;
    }
    inParallel(count, threads, [&](std::size_t begin, std::size_t size) {
        const double* shifted[detail::kMaxVariables];
        for (std::size_t v = 0; v < variables; ++v) {
            shifted[v] = columns[v] + begin;
        }
        evaluateColumns(shifted, result + begin, size);
    });
}

// The batch of an expression of more than two variables: the machine code's
// whole vectors and the last points through the values form, or the block
// evaluator over the columns.
void Expression::evaluateColumns(const double* const* columns, double* result,
                                 std::size_t count) const noexcept {
    if (count == 0) {
        return;
    }
    const detail::Compiled& compiled = *compiled_;
    const std::size_t variables = compiled.variables.size();
    if (compiled.machine != nullptr && stackSuffices(compiled.batchStackNeed)) {
        compiled.machine->columns()(columns, result, count);
        const std::size_t lanes = compiled.machine->lanes();
        lastPoints(*this, columns, variables, result, count / lanes * lanes, count);
        return;
    }
    blockBatch(
        compiled, result, count,
        [&](const detail::BlockProgram& blocks, const detail::BlockLayout& layout,
            double* scratch) {
            detail::evaluateBlocks(blocks, columns, variables, result, count, layout, scratch);
        },
        [&] { lastPoints(*this, columns, variables, result, 0, count); });
}

const std::vector<std::string>& Expression::variables() const noexcept {
    return compiled_->variables;
}

const Rpn& Expression::program() const noexcept { return compiled_->program; }

Syntax Expression::syntax() const noexcept { return compiled_->syntax; }

Backend Expression::backend() const noexcept {
    return compiled_->machine != nullptr ? Backend::Jit : Backend::Interpreter;
}

Precision Expression::precision() const noexcept { return compiled_->precision; }

}  // namespace quorlin
