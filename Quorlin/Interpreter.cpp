#include "Interpreter.h"

#include <cassert>
#include <limits>
#include <memory>
#include <new>

namespace quorlin::detail {

namespace {

// Where an instruction finds an operand: the accumulator (the previous step's
// result), a slot, x, y or its own constant.
enum Kind : std::uint8_t { A, S, X, Y, K };
constexpr std::uint32_t kinds = 5;

// The instruction set, written once as a list: every operator with every pair
// of operand kinds, every call, and the returns. Each operation has three
// forms: one that stores its result to its slot for a later step, one that
// only leaves it in the accumulator for the next step ("Pass"), and one that
// ends the program with it ("Return").
// clang-format off
#define QUORLIN_FOR_V(M, OP, SYMBOL, U) \
    M(OP, SYMBOL, U, A) M(OP, SYMBOL, U, S) M(OP, SYMBOL, U, X) M(OP, SYMBOL, U, Y) \
    M(OP, SYMBOL, U, K)
#define QUORLIN_FOR_UV(M, OP, SYMBOL) \
    QUORLIN_FOR_V(M, OP, SYMBOL, A) QUORLIN_FOR_V(M, OP, SYMBOL, S) \
    QUORLIN_FOR_V(M, OP, SYMBOL, X) QUORLIN_FOR_V(M, OP, SYMBOL, Y) \
    QUORLIN_FOR_V(M, OP, SYMBOL, K)
#define QUORLIN_OPERATORS(M) \
    QUORLIN_FOR_UV(M, Add, +) QUORLIN_FOR_UV(M, Subtract, -) \
    QUORLIN_FOR_UV(M, Multiply, *) QUORLIN_FOR_UV(M, Divide, /)
#define QUORLIN_CALLS1(M) M(A) M(S) M(X) M(Y) M(K)
// clang-format on

#define QUORLIN_OPERATOR_CODES(OP, SYMBOL, U, V) OP##U##V, OP##U##V##Pass, OP##U##V##Return,
#define QUORLIN_CALL1_CODES(V) Call1##V, Call1##V##Pass, Call1##V##Return,

enum Code : std::uint16_t {
    QUORLIN_OPERATORS(QUORLIN_OPERATOR_CODES) QUORLIN_CALLS1(QUORLIN_CALL1_CODES) Call2,
    Call2Pass,
    Call2Return,
    ReturnX,
    ReturnY,
    ReturnK,
    ReturnNaN,
    CodeCount
};

#undef QUORLIN_OPERATOR_CODES
#undef QUORLIN_CALL1_CODES

// The list's order makes the codes arithmetic in the operation and the kinds;
// the three forms of an operation are its code plus 0, Pass or Return.
constexpr std::uint16_t forms = 3;
enum Form : std::uint16_t { Store, Pass, Return };
constexpr std::uint16_t operatorCode(Step::Op op, Kind u, Kind v) {
    return static_cast<std::uint16_t>(((static_cast<std::uint32_t>(op) * kinds + u) * kinds + v) *
                                      forms);
}
constexpr std::uint16_t call1Code(Kind v) { return static_cast<std::uint16_t>(Call1A + forms * v); }
static_assert(operatorCode(Step::Subtract, X, Y) == SubtractXY);
static_assert(operatorCode(Step::Divide, K, K) + Return == DivideKKReturn);
static_assert(call1Code(K) + Pass == Call1KPass);
static_assert(Call2 % forms == 0 && ReturnX % forms == 0);

// Slots up to this many live on the evaluating thread's stack.
constexpr std::size_t smallSlots = 64;

}  // namespace

InterpretedProgram::InterpretedProgram(const Analysis& analysis) : slots_(analysis.slots) {
    if (!analysis.valid) {
        Instruction nan;
        nan.code = ReturnNaN;
        code_.push_back(nan);
        bindLabels();
        return;
    }
    assert(analysis.slots <= std::numeric_limits<std::uint32_t>::max());
    code_.reserve(analysis.steps.size() + 1);
    // The instruction that last wrote each slot, so that one whose result a
    // later step reads from its slot can be given the storing form.
    thread_local std::vector<std::uint32_t> writers;
    writers.assign(analysis.slots, 0);
    const Step* previous = nullptr;
    // The kind of an operand, and where its value is.
    const auto place = [this, &previous](const Operand& operand, std::uint32_t& slot,
                                         double& constant) {
        switch (operand.kind) {
            case Operand::X: return X;
            case Operand::Y: return Y;
            case Operand::Constant: constant = operand.value; return K;
            default:
                if (previous != nullptr && previous->slot == operand.slot) {
                    return A;
                }
                slot = static_cast<std::uint32_t>(operand.slot);
                code_[writers[operand.slot]].code -= Pass;
                return S;
        }
    };
    for (const Step& step : analysis.steps) {
        Instruction in;
        in.slot = static_cast<std::uint32_t>(step.slot);
        const Kind u = place(step.u, in.a, in.ku);
        const Kind v = place(step.v, in.b, in.kv);
        switch (step.op) {
            case Step::Call1:
                in.code = call1Code(v);
                in.function1 = step.function1;
                break;
            case Step::Call2:
                // Calls cost far more than finding their operands, so one
                // operation serves all kinds.
                in.code = Call2;
                in.function2 = step.function2;
                in.uKind = u;
                in.vKind = v;
                break;
            default: in.code = operatorCode(step.op, u, v); break;
        }
        in.code += Pass;
        writers[step.slot] = static_cast<std::uint32_t>(code_.size());
        code_.push_back(in);
        previous = &step;
    }
    // A program whose result is the last step's ends with that step's
    // returning form; any other ends with an instruction that returns it.
    std::uint32_t unused = 0;
    Instruction end;
    const Kind result = place(analysis.result, unused, end.kv);
    assert(result != S);
    if (result == A) {
        // Nothing reads the last step's result but the return.
        code_.back().code += Return - Pass;
    } else {
        end.code = result == X ? ReturnX : (result == Y ? ReturnY : ReturnK);
        code_.push_back(end);
    }
    bindLabels();
}

void InterpretedProgram::bindLabels() noexcept {
#if defined(__GNUC__) && !defined(QUORLIN_PORTABLE_DISPATCH)
    // The threaded dispatch jumps to each instruction's label without
    // looking its code up.
    const void* const* labels = nullptr;
    if (slots_ <= smallSlots) {
        run<true>(nullptr, 0, 0, nullptr, &labels);
    } else {
        run<false>(nullptr, 0, 0, nullptr, &labels);
    }
    for (Instruction& in : code_) {
        in.label = labels[in.code];
    }
#endif
}

Analysis InterpretedProgram::analysis() const {
    Analysis out;
    if (code_.empty() || code_.front().code == ReturnNaN) {
        return out;
    }
    const Instruction* previous = nullptr;
    const auto operand = [&previous](Kind kind, std::uint32_t slot, double constant) {
        Operand o;
        switch (kind) {
            case A:
                o.kind = Operand::Slot;
                o.slot = previous->slot;
                break;
            case S:
                o.kind = Operand::Slot;
                o.slot = slot;
                break;
            case X: o.kind = Operand::X; break;
            case Y: o.kind = Operand::Y; break;
            default: o.value = constant; break;
        }
        return o;
    };
    for (const Instruction& in : code_) {
        const std::uint16_t code = in.code;
        if (code >= ReturnX) {
            out.result = operand(code == ReturnX ? X : (code == ReturnY ? Y : K), 0, in.kv);
            break;
        }
        Step step;
        step.slot = in.slot;
        if (code < Call1A) {
            const std::uint32_t index = code / forms;
            step.op = static_cast<Step::Op>(index / (kinds * kinds));
            step.u = operand(static_cast<Kind>(index / kinds % kinds), in.a, in.ku);
            step.v = operand(static_cast<Kind>(index % kinds), in.b, in.kv);
        } else if (code < Call2) {
            step.op = Step::Call1;
            step.function1 = in.function1;
            step.v = operand(static_cast<Kind>((code - Call1A) / forms), in.b, in.kv);
        } else {
            step.op = Step::Call2;
            step.function2 = in.function2;
            step.u = operand(static_cast<Kind>(in.uKind), in.a, in.ku);
            step.v = operand(static_cast<Kind>(in.vKind), in.b, in.kv);
        }
        out.steps.push_back(step);
        previous = &in;
        // The result of a returning form is the program's.
        if (code % forms == Return) {
            out.result = operand(A, 0, 0);
            break;
        }
    }
    out.slots = slots_;
    out.valid = true;
    return out;
}

namespace {

// Programs without a step need no instructions run.
double returnConstant(const void* context, double, double) noexcept {
    return static_cast<const Instruction*>(context)->kv;
}
double returnX(const void*, double x, double) noexcept { return x; }
double returnY(const void*, double, double y) noexcept { return y; }
double returnNaN(const void*, double, double) noexcept {
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

InterpretedProgram::Entry InterpretedProgram::entry() const noexcept {
    if (code_.empty()) {
        return &returnNaN;
    }
    switch (code_.front().code) {
        case ReturnNaN: return &returnNaN;
        case ReturnK: return &returnConstant;
        case ReturnX: return &returnX;
        case ReturnY: return &returnY;
        default: return slots_ <= smallSlots ? &evaluateSmall : &evaluateLarge;
    }
}

const void* InterpretedProgram::context() const noexcept {
    return !code_.empty() && code_.front().code == ReturnK ? static_cast<const void*>(code_.data())
                                                           : static_cast<const void*>(this);
}

double InterpretedProgram::evaluateSmall(const void* context, double x, double y) noexcept {
    return run<true>(static_cast<const InterpretedProgram*>(context), x, y, nullptr, nullptr);
}

double InterpretedProgram::evaluateLarge(const void* context, double x, double y) noexcept {
    const auto* program = static_cast<const InterpretedProgram*>(context);
    const std::unique_ptr<double[]> slots(new (std::nothrow) double[program->slots_]);
    if (slots == nullptr) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return run<false>(program, x, y, slots.get(), nullptr);
}

namespace {

// Dispatch: with g++ and clang++ each operation jumps straight to the next
// one's code through a table of label addresses (one indirect jump per
// operation, each predicted on its own); elsewhere a switch in a loop. Both
// run the same bodies; QUORLIN_PORTABLE_DISPATCH forces the switch, so that
// a build can test it.
// clang-format off
#if defined(__GNUC__) && !defined(QUORLIN_PORTABLE_DISPATCH)
#define QUORLIN_THREADED 1
#define QUORLIN_LABEL(CODE) label##CODE
#define QUORLIN_NEXT() goto *(++in)->label
#else
#define QUORLIN_THREADED 0
#define QUORLIN_LABEL(CODE) case CODE
#define QUORLIN_NEXT() break
#endif

// The operand expressions of the instruction `in`, by kind.
#define QUORLIN_U_A acc
#define QUORLIN_U_S s[in->a]
#define QUORLIN_U_X x
#define QUORLIN_U_Y y
#define QUORLIN_U_K in->ku
#define QUORLIN_V_A acc
#define QUORLIN_V_S s[in->b]
#define QUORLIN_V_X x
#define QUORLIN_V_Y y
#define QUORLIN_V_K in->kv
#define QUORLIN_CALL2_OPERANDS \
    operandOf(in->uKind, in->a, in->ku, acc, s, x, y), \
    operandOf(in->vKind, in->b, in->kv, acc, s, x, y)

#define QUORLIN_OPERATOR_BODIES(OP, SYMBOL, U, V) \
    QUORLIN_LABEL(OP##U##V): \
        acc = QUORLIN_U_##U SYMBOL QUORLIN_V_##V; \
        s[in->slot] = acc; \
        QUORLIN_NEXT(); \
    QUORLIN_LABEL(OP##U##V##Pass): \
        acc = QUORLIN_U_##U SYMBOL QUORLIN_V_##V; \
        QUORLIN_NEXT(); \
    QUORLIN_LABEL(OP##U##V##Return): \
        return QUORLIN_U_##U SYMBOL QUORLIN_V_##V;
#define QUORLIN_CALL1_BODIES(V) \
    QUORLIN_LABEL(Call1##V): \
        acc = in->function1(QUORLIN_V_##V); \
        s[in->slot] = acc; \
        QUORLIN_NEXT(); \
    QUORLIN_LABEL(Call1##V##Pass): \
        acc = in->function1(QUORLIN_V_##V); \
        QUORLIN_NEXT(); \
    QUORLIN_LABEL(Call1##V##Return): \
        return in->function1(QUORLIN_V_##V);

#if QUORLIN_THREADED
#define QUORLIN_OPERATOR_ADDRESSES(OP, SYMBOL, U, V) \
    &&label##OP##U##V, &&label##OP##U##V##Pass, &&label##OP##U##V##Return,
#define QUORLIN_CALL1_ADDRESSES(V) &&labelCall1##V, &&labelCall1##V##Pass, &&labelCall1##V##Return,
// Label addresses and computed goto are an extension of g++ and clang++.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wgnu-label-as-value"
#endif
#endif

// The operand of a two-argument call, by the kind stored beside it. The
// values come in by value: a reference to the loop's accumulator would keep
// it in memory for the whole loop.
inline double operandOf(std::uint8_t kind, std::uint32_t slot, double constant, double acc,
                        const double* s, double x, double y) {
    switch (kind) {
        case A: return acc;
        case S: return s[slot];
        case X: return x;
        case Y: return y;
        default: return constant;
    }
}

}  // namespace

template <bool Small>
double InterpretedProgram::run(const InterpretedProgram* program, double x, double y,
                               double* large, const void* const** labels) noexcept {
#if QUORLIN_THREADED
    static const void* const table[] = {
        QUORLIN_OPERATORS(QUORLIN_OPERATOR_ADDRESSES)
        QUORLIN_CALLS1(QUORLIN_CALL1_ADDRESSES)
        &&labelCall2, &&labelCall2Pass, &&labelCall2Return,
        &&labelReturnX, &&labelReturnY, &&labelReturnK, &&labelReturnNaN,
    };
    static_assert(sizeof table / sizeof table[0] == CodeCount);
    if (labels != nullptr) {
        *labels = table;
        return 0;
    }
#else
    static_cast<void>(labels);
#endif
    double small[Small ? smallSlots : 1];
    double* const s = Small ? small : large;
    const Instruction* in = program->code_.data();
    double acc = 0;
#if QUORLIN_THREADED
    goto *in->label;
#else
    for (;; ++in) {
        switch (in->code) {
#endif
    QUORLIN_OPERATORS(QUORLIN_OPERATOR_BODIES)
    QUORLIN_CALLS1(QUORLIN_CALL1_BODIES)
    QUORLIN_LABEL(Call2):
        acc = in->function2(QUORLIN_CALL2_OPERANDS);
        s[in->slot] = acc;
        QUORLIN_NEXT();
    QUORLIN_LABEL(Call2Pass):
        acc = in->function2(QUORLIN_CALL2_OPERANDS);
        QUORLIN_NEXT();
    QUORLIN_LABEL(Call2Return):
        return in->function2(QUORLIN_CALL2_OPERANDS);
    QUORLIN_LABEL(ReturnX):
        return x;
    QUORLIN_LABEL(ReturnY):
        return y;
    QUORLIN_LABEL(ReturnK):
        return in->kv;
    QUORLIN_LABEL(ReturnNaN):
        return std::numeric_limits<double>::quiet_NaN();
#if !QUORLIN_THREADED
        default:
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
#endif
}

#if QUORLIN_THREADED
#pragma GCC diagnostic pop
#undef QUORLIN_OPERATOR_ADDRESSES
#undef QUORLIN_CALL1_ADDRESSES
#endif
// clang-format on

#undef QUORLIN_THREADED
#undef QUORLIN_LABEL
#undef QUORLIN_NEXT
#undef QUORLIN_U_A
#undef QUORLIN_U_S
#undef QUORLIN_U_X
#undef QUORLIN_U_Y
#undef QUORLIN_U_K
#undef QUORLIN_V_A
#undef QUORLIN_V_S
#undef QUORLIN_V_X
#undef QUORLIN_V_Y
#undef QUORLIN_V_K
#undef QUORLIN_CALL2_OPERANDS
#undef QUORLIN_OPERATOR_BODIES
#undef QUORLIN_CALL1_BODIES
#undef QUORLIN_OPERATORS
#undef QUORLIN_CALLS1
#undef QUORLIN_FOR_UV
#undef QUORLIN_FOR_V

}  // namespace quorlin::detail
