#include "Interpreter.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <memory>
#include <new>
#include <utility>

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

// The operators of the standard syntax, after all of the above so that the
// classic forms keep their codes: the comparisons and the logic with every
// pair of operand kinds, the unary operators with every kind, and Select,
// whose three operands' kinds are stored beside it as a call's are. Their
// values are written as applyOperator computes them; none of them fuses.
#define QUORLIN_IS_EQUAL(u, v) ((u) == (v) ? 1.0 : 0.0)
#define QUORLIN_IS_NOT_EQUAL(u, v) ((u) != (v) ? 1.0 : 0.0)
#define QUORLIN_IS_LESS(u, v) ((u) < (v) ? 1.0 : 0.0)
#define QUORLIN_IS_LESS_EQUAL(u, v) ((u) <= (v) ? 1.0 : 0.0)
#define QUORLIN_IS_GREATER(u, v) ((u) > (v) ? 1.0 : 0.0)
#define QUORLIN_IS_GREATER_EQUAL(u, v) ((u) >= (v) ? 1.0 : 0.0)
#define QUORLIN_BOTH(u, v) ((u) != 0 && (v) != 0 ? 1.0 : 0.0)
#define QUORLIN_EITHER(u, v) ((u) != 0 || (v) != 0 ? 1.0 : 0.0)
#define QUORLIN_NEGATED(v) (-(v))
#define QUORLIN_IS_ZERO(v) ((v) == 0 ? 1.0 : 0.0)
#define QUORLIN_STANDARD_BINARY(M) \
    QUORLIN_FOR_UV(M, Equal, QUORLIN_IS_EQUAL) QUORLIN_FOR_UV(M, NotEqual, QUORLIN_IS_NOT_EQUAL) \
    QUORLIN_FOR_UV(M, Less, QUORLIN_IS_LESS) QUORLIN_FOR_UV(M, LessEqual, QUORLIN_IS_LESS_EQUAL) \
    QUORLIN_FOR_UV(M, Greater, QUORLIN_IS_GREATER) \
    QUORLIN_FOR_UV(M, GreaterEqual, QUORLIN_IS_GREATER_EQUAL) \
    QUORLIN_FOR_UV(M, And, QUORLIN_BOTH) QUORLIN_FOR_UV(M, Or, QUORLIN_EITHER)
#define QUORLIN_UNARY_KINDS(M, OP, FN) \
    M(OP, FN, A) M(OP, FN, S) M(OP, FN, X) M(OP, FN, Y) M(OP, FN, K)
#define QUORLIN_STANDARD_UNARY(M) \
    QUORLIN_UNARY_KINDS(M, Negate, QUORLIN_NEGATED) QUORLIN_UNARY_KINDS(M, Not, QUORLIN_IS_ZERO)

