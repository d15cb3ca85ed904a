#include "BlockEvaluator.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Isa.h"
#include "VectorMath.h"

// The library's global function table, which Rpn's batch overload binds.
extern std::map<std::string, FunctionDescriptor> functions;

namespace quorlin::detail {

namespace {

// Points per block: each step is dispatched once per block, and the columns of
// a program of moderate depth stay in the first-level cache.
constexpr std::size_t blockSize = 256;

// Columns lie a little more than a block apart, so that no two of them start
// at addresses that differ by a multiple of the page size, which processors
// mistake for a dependence between a store and a later load.
constexpr std::size_t columnPadding = 8;

// The four arithmetic operators, which pair with one another; the standard
// syntax's operators run alone, and calls apart.
constexpr bool isArithmetic(Step::Op op) { return op <= Step::Divide; }

// An operator of the list (Operators.def) as a loop's operation. The standard
// syntax's operators are written there without branches on the values, so
// that the loops vectorise to compares and blends.
template <Step::Op O>
struct Operation {
    static constexpr Step::Op op = O;
    double operator()(double u, double v, double w) const { return operatorValue<O>(u, v, w); }
};

// An operand of a loop: a column of the block, or a constant.
struct Column {
    const double* values;
    double operator[](std::size_t i) const { return values[i]; }
};
struct Constant {
    double value;
    double operator[](std::size_t) const { return value; }
};

// The column loops. The destination may be one of the operand columns (a
// step that overwrites its deeper operand); every column is read at i before
// it is written at i, so the loops carry no dependence and may be vectorised.
#if defined(__clang__)
// A loop that cannot be vectorised after all (under a sanitizer, say) is no
// fault, so clang's note about it is not a warning here.
#pragma clang diagnostic ignored "-Wpass-failed"
#define QUORLIN_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define QUORLIN_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#else
#define QUORLIN_INDEPENDENT_ITERATIONS
#endif

// An operator of one operand (v), of two (u and v) and of three.
template <class Op, class B>
void unaryLoop(double* d, B b, std::size_t n) {
    const Op op;
    QUORLIN_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = op(0.0, b[i], 0.0);
    }
}

template <class Op, class A, class B>
void binaryLoop(double* d, A a, B b, std::size_t n) {
    const Op op;
    QUORLIN_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = op(a[i], b[i], 0.0);
    }
}

template <class Op, class A, class B, class C>
void ternaryLoop(double* d, A a, B b, C c, std::size_t n) {
    const Op op;
    QUORLIN_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = op(a[i], b[i], c[i]);
    }
}

// Two arithmetic operators, the second taking the first one's result t.
template <class Op, class Op2, bool tLeft, class A, class B, class W>
void pairLoop(double* d, A a, B b, W w, std::size_t n) {
    const Op op;
    const Op2 op2;
    QUORLIN_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < n; ++i) {
        const double t = op(a[i], b[i], 0.0);
        d[i] = tLeft ? op2(t, w[i], 0.0) : op2(w[i], t, 0.0);
    }
}

#undef QUORLIN_INDEPENDENT_ITERATIONS

// Turn run-time choices into template arguments for the loops: `f` gets the
// Operation of an operator step (a call gets nothing).
template <class F>
void withOperator(Step::Op op, F f) {
    switch (op) {
        // clang-format off
#define QUORLIN_OPERATOR(name, arity, value) case Step::name: f(Operation<Step::name>()); break;
#define QUORLIN_CALL(name, arity)
#include "Operators.def"
        // clang-format on
        case Step::Call1:
        case Step::Call2: break;
    }
}

template <class F>
void withOperand(const double* column, double value, F f) {
    if (column != nullptr) {
        f(Column{column});
    } else {
        f(Constant{value});
    }
}

// A paired step: `a` and `b` the first operator's operands, `c` the column of
// w, null for a constant. Both operators are arithmetic.
template <class Op, class A, class B>
void pairedStep(const BlockStep& blockStep, double* d, A a, B b, const double* c, std::size_t n) {
    withOperator(blockStep.op2, [&](auto op2) {
        using Op2 = decltype(op2);
        if constexpr (isArithmetic(Op2::op)) {
            withOperand(c, blockStep.w.value, [&](auto wc) {
                if (blockStep.tLeft) {
                    pairLoop<Op, Op2, true>(d, a, b, wc, n);
                } else {
                    pairLoop<Op, Op2, false>(d, a, b, wc, n);
                }
            });
        }
    });
}

