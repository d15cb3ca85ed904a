#include "Expression.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "Analysis.h"
#include "BlockEvaluator.h"
#include "Interpreter.h"
#include "Jit.h"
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
    Rpn program;
    bool valid = false;
    Precision precision = Precision::Exact;
    InterpretedProgram interpreter;
    std::unique_ptr<MachineCode> machine;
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

// Parses a text as Parser does into `program`, with a NUL byte read as an
// illegal character: the scanner stops at a NUL, so each one is handed over
// as another byte that starts no token (every such byte is a syntax error at
// its offset, as a NUL must be).
void parse(std::string_view text, Rpn& program) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("quorlin::Expression: a text holds at most 2^31 - 1 bytes");
    }
    thread_local std::string line;
    thread_local Parser parser;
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

// Analyses into buffers kept per thread.
const detail::Analysis& analyse(const Rpn& program, const FunctionTable& functions) {
    thread_local detail::Analysis analysis;
    thread_local std::vector<detail::Operand> stack;
    if (analysis.steps.capacity() > keptSteps || stack.capacity() > keptSteps) {
        analysis = detail::Analysis();
        std::vector<detail::Operand>().swap(stack);
    }
    detail::analyse(program, functions.entries(), analysis, stack);
    return analysis;
}

// Scratch space for the block evaluator on the evaluating thread's stack, and
// the shortest block worth running from it.
constexpr std::size_t localDoubles = 2048;
constexpr std::size_t shortestLocalBlock = 64;

void pointByPoint(const Expression& e, const double* x, const double* y, double* result,
                  std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        result[i] = e(x[i], y[i]);
    }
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
                       Precision precision) {
    auto compiled = std::make_shared<detail::Compiled>();
    parse(text, compiled->program);
    bind(*compiled, functions, preferred, precision);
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
    bind(*compiled, functions, preferred, precision);
    compiled_ = std::move(compiled);
}

void Expression::bind(detail::Compiled& compiled, const FunctionTable& functions, Backend preferred,
                      Precision precision) {
    // Without the vector functions in the build, Fast runs as Exact.
    const bool fast = precision == Precision::Fast && detail::vectorMathBuilt();
    compiled.precision = fast ? Precision::Fast : Precision::Exact;
    const detail::Analysis& exact = analyse(compiled.program, functions);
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
        point_ = compiled.machine->point();
        context_ = nullptr;
        return;
    }
    // The interpreter runs only where no machine code does.
    compiled.interpreter = detail::InterpretedProgram(analysis);
    point_ = compiled.interpreter.entry();
    context_ = compiled.interpreter.context();
}

void Expression::evaluate(const double* x, const double* y, double* result,
                          std::size_t count) const noexcept {
    if (count == 0) {
        return;
    }
    const detail::Compiled& compiled = *compiled_;
    if (compiled.machine != nullptr) {
        compiled.machine->batch()(x, y, result, count);
        return;
    }
    if (!compiled.valid) {
        std::fill(result, result + count, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    try {
        std::call_once(compiled.blocksMade, [&compiled] {
            detail::Analysis analysis = compiled.interpreter.analysis();
            if (compiled.precision == Precision::Fast) {
                detail::useVectorFunctions(analysis);
            }
            compiled.blocks = detail::prepareBlocks(analysis);
        });
    } catch (...) {
        pointByPoint(*this, x, y, result, count);
        return;
    }
    const detail::BlockProgram& blocks = compiled.blocks;
    detail::BlockLayout layout = detail::layoutBlocks(blocks, count, localDoubles);
    if (layout.doubles <= localDoubles && layout.block >= std::min(count, shortestLocalBlock)) {
        double local[localDoubles];
        detail::evaluateBlocks(blocks, x, y, result, count, layout, local);
        return;
    }
    layout = detail::layoutBlocks(blocks, count, detail::columnBudget);
    const std::unique_ptr<double[]> columns(new (std::nothrow) double[layout.doubles]);
    if (columns != nullptr) {
        detail::evaluateBlocks(blocks, x, y, result, count, layout, columns.get());
        return;
    }
    // No memory for columns: point by point.
    pointByPoint(*this, x, y, result, count);
}

void Expression::evaluate(const double* x, const double* y, double* result, std::size_t count,
                          unsigned threads) const {
#if QUORLIN_HAVE_TBB
    if (threads != 1 && count > pointsPerTask) {
        const tbb::blocked_range<std::size_t> all(0, count, pointsPerTask);
        const auto chunk = [&](const tbb::blocked_range<std::size_t>& range) {
            const std::size_t begin = range.begin();
            evaluate(x + begin, y + begin, result + begin, range.size());
        };
        if (threads == 0) {
            tbb::parallel_for(all, chunk);
        } else {
            // An arena of this many slots draws on the one process-wide pool,
            // so concurrent callers never add threads beyond the machine's.
            tbb::task_arena arena(static_cast<int>(std::min<unsigned>(threads, INT_MAX)));
            arena.execute([&] { tbb::parallel_for(all, chunk); });
        }
        return;
    }
#else
    static_cast<void>(threads);
    static_cast<void>(pointsPerTask);
#endif
    evaluate(x, y, result, count);
}

const Rpn& Expression::program() const noexcept { return compiled_->program; }

Backend Expression::backend() const noexcept {
    return compiled_->machine != nullptr ? Backend::Jit : Backend::Interpreter;
}

Precision Expression::precision() const noexcept { return compiled_->precision; }

}  // namespace quorlin