// Fused pairs: a step whose operands are both x, y or constants ("leaves")
// and whose result the next step takes at once, the next step taking it
// with a slot on the left (ThenS..A), or with a constant on the right
// (ThenA..K) or on the left (ThenK..A);
// and a chain of two steps that each take a slot on the left and the
// previous result on the right. They have the three forms of a step.
// Each family calls M(NAME, VALUE), VALUE being the result's expression,
// with `acc`, `s`, `x`, `y` and the instruction `in` in scope. The second
// step's constant is `kw`, its slot `a` (`b` in a chain, whose first step's
// slot is `a`).
#define QUORLIN_LEAF(U, SYMBOL, V) (QUORLIN_U_##U SYMBOL QUORLIN_V_##V)
#define QUORLIN_THEN_SLOT(M, O1, S1, O2, S2, U, V) \
    M(O1##U##V##ThenS##O2##A, s[in->a] S2 QUORLIN_LEAF(U, S1, V))
#define QUORLIN_W_K in->kw
#define QUORLIN_AFTER(M, W, O1, S1, O2, S2, U, V) \
    M(O1##U##V##ThenA##O2##W, QUORLIN_LEAF(U, S1, V) S2 QUORLIN_W_##W)
#define QUORLIN_BEFORE(M, W, O1, S1, O2, S2, U, V) \
    M(O1##U##V##Then##W##O2##A, QUORLIN_W_##W S2 QUORLIN_LEAF(U, S1, V))
#define QUORLIN_THEN_AFTER_K(M, ...) QUORLIN_AFTER(M, K, __VA_ARGS__)
#define QUORLIN_THEN_BEFORE_K(M, ...) QUORLIN_BEFORE(M, K, __VA_ARGS__)
#define QUORLIN_LEAF_FAMILIES(M) \
    QUORLIN_FUSED_FIRST(QUORLIN_THEN_AFTER_K, M) QUORLIN_FUSED_FIRST(QUORLIN_THEN_BEFORE_K, M)
#define QUORLIN_LEAVES(F, M, O1, S1, O2, S2) \
    F(M, O1, S1, O2, S2, X, Y) F(M, O1, S1, O2, S2, X, K) F(M, O1, S1, O2, S2, Y, X) \
    F(M, O1, S1, O2, S2, Y, K) F(M, O1, S1, O2, S2, K, X) F(M, O1, S1, O2, S2, K, Y) \
    F(M, O1, S1, O2, S2, X, X) F(M, O1, S1, O2, S2, Y, Y)
#define QUORLIN_FUSED_SECOND(F, M, O1, S1) \
    QUORLIN_LEAVES(F, M, O1, S1, Add, +) QUORLIN_LEAVES(F, M, O1, S1, Subtract, -) \
    QUORLIN_LEAVES(F, M, O1, S1, Multiply, *) QUORLIN_LEAVES(F, M, O1, S1, Divide, /)
#define QUORLIN_FUSED_FIRST(F, M) \
    QUORLIN_FUSED_SECOND(F, M, Add, +) QUORLIN_FUSED_SECOND(F, M, Subtract, -) \
    QUORLIN_FUSED_SECOND(F, M, Multiply, *) QUORLIN_FUSED_SECOND(F, M, Divide, /)
#define QUORLIN_CHAIN(M, O1, S1, O2, S2) \
    M(ChainS##O1##AThenS##O2##A, s[in->b] S2 (s[in->a] S1 acc))
#define QUORLIN_CHAIN_SECOND(M, O1, S1) \
    QUORLIN_CHAIN(M, O1, S1, Add, +) QUORLIN_CHAIN(M, O1, S1, Subtract, -) \
    QUORLIN_CHAIN(M, O1, S1, Multiply, *) QUORLIN_CHAIN(M, O1, S1, Divide, /)
#define QUORLIN_FUSED(M) \
    QUORLIN_FUSED_FIRST(QUORLIN_THEN_SLOT, M) QUORLIN_LEAF_FAMILIES(M) \
    QUORLIN_CHAIN_SECOND(M, Add, +) QUORLIN_CHAIN_SECOND(M, Subtract, -) \
    QUORLIN_CHAIN_SECOND(M, Multiply, *) QUORLIN_CHAIN_SECOND(M, Divide, /)
// clang-format on

#define QUORLIN_OPERATOR_CODES(OP, SYMBOL, U, V) OP##U##V, OP##U##V##Pass, OP##U##V##Return,
#define QUORLIN_CALL1_CODES(V) Call1##V, Call1##V##Pass, Call1##V##Return,
#define QUORLIN_FUSED_CODES(NAME, ...) NAME, NAME##Pass, NAME##Return,
#define QUORLIN_UNARY_CODES(OP, FN, V) OP##V, OP##V##Pass, OP##V##Return,

enum Code : std::uint16_t {
    QUORLIN_OPERATORS(QUORLIN_OPERATOR_CODES) QUORLIN_CALLS1(QUORLIN_CALL1_CODES) Call2,
    Call2Pass,
    Call2Return,
    QUORLIN_FUSED(QUORLIN_FUSED_CODES) ReturnX,
    ReturnY,
    ReturnK,
    ReturnNaN,
    ClassicCodeCount,
    // The standard operators start at a multiple of three, as every
    // operation's three forms do: two codes that no instruction has lie
    // between.
    UnusedCode,
    QUORLIN_STANDARD_BINARY(QUORLIN_OPERATOR_CODES) QUORLIN_STANDARD_UNARY(QUORLIN_UNARY_CODES)
        Select,
    SelectPass,
    SelectReturn,
    CodeCount
};

#undef QUORLIN_OPERATOR_CODES
#undef QUORLIN_CALL1_CODES
#undef QUORLIN_FUSED_CODES
#undef QUORLIN_UNARY_CODES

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
static_assert(Call2 % forms == 0 && AddXYThenSAddA % forms == 0);
constexpr std::uint16_t StandardBase = EqualAA;
static_assert(StandardBase % forms == 0 && StandardBase == ClassicCodeCount + 2);
constexpr std::uint16_t unaryBase = NegateA;
constexpr std::uint16_t standardCode(Step::Op op, Kind u, Kind v) {
    if (op == Step::Select) {
        return Select;
    }
    if (isUnary(op)) {
        return static_cast<std::uint16_t>(unaryBase + forms * ((op == Step::Not ? kinds : 0) + v));
    }
    const std::uint32_t index = static_cast<std::uint32_t>(op - Step::Equal);
    return static_cast<std::uint16_t>(StandardBase + ((index * kinds + u) * kinds + v) * forms);
}
static_assert(standardCode(Step::Equal, A, A) == EqualAA);
static_assert(standardCode(Step::Or, K, K) + forms == unaryBase);
static_assert(standardCode(Step::GreaterEqual, S, Y) == GreaterEqualSY);
static_assert(standardCode(Step::Not, A, K) + forms == Select);

// The fused codes, three to a form as for a step, in the order of the lists: the first
// operation, the second, then the first step's operand kinds.
constexpr std::uint32_t operators = 4;
constexpr std::uint32_t leafPairs = 8;
constexpr std::uint16_t fusedBase = AddXYThenSAddA;
// The index of a pair of leaf kinds in QUORLIN_LEAVES, or leafPairs for any
// other pair.
constexpr std::uint32_t leafIndex(Kind u, Kind v) {
    constexpr Kind pairs[leafPairs][2] = {{X, Y}, {X, K}, {Y, X}, {Y, K},
                                          {K, X}, {K, Y}, {X, X}, {Y, Y}};
    for (std::uint32_t i = 0; i < leafPairs; ++i) {
        if (pairs[i][0] == u && pairs[i][1] == v) {
            return i;
        }
    }
    return leafPairs;
}
constexpr Kind leafKind(std::uint32_t index, bool right) {
    constexpr Kind u[leafPairs] = {X, X, Y, Y, K, K, X, Y};
    constexpr Kind v[leafPairs] = {Y, K, X, K, X, Y, X, Y};
    return right ? v[index] : u[index];
}
enum Family : std::uint32_t { ThenSlot, AfterK, BeforeK, Chain };
constexpr std::uint16_t familyBase[] = {AddXYThenSAddA, AddXYThenAAddK, AddXYThenKAddA,
                                        ChainSAddAThenSAddA};
constexpr std::uint16_t fusedCode(Family family, Step::Op first, Step::Op second,
                                  std::uint32_t leaves) {
    const std::uint32_t pair = static_cast<std::uint32_t>(first) * operators + second;
    return static_cast<std::uint16_t>(familyBase[family] +
                                      forms * (family == Chain ? pair : pair * leafPairs + leaves));
}
static_assert(fusedCode(ThenSlot, Step::Divide, Step::Divide, 7) + forms == AddXYThenAAddK);
static_assert(fusedCode(AfterK, Step::Subtract, Step::Multiply, leafIndex(K, Y)) ==
              SubtractKYThenAMultiplyK);
static_assert(fusedCode(AfterK, Step::Divide, Step::Divide, 7) + forms == AddXYThenKAddA);
static_assert(fusedCode(BeforeK, Step::Divide, Step::Divide, 7) + forms == ChainSAddAThenSAddA);
static_assert(fusedCode(Chain, Step::Divide, Step::Divide, 0) + forms == ReturnX);

// Slots up to this many live on the evaluating thread's stack.
constexpr std::size_t smallSlots = 64;

}  // namespace

InterpretedProgram::InterpretedProgram(const Analysis& analysis)
    : slots_(
          std::max<std::size_t>(analysis.slots, analysis.result.kind == Operand::Variable ? 1 : 0)),
      variables_(std::max<std::size_t>(2, analysis.variables)) {
    if (!analysis.valid) {
        Instruction nan;
        nan.code = ReturnNaN;
        code_.push_back(nan);
        bindLabels();
        return;
    }
    assert(analysis.slots + variables_ <= std::numeric_limits<std::uint32_t>::max());
    code_.reserve(analysis.steps.size() + 1);
    // The instruction that last wrote each slot, so that one whose result a
    // later step reads from its slot can be given the storing form. Local,
    // not kept per thread: expressions are built at exit too, after the
    // thread's own objects are gone.
    std::vector<std::uint32_t> writers(analysis.slots, 0);
    const Step* previous = nullptr;
    // The kind of an operand, and where its value is.
    const auto place = [this, &previous, &writers](const Operand& operand, std::uint32_t& slot,
                                                   double& constant) {
        switch (operand.kind) {
            case Operand::X: return X;
            case Operand::Y: return Y;
            case Operand::Constant: constant = operand.value; return K;
            case Operand::Variable:
                // Variables after x and y are read from slots of their own
                // above the program's, which evaluateValues fills.
                slot = static_cast<std::uint32_t>(slots_ + operand.variable - 2);
                return S;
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
            case Step::Select:
                in.code = Select;
                in.uKind = u;
                in.vKind = v;
                in.wKind = place(step.w, in.first, in.kw);
                break;
            default:
                in.code = isStandardOperator(step.op) ? standardCode(step.op, u, v)
                                                      : operatorCode(step.op, u, v);
                break;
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
    if (analysis.result.kind == Operand::Variable) {
        // A line that is one further variable: a select that returns it as
        // it is.
        end.code = Select + Return;
        end.uKind = K;
        end.ku = 1;
        end.vKind = place(analysis.result, end.b, end.kv);
        end.wKind = K;
        code_.push_back(end);
        bindLabels();
        return;
    }
    const Kind result = place(analysis.result, unused, end.kv);
    assert(result != S);
    if (result == A) {
        // Nothing reads the last step's result but the return.
        code_.back().code += Return - Pass;
    } else {
        end.code = result == X ? ReturnX : (result == Y ? ReturnY : ReturnK);
        code_.push_back(end);
    }
    fuse();
    bindLabels();
    findTree();
}

namespace {

// An operator instruction's parts, from its code.
struct Decoded {
    bool op = false;  // an operator, not a call or a return
    Step::Op operation = Step::Add;
    Kind u = A;
    Kind v = A;
    std::uint16_t form = Store;
};

Decoded decode(std::uint16_t code) {
    Decoded d;
    if (code < Call1A) {
        const std::uint32_t index = code / forms;
        d.op = true;
        d.operation = static_cast<Step::Op>(index / (kinds * kinds));
        d.u = static_cast<Kind>(index / kinds % kinds);
        d.v = static_cast<Kind>(index % kinds);
        d.form = code % forms;
    }
    return d;
}

}  // namespace

// Pairs of instructions whose shapes have a fused form become one, in place,
// from the front.
void InterpretedProgram::fuse() {
    std::size_t out = 0;
    for (std::size_t i = 0; i < code_.size(); ++i) {
        Instruction& first = code_[i];
        const Decoded f = decode(first.code);
        const Decoded t = i + 1 < code_.size() ? decode(code_[i + 1].code) : Decoded();
        // The first step's result must go to the second alone.
        if (f.op && t.op && f.form == Pass) {
            const Instruction& second = code_[i + 1];
            const std::uint32_t leaves = leafIndex(f.u, f.v);
            Instruction fused = first;
            bool made = true;
            if (leaves < leafPairs && t.u == S && t.v == A) {
                fused.code = fusedCode(ThenSlot, f.operation, t.operation, leaves);
                fused.a = second.a;
            } else if (leaves < leafPairs && t.u == A && t.v == K) {
                fused.code = fusedCode(AfterK, f.operation, t.operation, leaves);
                fused.kw = second.kv;
            } else if (leaves < leafPairs && t.u == K && t.v == A) {
                fused.code = fusedCode(BeforeK, f.operation, t.operation, leaves);
                fused.kw = second.ku;
            } else if (f.u == S && f.v == A && t.u == S && t.v == A) {
                fused.code = fusedCode(Chain, f.operation, t.operation, 0);
                fused.b = second.a;
            } else {
                made = false;
            }
            if (made) {
                fused.code += t.form;
                fused.first = first.slot;
                fused.slot = second.slot;
                code_[out++] = fused;
                ++i;
                continue;
            }
        }
        code_[out++] = first;
    }
    code_.resize(out);
}

void InterpretedProgram::bindLabels() noexcept {
#if defined(__GNUC__) && !defined(QUORLIN_PORTABLE_DISPATCH)
    // The threaded dispatch jumps to each instruction's label without
    // looking its code up.
    const void* const* labels = nullptr;
    run(nullptr, 0, 0, nullptr, &labels);
    for (Instruction& in : code_) {
        in.label = labels[in.code];
    }
#endif
}

namespace {

Operand slotOperand(std::size_t slot) {
    Operand o;
    o.kind = Operand::Slot;
    o.slot = slot;
    return o;
}

Operand leafOperand(Kind kind, double constant) {
    Operand o;
    o.kind = kind == X ? Operand::X : (kind == Y ? Operand::Y : Operand::Constant);
    o.value = kind == K ? constant : 0;
    return o;
}

// The two steps of a fused instruction, after `previous`.
void decodeFused(const Instruction& in, Analysis& out, const Instruction* previous) {
    std::uint32_t index = static_cast<std::uint32_t>(in.code - fusedBase) / forms;
    const std::uint32_t perFamily = operators * operators * leafPairs;
    const auto family = static_cast<Family>(std::min<std::uint32_t>(index / perFamily, Chain));
    index -= family * perFamily;
    const std::uint32_t leaves = family == Chain ? 0 : index % leafPairs;
    const std::uint32_t pair = family == Chain ? index : index / leafPairs;
    Step first;
    first.op = static_cast<Step::Op>(pair / operators);
    first.slot = in.first;
    Step second;
    second.op = static_cast<Step::Op>(pair % operators);
    second.slot = in.slot;
    if (family == Chain) {
        first.u = slotOperand(in.a);
        first.v = slotOperand(previous->slot);
        second.u = slotOperand(in.b);
        second.v = slotOperand(in.first);
    } else {
        first.u = leafOperand(leafKind(leaves, false), in.ku);
        first.v = leafOperand(leafKind(leaves, true), in.kv);
        const bool after = family == AfterK;
        const Operand w = leafOperand(K, in.kw);
        second.u = family == ThenSlot ? slotOperand(in.a) : (after ? slotOperand(in.first) : w);
        second.v = after ? w : slotOperand(in.first);
    }
    out.steps.push_back(first);
    out.steps.push_back(second);
}

// A standard operator's step, with `operand` making its operands from kinds.
template <class MakeOperand>
Step decodeStandard(const Instruction& in, const MakeOperand& operand) {
    Step step;
    step.slot = in.slot;
    const std::uint16_t code = in.code;
    if (code >= Select) {
        step.op = Step::Select;
        step.u = operand(static_cast<Kind>(in.uKind), in.a, in.ku);
        step.v = operand(static_cast<Kind>(in.vKind), in.b, in.kv);
        step.w = operand(static_cast<Kind>(in.wKind), in.first, in.kw);
    } else if (code >= unaryBase) {
        const std::uint32_t index = static_cast<std::uint32_t>(code - unaryBase) / forms;
        step.op = index / kinds == 0 ? Step::Negate : Step::Not;
        step.v = operand(static_cast<Kind>(index % kinds), in.b, in.kv);
    } else {
        const std::uint32_t index = static_cast<std::uint32_t>(code - StandardBase) / forms;
        step.op = static_cast<Step::Op>(Step::Equal + index / (kinds * kinds));
        step.u = operand(static_cast<Kind>(index / kinds % kinds), in.a, in.ku);
        step.v = operand(static_cast<Kind>(index % kinds), in.b, in.kv);
    }
    return step;
}

}  // namespace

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
        if (code >= StandardBase) {
            out.steps.push_back(decodeStandard(in, operand));
            previous = &in;
            if (code % forms == Return) {
                out.result = operand(A, 0, 0);
                break;
            }
            continue;
        }
        if (code >= ReturnX) {
            out.result = operand(code == ReturnX ? X : (code == ReturnY ? Y : K), 0, in.kv);
            break;
        }
        if (code >= fusedBase) {
            decodeFused(in, out, previous);
            previous = &in;
            if (code % forms == Return) {
                out.result.kind = Operand::Slot;
                out.result.slot = in.slot;
                break;
            }
            continue;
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
    // The slots above the program's are the variables after x and y.
    out.variables = variables_;
    const auto restore = [this](Operand& operand) {
        if (operand.kind == Operand::Slot && operand.slot >= slots_) {
            operand = variableOperand(operand.slot - slots_ + 2);
        }
    };
    for (Step& step : out.steps) {
        restore(step.u);
        restore(step.v);
        restore(step.w);
    }
    restore(out.result);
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

// A program of one instruction that reads only x, y and its constants runs
// as a function of its own, with the instruction as the context; null for
// any other form.
InterpretedProgram::Entry directEntry(std::uint16_t code) noexcept;

}  // namespace

std::uint16_t InterpretedProgram::formCount() noexcept { return ClassicCodeCount; }

std::uint16_t InterpretedProgram::standardFormBase() noexcept { return StandardBase; }

std::uint16_t InterpretedProgram::standardFormCount() noexcept {
    return static_cast<std::uint16_t>(CodeCount - StandardBase);
}

bool InterpretedProgram::threadedDispatch() noexcept {
#if defined(__GNUC__) && !defined(QUORLIN_PORTABLE_DISPATCH)
    return true;
#else
    return false;
#endif
}

namespace {

template <Step::Op O>
double operate(double u, double v) noexcept {
    switch (O) {
        case Step::Add: return u + v;
        case Step::Subtract: return u - v;
        case Step::Multiply: return u * v;
        default: return u / v;
    }
}

inline double leafValue(std::uint8_t kind, double constant, double x, double y) noexcept {
    return kind == X ? x : (kind == Y ? y : constant);
}

// (a O1 b) O3 (c O2 d): the three steps' operations, in their order.
template <Step::Op O1, Step::Op O2, Step::Op O3>
double tree(const void* context, double x, double y) noexcept {
    const auto* t = static_cast<const TreeOperands*>(context);
    const double left = operate<O1>(leafValue(t->kinds[0], t->constants[0], x, y),
                                    leafValue(t->kinds[1], t->constants[1], x, y));
    const double right = operate<O2>(leafValue(t->kinds[2], t->constants[2], x, y),
                                     leafValue(t->kinds[3], t->constants[3], x, y));
    return operate<O3>(left, right);
}

template <std::size_t I>
constexpr InterpretedProgram::Entry treeFunction() {
    return &tree<static_cast<Step::Op>(I / 16), static_cast<Step::Op>(I / 4 % 4),
                 static_cast<Step::Op>(I % 4)>;
}

template <std::size_t... I>
constexpr std::array<InterpretedProgram::Entry, sizeof...(I)> treeFunctions(
    std::index_sequence<I...>) {
    return {treeFunction<I>()...};
}

constexpr auto treeEntries = treeFunctions(std::make_index_sequence<64>());

}  // namespace

// A step on two leaves kept for later, then a fused pair of a step on two
// leaves and a step taking the kept result and it, is the whole program.
void InterpretedProgram::findTree() noexcept {
    if (code_.size() != 2) {
        return;
    }
    const Instruction& left = code_[0];
    const Instruction& pair = code_[1];
    const Decoded l = decode(left.code);
    const std::uint16_t slotFamily = familyBase[ThenSlot];
    if (!l.op || l.form != Store || leafIndex(l.u, l.v) == leafPairs || pair.code < slotFamily ||
        pair.code >= familyBase[AfterK] || pair.code % forms != Return || pair.a != left.slot) {
        return;
    }
    const std::uint32_t index = (pair.code - slotFamily) / forms;
    const std::uint32_t leaves = index % leafPairs;
    const std::uint32_t ops = index / leafPairs;
    tree_.kinds[0] = l.u;
    tree_.kinds[1] = l.v;
    tree_.kinds[2] = leafKind(leaves, false);
    tree_.kinds[3] = leafKind(leaves, true);
    tree_.constants[0] = left.ku;
    tree_.constants[1] = left.kv;
    tree_.constants[2] = pair.ku;
    tree_.constants[3] = pair.kv;
    treeEntry_ = treeEntries[static_cast<std::size_t>(l.operation) * 16 + ops];
}

InterpretedProgram::Entry InterpretedProgram::entry() const noexcept {
    if (code_.empty()) {
        return &returnNaN;
    }
    if (treeEntry_ != nullptr) {
        return treeEntry_;
    }
    if (code_.size() == 1) {
        if (const Entry direct = directEntry(code_.front().code)) {
            return direct;
        }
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
    if (treeEntry_ != nullptr) {
        return &tree_;
    }
    const bool instruction =
        !code_.empty() && (code_.front().code == ReturnK ||
                           (code_.size() == 1 && directEntry(code_.front().code) != nullptr));
    return instruction ? static_cast<const void*>(code_.data()) : static_cast<const void*>(this);
}

double InterpretedProgram::evaluateSmall(const void* context, double x, double y) noexcept {
    return run(static_cast<const InterpretedProgram*>(context), x, y, nullptr, nullptr);
}

double InterpretedProgram::evaluateLarge(const void* context, double x, double y) noexcept {
    const auto* program = static_cast<const InterpretedProgram*>(context);
    const std::unique_ptr<double[]> slots(new (std::nothrow) double[program->slots_]);
    if (slots == nullptr) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return run(program, x, y, slots.get(), nullptr);
}

double InterpretedProgram::evaluateValues(const void* context, const double* values) noexcept {
    const auto* program = static_cast<const InterpretedProgram*>(context);
    if (program->code_.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const std::size_t frame = program->slots_ + program->variables_ - 2;
    double small[smallSlots];
    std::unique_ptr<double[]> large;
    double* s = small;
    if (frame > smallSlots) {
        large.reset(new (std::nothrow) double[frame]);
        if (large == nullptr) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        s = large.get();
    }
    std::copy(values + 2, values + program->variables_, s + program->slots_);
    return run(program, values[0], values[1], s, nullptr);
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
#define QUORLIN_NEXT() goto *(++in)->label  // NOLINT(bugprone-macro-parentheses)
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

#define QUORLIN_STANDARD_BODIES(OP, FN, U, V) \
    QUORLIN_FUSED_BODIES(OP##U##V, FN(QUORLIN_U_##U, QUORLIN_V_##V))
#define QUORLIN_UNARY_BODIES(OP, FN, V) QUORLIN_FUSED_BODIES(OP##V, FN(QUORLIN_V_##V))
// Select's operands by their kinds, as a two-argument call's are found.
#define QUORLIN_SELECT_VALUE \
    (operandOf(in->uKind, in->a, in->ku, acc, s, x, y) != 0 \
         ? operandOf(in->vKind, in->b, in->kv, acc, s, x, y) \
         : operandOf(in->wKind, in->first, in->kw, acc, s, x, y))

#define QUORLIN_FUSED_BODIES(NAME, VALUE) \
    QUORLIN_LABEL(NAME): \
        acc = VALUE; \
        s[in->slot] = acc; \
        QUORLIN_NEXT(); \
    QUORLIN_LABEL(NAME##Pass): \
        acc = VALUE; \
        QUORLIN_NEXT(); \
    QUORLIN_LABEL(NAME##Return): \
        return VALUE;

#if QUORLIN_THREADED
#define QUORLIN_FUSED_ADDRESSES(NAME, ...) &&label##NAME, &&label##NAME##Pass, &&label##NAME##Return,
#define QUORLIN_OPERATOR_ADDRESSES(OP, SYMBOL, U, V) \
    &&label##OP##U##V, &&label##OP##U##V##Pass, &&label##OP##U##V##Return,
#define QUORLIN_CALL1_ADDRESSES(V) &&labelCall1##V, &&labelCall1##V##Pass, &&labelCall1##V##Return,
#define QUORLIN_UNARY_ADDRESSES(OP, FN, V) \
    &&label##OP##V, &&label##OP##V##Pass, &&label##OP##V##Return,
// The two codes between the classic forms and the standard ones.
#define QUORLIN_GAP_ADDRESSES &&labelReturnNaN, &&labelReturnNaN,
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

double InterpretedProgram::run(const InterpretedProgram* program, double x, double y,
                               double* large, const void* const** labels) noexcept {
#if QUORLIN_THREADED
    static const void* const table[] = {
        QUORLIN_OPERATORS(QUORLIN_OPERATOR_ADDRESSES)
        QUORLIN_CALLS1(QUORLIN_CALL1_ADDRESSES)
        &&labelCall2, &&labelCall2Pass, &&labelCall2Return,
        QUORLIN_FUSED(QUORLIN_FUSED_ADDRESSES)
        &&labelReturnX, &&labelReturnY, &&labelReturnK, &&labelReturnNaN,
        // No instruction has the codes between the two sets.
        QUORLIN_GAP_ADDRESSES
        QUORLIN_STANDARD_BINARY(QUORLIN_OPERATOR_ADDRESSES)
        QUORLIN_STANDARD_UNARY(QUORLIN_UNARY_ADDRESSES)
        &&labelSelect, &&labelSelectPass, &&labelSelectReturn,
    };
    static_assert(sizeof table / sizeof table[0] == CodeCount);
    if (labels != nullptr) {
        *labels = table;
        return 0;
    }
#else
    static_cast<void>(labels);
#endif
    double small[smallSlots];
    double* const s = large != nullptr ? large : small;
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
    QUORLIN_FUSED(QUORLIN_FUSED_BODIES)
    QUORLIN_LABEL(ReturnX):
        return x;
    QUORLIN_LABEL(ReturnY):
        return y;
    QUORLIN_LABEL(ReturnK):
        return in->kv;
    QUORLIN_LABEL(ReturnNaN):
        return std::numeric_limits<double>::quiet_NaN();
    QUORLIN_STANDARD_BINARY(QUORLIN_STANDARD_BODIES)
    QUORLIN_STANDARD_UNARY(QUORLIN_UNARY_BODIES)
    QUORLIN_LABEL(Select):
        acc = QUORLIN_SELECT_VALUE;
        s[in->slot] = acc;
        QUORLIN_NEXT();
    QUORLIN_LABEL(SelectPass):
        acc = QUORLIN_SELECT_VALUE;
        QUORLIN_NEXT();
    QUORLIN_LABEL(SelectReturn):
        return QUORLIN_SELECT_VALUE;
#if !QUORLIN_THREADED
        default:
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
#endif
}

#if QUORLIN_THREADED
#pragma GCC diagnostic pop
#endif

namespace {

// The one-instruction programs' functions: every operator, fused pair and
// one-argument call whose operands are x, y and constants, in its returning
// form.
#define QUORLIN_DIRECT_PAIRS(M, OP, SYMBOL) \
    M(OP, SYMBOL, X, Y) M(OP, SYMBOL, X, K) M(OP, SYMBOL, Y, X) M(OP, SYMBOL, Y, K) \
    M(OP, SYMBOL, K, X) M(OP, SYMBOL, K, Y) M(OP, SYMBOL, X, X) M(OP, SYMBOL, Y, Y)
#define QUORLIN_DIRECT_OPERATORS(M) \
    QUORLIN_DIRECT_PAIRS(M, Add, +) QUORLIN_DIRECT_PAIRS(M, Subtract, -) \
    QUORLIN_DIRECT_PAIRS(M, Multiply, *) QUORLIN_DIRECT_PAIRS(M, Divide, /)
#define QUORLIN_DIRECT_FUSED(M) \
    QUORLIN_LEAF_FAMILIES(M)
#define QUORLIN_DIRECT_CALLS(M) M(X) M(Y) M(K)
#define QUORLIN_DIRECT_STANDARD(M) \
    QUORLIN_DIRECT_PAIRS(M, Equal, QUORLIN_IS_EQUAL) \
    QUORLIN_DIRECT_PAIRS(M, NotEqual, QUORLIN_IS_NOT_EQUAL) \
    QUORLIN_DIRECT_PAIRS(M, Less, QUORLIN_IS_LESS) \
    QUORLIN_DIRECT_PAIRS(M, LessEqual, QUORLIN_IS_LESS_EQUAL) \
    QUORLIN_DIRECT_PAIRS(M, Greater, QUORLIN_IS_GREATER) \
    QUORLIN_DIRECT_PAIRS(M, GreaterEqual, QUORLIN_IS_GREATER_EQUAL) \
    QUORLIN_DIRECT_PAIRS(M, And, QUORLIN_BOTH) QUORLIN_DIRECT_PAIRS(M, Or, QUORLIN_EITHER)
#define QUORLIN_DIRECT_UNARY(M) \
    M(Negate, QUORLIN_NEGATED, X) M(Negate, QUORLIN_NEGATED, Y) M(Not, QUORLIN_IS_ZERO, X) \
    M(Not, QUORLIN_IS_ZERO, Y)

#define QUORLIN_DIRECT_FUNCTION(NAME, VALUE) \
    double direct##NAME(const void* context, [[maybe_unused]] double x, \
                        [[maybe_unused]] double y) noexcept { \
        [[maybe_unused]] const auto* in = static_cast<const Instruction*>(context); \
        return VALUE; \
    }
#define QUORLIN_DIRECT_OPERATOR(OP, SYMBOL, U, V) \
    QUORLIN_DIRECT_FUNCTION(OP##U##V, QUORLIN_U_##U SYMBOL QUORLIN_V_##V)
#define QUORLIN_DIRECT_CALL(V) QUORLIN_DIRECT_FUNCTION(Call1##V, in->function1(QUORLIN_V_##V))
#define QUORLIN_DIRECT_STANDARD_OPERATOR(OP, FN, U, V) \
    QUORLIN_DIRECT_FUNCTION(OP##U##V, FN(QUORLIN_U_##U, QUORLIN_V_##V))
#define QUORLIN_DIRECT_UNARY_OPERATOR(OP, FN, V) QUORLIN_DIRECT_FUNCTION(OP##V, FN(QUORLIN_V_##V))

QUORLIN_DIRECT_OPERATORS(QUORLIN_DIRECT_OPERATOR)
QUORLIN_DIRECT_FUSED(QUORLIN_DIRECT_FUNCTION)
QUORLIN_DIRECT_CALLS(QUORLIN_DIRECT_CALL)
QUORLIN_DIRECT_STANDARD(QUORLIN_DIRECT_STANDARD_OPERATOR)
QUORLIN_DIRECT_UNARY(QUORLIN_DIRECT_UNARY_OPERATOR)

#define QUORLIN_DIRECT_CASE(NAME, VALUE) \
    case NAME##Return: return &direct##NAME;
#define QUORLIN_DIRECT_OPERATOR_CASE(OP, SYMBOL, U, V) QUORLIN_DIRECT_CASE(OP##U##V, )
#define QUORLIN_DIRECT_CALL_CASE(V) QUORLIN_DIRECT_CASE(Call1##V, )
#define QUORLIN_DIRECT_UNARY_CASE(OP, FN, V) QUORLIN_DIRECT_CASE(OP##V, )

InterpretedProgram::Entry directEntry(std::uint16_t code) noexcept {
    switch (code) {
        QUORLIN_DIRECT_OPERATORS(QUORLIN_DIRECT_OPERATOR_CASE)
        QUORLIN_DIRECT_FUSED(QUORLIN_DIRECT_CASE)
        QUORLIN_DIRECT_CALLS(QUORLIN_DIRECT_CALL_CASE)
        QUORLIN_DIRECT_STANDARD(QUORLIN_DIRECT_OPERATOR_CASE)
        QUORLIN_DIRECT_UNARY(QUORLIN_DIRECT_UNARY_CASE)
        default: return nullptr;
    }
}

#undef QUORLIN_DIRECT_PAIRS
#undef QUORLIN_DIRECT_OPERATORS
#undef QUORLIN_DIRECT_FUSED
#undef QUORLIN_DIRECT_CALLS
#undef QUORLIN_DIRECT_FUNCTION
#undef QUORLIN_DIRECT_OPERATOR
#undef QUORLIN_DIRECT_CALL
#undef QUORLIN_DIRECT_CASE
#undef QUORLIN_DIRECT_OPERATOR_CASE
#undef QUORLIN_DIRECT_CALL_CASE
#undef QUORLIN_DIRECT_STANDARD
#undef QUORLIN_DIRECT_UNARY
#undef QUORLIN_DIRECT_STANDARD_OPERATOR
#undef QUORLIN_DIRECT_UNARY_OPERATOR
#undef QUORLIN_DIRECT_UNARY_CASE

}  // namespace

#if QUORLIN_THREADED
#undef QUORLIN_OPERATOR_ADDRESSES
#undef QUORLIN_CALL1_ADDRESSES
#undef QUORLIN_UNARY_ADDRESSES
#undef QUORLIN_GAP_ADDRESSES
#undef QUORLIN_FUSED_ADDRESSES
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
#undef QUORLIN_FUSED_BODIES
#undef QUORLIN_STANDARD_BODIES
#undef QUORLIN_UNARY_BODIES
#undef QUORLIN_SELECT_VALUE
#undef QUORLIN_LEAF
#undef QUORLIN_THEN_SLOT
#undef QUORLIN_W_K
#undef QUORLIN_AFTER
#undef QUORLIN_BEFORE
#undef QUORLIN_THEN_AFTER_K
#undef QUORLIN_THEN_BEFORE_K
#undef QUORLIN_LEAF_FAMILIES
#undef QUORLIN_LEAVES
#undef QUORLIN_FUSED_SECOND
#undef QUORLIN_FUSED_FIRST
#undef QUORLIN_CHAIN
#undef QUORLIN_CHAIN_SECOND
#undef QUORLIN_FUSED
#undef QUORLIN_OPERATORS
#undef QUORLIN_CALLS1
#undef QUORLIN_STANDARD_BINARY
#undef QUORLIN_STANDARD_UNARY
#undef QUORLIN_UNARY_KINDS
#undef QUORLIN_IS_EQUAL
#undef QUORLIN_IS_NOT_EQUAL
#undef QUORLIN_IS_LESS
#undef QUORLIN_IS_LESS_EQUAL
#undef QUORLIN_IS_GREATER
#undef QUORLIN_IS_GREATER_EQUAL
#undef QUORLIN_BOTH
#undef QUORLIN_EITHER
#undef QUORLIN_NEGATED
#undef QUORLIN_IS_ZERO
#undef QUORLIN_FOR_UV
#undef QUORLIN_FOR_V

}  // namespace quorlin::detail