// An operator step over a block; `a`, `b` and `c` are the columns of u, v and
// w (or of a paired step's w), null for a constant.
void operatorStep(const BlockStep& blockStep, double* d, const double* a, const double* b,
                  const double* c, std::size_t n) {
    const Step& step = blockStep.step;
    withOperator(step.op, [&](auto op) {
        using Op = decltype(op);
        constexpr int arity = arityOf(Op::op);
        if constexpr (arity == 1) {
            withOperand(b, step.v.value, [&](auto vb) { unaryLoop<Op>(d, vb, n); });
        } else if constexpr (arity == 3) {
            withOperand(a, step.u.value, [&](auto ua) {
                withOperand(b, step.v.value, [&](auto vb) {
                    withOperand(c, step.w.value,
                                [&](auto wc) { ternaryLoop<Op>(d, ua, vb, wc, n); });
                });
            });
        } else {
            withOperand(a, step.u.value, [&](auto ua) {
                withOperand(b, step.v.value, [&](auto vb) {
                    if constexpr (isArithmetic(Op::op)) {
                        if (blockStep.paired) {
                            pairedStep<Op>(blockStep, d, ua, vb, c, n);
                            return;
                        }
                    }
                    binaryLoop<Op>(d, ua, vb, n);
                });
            });
        }
    });
}

// A function call over a block; `d` may be `a` or `b`, which are read at i
// before d is written at i.
void callStep(const Step& step, double* d, const double* a, const double* b, std::size_t n) {
    if (step.vector >= 0) {
        if (step.op == Step::Call1) {
            vectorColumn1(step.vector, b, step.v.value, d, n);
        } else {
            vectorColumn2(step.vector, a, step.u.value, b, step.v.value, d, n);
        }
        return;
    }
    if (step.op == Step::Call1) {
        const auto function = step.function1;
        if (b == nullptr) {
            for (std::size_t i = 0; i < n; ++i) {
                d[i] = function(step.v.value);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                d[i] = function(b[i]);
            }
        }
        return;
    }
    const auto function2 = step.function2;
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = function2(a != nullptr ? a[i] : step.u.value, b != nullptr ? b[i] : step.v.value);
    }
}

// One call's work: the points in blocks of `block`, the columns `stride`
// doubles apart in `columns`.
struct BlockRun {
    const BlockProgram& program;
    const double* x;
    const double* y;
    const double* const* inputs;  // every variable's column, or null for x and y alone
    double* result;
    std::size_t count;
    std::size_t block;
    std::size_t stride;
    double* columns;
};

