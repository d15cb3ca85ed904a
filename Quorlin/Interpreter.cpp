#include "Interpreter.h"

#include <cassert>
#include <limits>
#include <memory>
#include <new>

namespace quorlin::detail {

namespace {

// Where an instruction finds an operand: the accumulator (the previous step's
// result), a slot, x, y or its own constant.
enum Kind : std::uint32_t { A, S, X, Y, K };

constexpr std::uint32_t kinds = 5;
constexpr std::uint32_t operatorBase = 0;
constexpr std::uint32_t call1Base = operatorBase + 4 * kinds * kinds;
constexpr std::uint32_t call2Code = call1Base + kinds;
constexpr std::uint32_t returnBase = call2Code + 1;
constexpr std::uint32_t returnNaN = returnBase + kinds;

constexpr std::uint16_t operatorCode(Step::Op op, Kind u, Kind v) {
    return static_cast<std::uint16_t>(operatorBase +
                                      (static_cast<std::uint32_t>(op) * kinds + u) * kinds + v);
}

// Slots up to this many live on the evaluating thread's stack.
constexpr std::size_t smallSlots = 64;

}  // namespace

InterpretedProgram::InterpretedProgram(const Analysis& analysis) : slots_(analysis.slots) {
    if (!analysis.valid) {
        Instruction nan;
        nan.code = static_cast<std::uint16_t>(returnNaN);
        code_.push_back(nan);
        return;
    }
    code_.reserve(analysis.steps.size() + 1);
    const Step* previous = nullptr;
    // The kind of an operand, and where its value is.
    const auto place = [&previous](const Operand& operand, std::uint32_t& slot, double& constant) {
        switch (operand.kind) {
            case Operand::X: return X;
            case Operand::Y: return Y;
            case Operand::Constant: constant = operand.value; return K;
            default:
                if (previous != nullptr && previous->slot == operand.slot) {
                    return A;
                }
                slot = static_cast<std::uint32_t>(operand.slot);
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
                in.code = static_cast<std::uint16_t>(call1Base + v);
                in.function1 = step.function1;
                break;
            case Step::Call2:
                // Calls cost far more than finding their operands, so one
                // operation serves all kinds.
                in.code = static_cast<std::uint16_t>(call2Code);
                in.function2 = step.function2;
                in.uKind = static_cast<std::uint8_t>(u);
                in.vKind = static_cast<std::uint8_t>(v);
                break;
            default: in.code = operatorCode(step.op, u, v); break;
        }
        code_.push_back(in);
        previous = &step;
    }
    Instruction end;
    std::uint32_t unused = 0;
    end.code = static_cast<std::uint16_t>(returnBase + place(analysis.result, unused, end.kv));
    code_.push_back(end);
    assert(end.code != returnBase + S);
}

InterpretedProgram::Entry InterpretedProgram::entry() const noexcept {
    return slots_ <= smallSlots ? &evaluateSmall : &evaluateLarge;
}

double InterpretedProgram::evaluateSmall(const void* context, double x, double y) noexcept {
    double slots[smallSlots];
    return static_cast<const InterpretedProgram*>(context)->run(slots, x, y);
}

double InterpretedProgram::evaluateLarge(const void* context, double x, double y) noexcept {
    const auto* program = static_cast<const InterpretedProgram*>(context);
    const std::unique_ptr<double[]> slots(new (std::nothrow) double[program->slots_]);
    if (slots == nullptr) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return program->run(slots.get(), x, y);
}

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

#define QUORLIN_OPERATOR(OP, SYMBOL, U, V)        \
    case operatorCode(Step::OP, U, V):            \
        acc = QUORLIN_U_##U SYMBOL QUORLIN_V_##V; \
        s[in->slot] = acc;                        \
        break;
#define QUORLIN_OPERATOR_V(OP, SYMBOL, U) \
    QUORLIN_OPERATOR(OP, SYMBOL, U, A)    \
    QUORLIN_OPERATOR(OP, SYMBOL, U, S)    \
    QUORLIN_OPERATOR(OP, SYMBOL, U, X)    \
    QUORLIN_OPERATOR(OP, SYMBOL, U, Y)    \
    QUORLIN_OPERATOR(OP, SYMBOL, U, K)
#define QUORLIN_OPERATOR_UV(OP, SYMBOL) \
    QUORLIN_OPERATOR_V(OP, SYMBOL, A)   \
    QUORLIN_OPERATOR_V(OP, SYMBOL, S)   \
    QUORLIN_OPERATOR_V(OP, SYMBOL, X)   \
    QUORLIN_OPERATOR_V(OP, SYMBOL, Y)   \
    QUORLIN_OPERATOR_V(OP, SYMBOL, K)

double InterpretedProgram::run(double* s, double x, double y) const noexcept {
    double acc = 0;
    // The operand of a two-argument call, from the kind packed beside it.
    const auto operand = [&](std::uint8_t kind, std::uint32_t slot, double constant) {
        switch (kind) {
            case A: return acc;
            case S: return s[slot];
            case X: return x;
            case Y: return y;
            default: return constant;
        }
    };
    for (const Instruction* in = code_.data();; ++in) {
        switch (in->code) {
            QUORLIN_OPERATOR_UV(Add, +)
            QUORLIN_OPERATOR_UV(Subtract, -)
            QUORLIN_OPERATOR_UV(Multiply, *)
            QUORLIN_OPERATOR_UV(Divide, /)
            case call1Base + A:
                acc = in->function1(acc);
                s[in->slot] = acc;
                break;
            case call1Base + S:
                acc = in->function1(s[in->b]);
                s[in->slot] = acc;
                break;
            case call1Base + X:
                acc = in->function1(x);
                s[in->slot] = acc;
                break;
            case call1Base + Y:
                acc = in->function1(y);
                s[in->slot] = acc;
                break;
            case call1Base + K:
                acc = in->function1(in->kv);
                s[in->slot] = acc;
                break;
            case call2Code:
                acc = in->function2(operand(in->uKind, in->a, in->ku),
                                    operand(in->vKind, in->b, in->kv));
                s[in->slot] = acc;
                break;
            case returnBase + A: return acc;
            case returnBase + X: return x;
            case returnBase + Y: return y;
            case returnBase + K: return in->kv;
            default: return std::numeric_limits<double>::quiet_NaN();
        }
    }
}

#undef QUORLIN_OPERATOR_UV
#undef QUORLIN_OPERATOR_V
#undef QUORLIN_OPERATOR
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

}  // namespace quorlin::detail