inline void runBlocks(const BlockRun& run) {
    const BlockProgram& program = run.program;
    // The last step computes the final value, so it writes into result
    // directly. That is right even when result is x or y: every loop reads a
    // point's operands before it writes that point, and no later step of the
    // block reads the inputs.
    const bool direct = program.result.kind == Operand::Slot;
    const BlockStep* const last = program.steps.empty() ? nullptr : &program.steps.back();

    for (std::size_t start = 0; start < run.count; start += run.block) {
        const std::size_t n = std::min(run.block, run.count - start);
        const auto columnOf = [&](const Operand& operand) -> const double* {
            switch (operand.kind) {
                case Operand::X: return run.x + start;
                case Operand::Y: return run.y + start;
                case Operand::Slot: return run.columns + operand.slot * run.stride;
                case Operand::Variable: return run.inputs[operand.variable] + start;
                case Operand::Constant: break;
            }
            return nullptr;
        };
        for (const BlockStep& blockStep : program.steps) {
            const Step& step = blockStep.step;
            double* const d = direct && &blockStep == last ? run.result + start
                                                           : run.columns + step.slot * run.stride;
            if (isCall(step.op)) {
                callStep(step, d, step.op == Step::Call1 ? nullptr : columnOf(step.u),
                         columnOf(step.v), n);
            } else {
                operatorStep(blockStep, d, columnOf(step.u), columnOf(step.v),
                             columnOf(blockStep.paired ? blockStep.w : step.w), n);
            }
        }
        double* const out = run.result + start;
        if (program.result.kind == Operand::Constant) {
            std::fill(out, out + n, program.result.value);
        } else if (!direct) {
            const double* const source = columnOf(program.result);
            if (source != out) {
                std::copy(source, source + n, out);
            }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUORLIN_AVX2_BLOCKS 1
// The same work compiled for AVX2, chosen at run time on processors that have
// it: g++'s `flatten` inlines every column loop into this function, so all of
// them use vectors of four doubles instead of two. The operations stay the
// same single IEEE operations (no fused multiply-add), so the results are the
// same bit for bit. (clang's `flatten` inlines only the calls written in the
// function itself, which would leave the loops as they are, so clang builds
// have the one version.)
__attribute__((target("avx2"), flatten)) void runBlocksAvx2(const BlockRun& run) { runBlocks(run); }

bool hasAvx2() {
    static const bool avx2 = processorHasAvx2() && isaCap() != Isa::Sse2;
    return avx2;
}
#endif

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// Which operand of a step stood at the stack position its result goes to
// (the deepest, whose column the result takes), or none.
enum Deepest : unsigned char { NoOperand, OperandU, OperandV, OperandW, PairedW };

// The steps as values: every slot operand names the step that computed it
// (its index in the analysis), and the steps reordered so that of a step's
// operands the one that needs more columns is computed first (Sethi and
// Ullman's order). A chain groups to the right, so "t1 + t2 + ... + tn"
// computes every term before the first sum in the order of the line, and
// all of them are alive at once; in this order each term is computed just
// before the sum that takes it. The values do not change: each step still
// applies the same operation to the same operands. Steps whose value nothing
// reads come first, in their order, so the result's step stays the last.
struct Ordered {
    std::vector<Step> steps;
    std::vector<Deepest> deepest;
    Operand result;
};

// Sorts at most three operands, keeping equal ones in their order; a library
// sort of a three-element array draws a false array-bounds warning from
// g++ 12 in some builds.
template <class Less>
void insertionSort(std::size_t* values, std::size_t n, Less less) {
    for (std::size_t i = 1; i < n; ++i) {
        const std::size_t value = values[i];
        std::size_t j = i;
        for (; j > 0 && less(value, values[j - 1]); --j) {
            values[j] = values[j - 1];
        }
        values[j] = value;
    }
}

Ordered orderByNeed(const Analysis& analysis) {
    const std::size_t count = analysis.steps.size();
    Ordered out;
    std::vector<Step> steps = analysis.steps;
    std::vector<Deepest> deepest(count, NoOperand);
    std::vector<std::size_t> producer(analysis.slots, none);
    std::vector<std::size_t> readers(count, 0);
    std::vector<std::size_t> need(count, 1);
    const auto rename = [&](Operand& o) {
        if (o.kind == Operand::Slot) {
            o.slot = o.slot < producer.size() ? producer[o.slot] : none;
        }
    };
    for (std::size_t k = 0; k < count; ++k) {
        Step& step = steps[k];
        const std::size_t position = step.slot;
        if (step.u.kind == Operand::Slot && step.u.slot == position) {
            deepest[k] = OperandU;
        } else if (step.v.kind == Operand::Slot && step.v.slot == position) {
            deepest[k] = OperandV;
        } else if (step.w.kind == Operand::Slot && step.w.slot == position) {
            deepest[k] = OperandW;
        }
        rename(step.u);
        rename(step.v);
        rename(step.w);
        std::size_t children[3];
        std::size_t n = 0;
        for (const Operand* o : {&step.u, &step.v, &step.w}) {
            if (o->kind == Operand::Slot && o->slot != none) {
                ++readers[o->slot];
                children[n++] = need[o->slot];
            }
        }
        insertionSort(children, n, std::greater<>());
        for (std::size_t i = 0; i < n; ++i) {
            need[k] = std::max(need[k], children[i] + i);
        }
        if (position < producer.size()) {
            producer[position] = k;
        }
        step.slot = k;
    }
    out.result = analysis.result;
    rename(out.result);
    // A post-order walk from each step nobody reads, the costlier operand
    // first; a step reached twice (no stack program does that) runs once.
    std::vector<bool> emitted(count, false);
    std::vector<std::pair<std::size_t, std::size_t>> walk;  // step, operands taken
    out.steps.reserve(count);
    out.deepest.reserve(count);
    const auto emitFrom = [&](std::size_t root) {
        walk.emplace_back(root, 0);
        while (!walk.empty()) {
            auto& [k, taken] = walk.back();
            const Step& step = steps[k];
            std::size_t order[3];
            std::size_t n = 0;
            for (const Operand* o : {&step.u, &step.v, &step.w}) {
                if (o->kind == Operand::Slot && o->slot != none) {
                    order[n++] = o->slot;
                }
            }
            insertionSort(order, n,
                          [&](std::size_t a, std::size_t b) { return need[a] > need[b]; });
            if (taken < n) {
                const std::size_t child = order[taken++];
                if (!emitted[child]) {
                    walk.emplace_back(child, 0);  // invalidates k and taken
                }
                continue;
            }
            if (!emitted[k]) {
                emitted[k] = true;
                out.steps.push_back(step);
                out.deepest.push_back(deepest[k]);
            }
            walk.pop_back();
        }
    };
    const std::size_t last =
        out.result.kind == Operand::Slot && out.result.slot != none ? out.result.slot : none;
    for (std::size_t k = 0; k < count; ++k) {
        if (readers[k] == 0 && k != last) {
            emitFrom(k);
        }
    }
    if (last != none) {
        emitFrom(last);
    }
    return out;
}

// Gives each value a column for its lifetime rather than one per stack
// position: a value's column is free again after the last step that reads
// it. A result takes the column of the operand that stood where it goes on
// the stack, as the layout by position had it; the columns of its other
// operands are freed after it is placed, so no step writes a column that it
// reads other than point by point.
void compactColumns(BlockProgram& program, const std::vector<Deepest>& deepest) {
    const std::size_t values = program.columns;
    const auto eachRead = [](BlockStep& s, auto f) {
        f(s.step.u, OperandU);
        f(s.step.v, OperandV);
        f(s.step.w, OperandW);
        if (s.paired) {
            f(s.w, PairedW);
        }
    };
    const auto isValue = [values](const Operand& o) {
        return o.kind == Operand::Slot && o.slot < values;
    };
    std::vector<std::size_t> lastRead(values, none);
    for (std::size_t k = 0; k < program.steps.size(); ++k) {
        eachRead(program.steps[k], [&](Operand& o, Deepest) {
            if (isValue(o)) {
                lastRead[o.slot] = k;
            }
        });
    }
    if (isValue(program.result)) {
        lastRead[program.result.slot] = program.steps.size();
    }
    std::vector<std::size_t> columnOf(values, none);
    std::vector<std::size_t> freed;
    std::vector<std::size_t> released;
    std::size_t columns = 0;
    for (std::size_t k = 0; k < program.steps.size(); ++k) {
        BlockStep& s = program.steps[k];
        const std::size_t value = s.step.slot;
        std::size_t shared = none;
        released.clear();
        eachRead(s, [&](Operand& o, Deepest which) {
            if (!isValue(o) || columnOf[o.slot] == none) {
                return;
            }
            const std::size_t column = columnOf[o.slot];
            const bool last = lastRead[o.slot] == k;
            o.slot = column;
            if (last && column != shared &&
                std::find(released.begin(), released.end(), column) == released.end()) {
                if (which == deepest[k]) {
                    shared = column;
                } else {
                    released.push_back(column);
                }
            }
        });
        std::size_t column = shared;
        if (column == none) {
            if (freed.empty()) {
                column = columns++;
            } else {
                column = freed.back();
                freed.pop_back();
            }
        }
        s.step.slot = column;
        if (value < values) {
            columnOf[value] = column;
            if (lastRead[value] == none) {
                released.push_back(column);  // written, never read
            }
        }
        freed.insert(freed.end(), released.begin(), released.end());
    }
    if (isValue(program.result)) {
        program.result.slot = columnOf[program.result.slot];
    }
    program.columns = columns;
}

}  // namespace

// Pairs each arithmetic step with the arithmetic step right after it when that one
// takes its result: the pair then makes one pass over the block instead of two.
BlockProgram prepareBlocks(const Analysis& analysis) {
    BlockProgram out;
    const Ordered ordered = orderByNeed(analysis);
    out.result = ordered.result;
    out.columns = analysis.steps.size();  // one per value, until compactColumns
    const std::vector<Step>& steps = ordered.steps;
    std::vector<Deepest> deepest;
    out.steps.reserve(steps.size());
    deepest.reserve(steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k) {
        BlockStep blockStep;
        blockStep.step = steps[k];
        Deepest shares = ordered.deepest[k];
        if (k + 1 < steps.size() && isArithmetic(steps[k].op) && isArithmetic(steps[k + 1].op)) {
            const Step& next = steps[k + 1];
            const bool left = next.u.kind == Operand::Slot && next.u.slot == steps[k].slot;
            const bool right = next.v.kind == Operand::Slot && next.v.slot == steps[k].slot;
            if (left || right) {
                blockStep.paired = true;
                blockStep.op2 = next.op;
                blockStep.tLeft = left;
                blockStep.w = left ? next.v : next.u;
                blockStep.step.slot = next.slot;
                // The pair's result stands where the second step's deepest
                // operand stood: t (so where the first step's result went)
                // or w.
                const Deepest second = ordered.deepest[k + 1];
                if (left) {
                    shares = second == OperandU ? ordered.deepest[k] : NoOperand;
                } else {
                    shares = second == OperandU ? PairedW : NoOperand;
                }
                ++k;
            }
        }
        out.steps.push_back(blockStep);
        deepest.push_back(shares);
    }
    compactColumns(out, deepest);
    return out;
}

BlockLayout layoutBlocks(const BlockProgram& program, std::size_t count, std::size_t budget) {
    BlockLayout layout;
    const std::size_t columns = std::max<std::size_t>(1, program.columns);
    const std::size_t fitting = std::max<std::size_t>(1, budget / columns);
    layout.block = std::max<std::size_t>(1, std::min({count, blockSize, fitting}));
    layout.stride = layout.block + columnPadding;
    layout.doubles = program.columns * layout.stride;
    return layout;
}

namespace {

// The run with AVX2's loops where the processor has them.
void dispatch(const BlockRun& run) noexcept {
#ifdef QUORLIN_AVX2_BLOCKS
    if (hasAvx2()) {
        runBlocksAvx2(run);
        return;
    }
#endif
    runBlocks(run);
}

}  // namespace

void evaluateBlocks(const BlockProgram& program, const double* x, const double* y, double* result,
                    std::size_t count, const BlockLayout& layout, double* columns) noexcept {
    dispatch({program, x, y, nullptr, result, count, layout.block, layout.stride, columns});
}

void evaluateBlocks(const BlockProgram& program, const double* const* inputs, std::size_t variables,
                    double* result, std::size_t count, const BlockLayout& layout,
                    double* columns) noexcept {
    const double* const x = variables > 0 ? inputs[0] : result;
    const double* const y = variables > 1 ? inputs[1] : x;
    dispatch({program, x, y, inputs, result, count, layout.block, layout.stride, columns});
}

}  // namespace quorlin::detail

void Rpn::evaluate(const double* x, const double* y, double* result, std::size_t count) const {
    if (count == 0) {
        return;
    }
    const quorlin::detail::Analysis analysis = quorlin::detail::analyse(*this, functions);
    if (!analysis.valid) {
        std::fill(result, result + count, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    const quorlin::detail::BlockProgram program = quorlin::detail::prepareBlocks(analysis);
    const quorlin::detail::BlockLayout layout =
        quorlin::detail::layoutBlocks(program, count, quorlin::detail::columnBudget);
    std::vector<double> columns(layout.doubles);
    quorlin::detail::evaluateBlocks(program, x, y, result, count, layout, columns.data());
}
