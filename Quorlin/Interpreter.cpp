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

// Every operation has three forms, at its code plus one of these: one that
// stores its result to its slot for a later step, one that only leaves it in
// the accumulator for the next step ("Pass"), and one that ends the program
// with it ("Return").
constexpr std::uint16_t forms = 3;
constexpr std::uint16_t Store = 0;
constexpr std::uint16_t Pass = 1;
constexpr std::uint16_t Return = 2;

// The instruction set. Each step of Operators.def has forms generated from
// the list, by its arity: an operator of two operands has one for every pair
// of operand kinds, one of one operand (and a one-argument call) one for
// every kind of v, and Select and a two-argument call one alone, with their
// operands' kinds stored beside it (a call costs far more than finding its
// operands). Before them come the fused pairs of arithmetic steps and the
// returns, so that all of the classic syntax's forms come first and those of
// the standard syntax's operators (after Call2 in the list) after them.
//
// Fused pairs: a step whose operands are both x, y or constants ("leaves")
// and whose result the next step takes at once, the next step taking it
// with a slot on the left (ThenS..A), or with a constant on the right
// (ThenA..K) or on the left (ThenK..A);
// and a chain of two steps that each take a slot on the left and the
// previous result on the right. They are made for the four arithmetic
// operators. Each family calls M(NAME, VALUE), VALUE being the result's
// expression, with `acc`, `s`, `x`, `y` and the instruction `in` in scope.
// The second step's constant is `kw`, its slot `a` (`b` in a chain, whose
// first step's slot is `a`).
// clang-format off
#define QUORLIN_VALUE(OP, U, V) operatorValue<Step::OP>(U, V, 0.0)
#define QUORLIN_LEAF(U, OP, V) QUORLIN_VALUE(OP, QUORLIN_U_##U, QUORLIN_V_##V)
#define QUORLIN_THEN_SLOT(M, O1, O2, U, V) \
    M(O1##U##V##ThenS##O2##A, QUORLIN_VALUE(O2, s[in->a], QUORLIN_LEAF(U, O1, V)))
#define QUORLIN_AFTER(M, O1, O2, U, V) \
    M(O1##U##V##ThenA##O2##K, QUORLIN_VALUE(O2, QUORLIN_LEAF(U, O1, V), in->kw))
#define QUORLIN_BEFORE(M, O1, O2, U, V) \
    M(O1##U##V##ThenK##O2##A, QUORLIN_VALUE(O2, in->kw, QUORLIN_LEAF(U, O1, V)))
#define QUORLIN_LEAF_FAMILIES(M) \
    QUORLIN_FUSED_FIRST(QUORLIN_AFTER, M) QUORLIN_FUSED_FIRST(QUORLIN_BEFORE, M)
#define QUORLIN_LEAVES(F, M, O1, O2) \
    F(M, O1, O2, X, Y) F(M, O1, O2, X, K) F(M, O1, O2, Y, X) F(M, O1, O2, Y, K) \
    F(M, O1, O2, K, X) F(M, O1, O2, K, Y) F(M, O1, O2, X, X) F(M, O1, O2, Y, Y)
#define QUORLIN_FUSED_SECOND(F, M, O1) \
    QUORLIN_LEAVES(F, M, O1, Add) QUORLIN_LEAVES(F, M, O1, Subtract) \
    QUORLIN_LEAVES(F, M, O1, Multiply) QUORLIN_LEAVES(F, M, O1, Divide)
#define QUORLIN_FUSED_FIRST(F, M) \
    QUORLIN_FUSED_SECOND(F, M, Add) QUORLIN_FUSED_SECOND(F, M, Subtract) \
    QUORLIN_FUSED_SECOND(F, M, Multiply) QUORLIN_FUSED_SECOND(F, M, Divide)
#define QUORLIN_CHAIN(M, O1, O2) \
    M(ChainS##O1##AThenS##O2##A, QUORLIN_VALUE(O2, s[in->b], QUORLIN_VALUE(O1, s[in->a], acc)))
#define QUORLIN_CHAIN_SECOND(M, O1) \
    QUORLIN_CHAIN(M, O1, Add) QUORLIN_CHAIN(M, O1, Subtract) \
    QUORLIN_CHAIN(M, O1, Multiply) QUORLIN_CHAIN(M, O1, Divide)
#define QUORLIN_FUSED(M) \
    QUORLIN_FUSED_FIRST(QUORLIN_THEN_SLOT, M) QUORLIN_LEAF_FAMILIES(M) \
    QUORLIN_CHAIN_SECOND(M, Add) QUORLIN_CHAIN_SECOND(M, Subtract) \
    QUORLIN_CHAIN_SECOND(M, Multiply) QUORLIN_CHAIN_SECOND(M, Divide)

// A step's forms by the operand kinds in its code: M(NAME, U, V) for every
// pair, M(NAME, V) for every kind of v, in the order of their codes.
#define QUORLIN_FOR_V(M, NAME, U) \
    M(NAME, U, A) M(NAME, U, S) M(NAME, U, X) M(NAME, U, Y) M(NAME, U, K)
#define QUORLIN_PAIRS(M, NAME) \
    QUORLIN_FOR_V(M, NAME, A) QUORLIN_FOR_V(M, NAME, S) QUORLIN_FOR_V(M, NAME, X) \
    QUORLIN_FOR_V(M, NAME, Y) QUORLIN_FOR_V(M, NAME, K)
#define QUORLIN_SINGLES(M, NAME) M(NAME, A) M(NAME, S) M(NAME, X) M(NAME, Y) M(NAME, K)
// clang-format on

#define QUORLIN_FUSED_CODES(NAME, ...) NAME, NAME##Pass, NAME##Return,

enum Code : std::uint16_t {
    QUORLIN_FUSED(QUORLIN_FUSED_CODES) ReturnX,
    ReturnY,
    ReturnK,
    ReturnNaN,
    StepBase  // the steps' forms, in the order of Operators.def
};

#undef QUORLIN_FUSED_CODES

// The steps' codes follow from the list: each step's first code, and the
// code of its form on operand kinds u and v (those that its code tells).
constexpr std::size_t opCount = sizeof kStepArity / sizeof kStepArity[0];
constexpr std::uint32_t kindVariants(std::size_t op) {
    return kStepArity[op] == 1 ? kinds
                               : (kStepArity[op] == 2 && !kStepIsCall[op] ? kinds * kinds : 1);
}
struct StepBases {
    std::uint16_t first[opCount + 1] = {};
};
constexpr StepBases makeStepBases() {
    StepBases bases;
    std::uint32_t code = StepBase;
    for (std::size_t op = 0; op <= opCount; ++op) {
        bases.first[op] = static_cast<std::uint16_t>(code);
        code += op < opCount ? kindVariants(op) * forms : 0;
    }
    return bases;
}
constexpr StepBases stepBases = makeStepBases();
constexpr std::uint16_t CodeCount = stepBases.first[opCount];
// The standard syntax's operators, after Call2 in the list, are the last.
constexpr std::uint16_t StandardBase = stepBases.first[Step::Call2 + 1];
constexpr std::uint16_t formCode(Step::Op op, Kind u, Kind v) {
    const std::uint32_t variants = kindVariants(op);
    const std::uint32_t index =
        variants == kinds * kinds ? u * kinds + v : (variants == kinds ? v : 0);
    return static_cast<std::uint16_t>(stepBases.first[op] + forms * index);
}
static_assert(formCode(Step::Add, A, A) == StepBase);
static_assert(formCode(Step::Subtract, X, Y) == StepBase + forms * (kinds * kinds + X * kinds + Y));
static_assert(formCode(Step::Call1, A, K) + forms == formCode(Step::Call2, A, A));
static_assert(formCode(Step::Call2, A, A) + forms == StandardBase);

// A step's form from its code.
struct Decoded {
    bool step = false;  // a step's form, not a fused pair's or a return
    Step::Op op = Step::Add;
    Kind u = A;  // the kinds that the code tells
    Kind v = A;
    std::uint16_t form = Store;
};

// Every code's parts, worked out once: programs are made often, and each
// instruction is looked at more than once on the way.
struct DecodedForms {
    Decoded codes[CodeCount] = {};
};
constexpr DecodedForms makeDecodedForms() {
    DecodedForms table;
    for (std::size_t op = 0; op < opCount; ++op) {
        for (std::uint32_t code = stepBases.first[op]; code < stepBases.first[op + 1]; ++code) {
            Decoded& d = table.codes[code];
            const std::uint32_t offset = code - stepBases.first[op];
            const std::uint32_t index = offset / forms;
            d.step = true;
            d.op = static_cast<Step::Op>(op);
            d.form = static_cast<std::uint16_t>(offset % forms);
            if (kindVariants(op) == kinds * kinds) {
                d.u = static_cast<Kind>(index / kinds);
                d.v = static_cast<Kind>(index % kinds);
            } else if (kindVariants(op) == kinds) {
                d.v = static_cast<Kind>(index);
            }
        }
    }
    return table;
}
constexpr DecodedForms decodedForms = makeDecodedForms();

inline Decoded decode(std::uint16_t code) {
    return code < CodeCount ? decodedForms.codes[code] : Decoded();
}

// The fused codes, three to a form as for a step, in the order of the lists: the first
// operation, the second, then the first step's operand kinds. The four
// arithmetic operators are the first four steps.
constexpr std::uint32_t operators = 4;
static_assert(Step::Add == 0 && Step::Subtract == 1 && Step::Multiply == 2 && Step::Divide == 3);
constexpr bool isFusable(Step::Op op) { return op < operators; }
constexpr std::uint32_t leafPairs = 8;
constexpr std::uint16_t fusedBase = AddXYThenSAddA;
static_assert(fusedBase == 0);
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
            case Operand::Slot:
                if (previous != nullptr && previous->slot == operand.slot) {
                    return A;
                }
                slot = static_cast<std::uint32_t>(operand.slot);
                code_[writers[operand.slot]].code -= Pass;
                return S;
        }
        return K;
    };
    for (const Step& step : analysis.steps) {
        Instruction in;
        in.slot = static_cast<std::uint32_t>(step.slot);
        const Kind u = place(step.u, in.a, in.ku);
        const Kind v = place(step.v, in.b, in.kv);
        in.code = static_cast<std::uint16_t>(formCode(step.op, u, v) + Pass);
        if (kindVariants(step.op) == 1) {
            // Select and a two-argument call: the kinds beside the code.
            in.uKind = u;
            in.vKind = v;
            if (arityOf(step.op) == 3) {
                in.wKind = place(step.w, in.first, in.kw);
            }
        }
        if (step.op == Step::Call1) {
            in.function1 = step.function1;
        } else if (step.op == Step::Call2) {
            in.function2 = step.function2;
        }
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
        end.code = static_cast<std::uint16_t>(formCode(Step::Select, A, A) + Return);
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

// Pairs of instructions whose shapes have a fused form become one, in place,
// from the front.
void InterpretedProgram::fuse() {
    std::size_t out = 0;
    for (std::size_t i = 0; i < code_.size(); ++i) {
        Instruction& first = code_[i];
        const Decoded f = decode(first.code);
        const Decoded t = i + 1 < code_.size() ? decode(code_[i + 1].code) : Decoded();
        // The first step's result must go to the second alone.
        if (f.step && t.step && isFusable(f.op) && isFusable(t.op) && f.form == Pass) {
            const Instruction& second = code_[i + 1];
            const std::uint32_t leaves = leafIndex(f.u, f.v);
            Instruction fused = first;
            bool made = true;
            if (leaves < leafPairs && t.u == S && t.v == A) {
                fused.code = fusedCode(ThenSlot, f.op, t.op, leaves);
                fused.a = second.a;
            } else if (leaves < leafPairs && t.u == A && t.v == K) {
                fused.code = fusedCode(AfterK, f.op, t.op, leaves);
                fused.kw = second.kv;
            } else if (leaves < leafPairs && t.u == K && t.v == A) {
                fused.code = fusedCode(BeforeK, f.op, t.op, leaves);
                fused.kw = second.ku;
            } else if (f.u == S && f.v == A && t.u == S && t.v == A) {
                fused.code = fusedCode(Chain, f.op, t.op, 0);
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

// The step of a step's form, with `operand` making its operands from kinds.
template <class MakeOperand>
Step decodeStep(const Instruction& in, const Decoded& d, const MakeOperand& operand) {
    Step step;
    step.op = d.op;
    step.slot = in.slot;
    const bool stored = kindVariants(d.op) == 1;
    const int arity = arityOf(d.op);
    if (arity >= 2) {
        step.u = operand(stored ? static_cast<Kind>(in.uKind) : d.u, in.a, in.ku);
    }
    step.v = operand(stored ? static_cast<Kind>(in.vKind) : d.v, in.b, in.kv);
    if (arity == 3) {
        step.w = operand(static_cast<Kind>(in.wKind), in.first, in.kw);
    }
    if (d.op == Step::Call1) {
        step.function1 = in.function1;
    } else if (d.op == Step::Call2) {
        step.function2 = in.function2;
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
            case K: o.value = constant; break;
        }
        return o;
    };
    for (const Instruction& in : code_) {
        const std::uint16_t code = in.code;
        if (code >= StepBase) {
            const Decoded d = decode(code);
            out.steps.push_back(decodeStep(in, d, operand));
            previous = &in;
            // The result of a returning form is the program's.
            if (d.form == Return) {
                out.result = operand(A, 0, 0);
                break;
            }
            continue;
        }
        if (code >= ReturnX) {
            out.result = operand(code == ReturnX ? X : (code == ReturnY ? Y : K), 0, in.kv);
            break;
        }
        decodeFused(in, out, previous);
        previous = &in;
        if (code % forms == Return) {
            out.result.kind = Operand::Slot;
            out.result.slot = in.slot;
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

std::uint16_t InterpretedProgram::formCount() noexcept { return StandardBase; }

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
    return operatorValue<O>(u, v, 0.0);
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
    if (!l.step || !isFusable(l.op) || l.form != Store || leafIndex(l.u, l.v) == leafPairs ||
        pair.code < slotFamily || pair.code >= familyBase[AfterK] || pair.code % forms != Return ||
        pair.a != left.slot) {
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
    treeEntry_ = treeEntries[static_cast<std::size_t>(l.op) * 16 + ops];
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
// a build can test it. A form's body is QUORLIN_LABEL(NAME, CODE): NAME for
// the label, CODE for the case.
// clang-format off
#if defined(__GNUC__) && !defined(QUORLIN_PORTABLE_DISPATCH)
#define QUORLIN_THREADED 1
#define QUORLIN_LABEL(NAME, CODE) label##NAME
#define QUORLIN_NEXT() goto *(++in)->label  // NOLINT(bugprone-macro-parentheses)
#else
#define QUORLIN_THREADED 0
#define QUORLIN_LABEL(NAME, CODE) case CODE
#define QUORLIN_NEXT() break
#endif

// The operand expressions of the instruction `in`, by kind: those that its
// code tells, and those stored beside it.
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
#define QUORLIN_STORED_U operandOf(in->uKind, in->a, in->ku, acc, s, x, y)
#define QUORLIN_STORED_V operandOf(in->vKind, in->b, in->kv, acc, s, x, y)
#define QUORLIN_STORED_W operandOf(in->wKind, in->first, in->kw, acc, s, x, y)

// An operation's three forms, CODE being the storing one's code.
#define QUORLIN_FORM_BODIES(NAME, CODE, VALUE) \
    QUORLIN_LABEL(NAME, CODE): \
        acc = VALUE; \
        s[in->slot] = acc; \
        QUORLIN_NEXT(); \
    QUORLIN_LABEL(NAME##Pass, (CODE) + Pass): \
        acc = VALUE; \
        QUORLIN_NEXT(); \
    QUORLIN_LABEL(NAME##Return, (CODE) + Return): \
        return VALUE;
#define QUORLIN_FUSED_BODIES(NAME, VALUE) QUORLIN_FORM_BODIES(NAME, NAME, VALUE)

// The steps' bodies, by arity: the value from the list on the operands that
// the code or the stored kinds tell.
#define QUORLIN_PAIR_BODY(NAME, U, V) \
    QUORLIN_FORM_BODIES(NAME##U##V, formCode(Step::NAME, U, V), \
                        operatorValue<Step::NAME>(QUORLIN_U_##U, QUORLIN_V_##V, 0.0))
#define QUORLIN_SINGLE_BODY(NAME, V) \
    QUORLIN_FORM_BODIES(NAME##V, formCode(Step::NAME, A, V), \
                        operatorValue<Step::NAME>(0.0, QUORLIN_V_##V, 0.0))
#define QUORLIN_CALL1_BODY(NAME, V) \
    QUORLIN_FORM_BODIES(NAME##V, formCode(Step::NAME, A, V), in->function1(QUORLIN_V_##V))
#define QUORLIN_OPERATOR_BODIES_1(NAME) QUORLIN_SINGLES(QUORLIN_SINGLE_BODY, NAME)
#define QUORLIN_OPERATOR_BODIES_2(NAME) QUORLIN_PAIRS(QUORLIN_PAIR_BODY, NAME)
#define QUORLIN_OPERATOR_BODIES_3(NAME) \
    QUORLIN_FORM_BODIES(NAME, formCode(Step::NAME, A, A), \
                        operatorValue<Step::NAME>(QUORLIN_STORED_U, QUORLIN_STORED_V, \
                                                  QUORLIN_STORED_W))
#define QUORLIN_CALL_BODIES_1(NAME) QUORLIN_SINGLES(QUORLIN_CALL1_BODY, NAME)
#define QUORLIN_CALL_BODIES_2(NAME) \
    QUORLIN_FORM_BODIES(NAME, formCode(Step::NAME, A, A), \
                        in->function2(QUORLIN_STORED_U, QUORLIN_STORED_V))

#if QUORLIN_THREADED
#define QUORLIN_FORM_ADDRESSES(NAME) &&label##NAME, &&label##NAME##Pass, &&label##NAME##Return,
#define QUORLIN_FUSED_ADDRESSES(NAME, ...) QUORLIN_FORM_ADDRESSES(NAME)
#define QUORLIN_PAIR_ADDRESSES(NAME, U, V) QUORLIN_FORM_ADDRESSES(NAME##U##V)
#define QUORLIN_SINGLE_ADDRESSES(NAME, V) QUORLIN_FORM_ADDRESSES(NAME##V)
#define QUORLIN_ADDRESSES_1(NAME) QUORLIN_SINGLES(QUORLIN_SINGLE_ADDRESSES, NAME)
#define QUORLIN_ADDRESSES_2(NAME) QUORLIN_PAIRS(QUORLIN_PAIR_ADDRESSES, NAME)
#define QUORLIN_ADDRESSES_3(NAME) QUORLIN_FORM_ADDRESSES(NAME)
#define QUORLIN_CALL_ADDRESSES_1(NAME) QUORLIN_SINGLES(QUORLIN_SINGLE_ADDRESSES, NAME)
#define QUORLIN_CALL_ADDRESSES_2(NAME) QUORLIN_FORM_ADDRESSES(NAME)
// Label addresses and computed goto are an extension of g++ and clang++.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wgnu-label-as-value"
#endif
#endif

// The operand of Select and of a two-argument call, by the kind stored
// beside it. The values come in by value: a reference to the loop's
// accumulator would keep it in memory for the whole loop.
inline double operandOf(std::uint8_t kind, std::uint32_t slot, double constant, double acc,
                        const double* s, double x, double y) {
    switch (static_cast<Kind>(kind)) {
        case A: return acc;
        case S: return s[slot];
        case X: return x;
        case Y: return y;
        case K: break;
    }
    return constant;
}

}  // namespace

double InterpretedProgram::run(const InterpretedProgram* program, double x, double y,
                               double* large, const void* const** labels) noexcept {
#if QUORLIN_THREADED
    // In the order of the codes: the fused pairs, the returns, then every
    // step's forms in the order of the list.
    static const void* const table[] = {
        QUORLIN_FUSED(QUORLIN_FUSED_ADDRESSES)
        &&labelReturnX, &&labelReturnY, &&labelReturnK, &&labelReturnNaN,
#define QUORLIN_OPERATOR(name, arity, value) QUORLIN_ADDRESSES_##arity(name)
#define QUORLIN_CALL(name, arity) QUORLIN_CALL_ADDRESSES_##arity(name)
#include "Operators.def"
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
    QUORLIN_FUSED(QUORLIN_FUSED_BODIES)
    QUORLIN_LABEL(ReturnX, ReturnX):
        return x;
    QUORLIN_LABEL(ReturnY, ReturnY):
        return y;
    QUORLIN_LABEL(ReturnK, ReturnK):
        return in->kv;
    QUORLIN_LABEL(ReturnNaN, ReturnNaN):
        return std::numeric_limits<double>::quiet_NaN();
#define QUORLIN_OPERATOR(name, arity, value) QUORLIN_OPERATOR_BODIES_##arity(name)
#define QUORLIN_CALL(name, arity) QUORLIN_CALL_BODIES_##arity(name)
#include "Operators.def"
#if !QUORLIN_THREADED
        default:  // no instruction has another code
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
// form (an operator of one operand never has a constant: it is folded).
#define QUORLIN_DIRECT_PAIRS(M, NAME) \
    M(NAME, X, Y) M(NAME, X, K) M(NAME, Y, X) M(NAME, Y, K) \
    M(NAME, K, X) M(NAME, K, Y) M(NAME, X, X) M(NAME, Y, Y)
#define QUORLIN_DIRECT_SINGLES(M, NAME) M(NAME, X) M(NAME, Y)
#define QUORLIN_DIRECT_CALLS(M, NAME) M(NAME, X) M(NAME, Y) M(NAME, K)

#define QUORLIN_DIRECT_FUNCTION(NAME, VALUE) \
    double direct##NAME(const void* context, [[maybe_unused]] double x, \
                        [[maybe_unused]] double y) noexcept { \
        [[maybe_unused]] const auto* in = static_cast<const Instruction*>(context); \
        return VALUE; \
    }
#define QUORLIN_DIRECT_PAIR(NAME, U, V) \
    QUORLIN_DIRECT_FUNCTION(NAME##U##V, operatorValue<Step::NAME>(QUORLIN_U_##U, QUORLIN_V_##V, 0.0))
#define QUORLIN_DIRECT_SINGLE(NAME, V) \
    QUORLIN_DIRECT_FUNCTION(NAME##V, operatorValue<Step::NAME>(0.0, QUORLIN_V_##V, 0.0))
#define QUORLIN_DIRECT_CALL(NAME, V) QUORLIN_DIRECT_FUNCTION(NAME##V, in->function1(QUORLIN_V_##V))
// Select and a two-argument call read their operands by stored kinds, and
// have none.
#define QUORLIN_DIRECT_OPERATOR_1(NAME) QUORLIN_DIRECT_SINGLES(QUORLIN_DIRECT_SINGLE, NAME)
#define QUORLIN_DIRECT_OPERATOR_2(NAME) QUORLIN_DIRECT_PAIRS(QUORLIN_DIRECT_PAIR, NAME)
#define QUORLIN_DIRECT_OPERATOR_3(NAME)
#define QUORLIN_DIRECT_CALL_1(NAME) QUORLIN_DIRECT_CALLS(QUORLIN_DIRECT_CALL, NAME)
#define QUORLIN_DIRECT_CALL_2(NAME)

QUORLIN_LEAF_FAMILIES(QUORLIN_DIRECT_FUNCTION)
#define QUORLIN_OPERATOR(name, arity, value) QUORLIN_DIRECT_OPERATOR_##arity(name)
#define QUORLIN_CALL(name, arity) QUORLIN_DIRECT_CALL_##arity(name)
#include "Operators.def"

#define QUORLIN_DIRECT_FUSED_CASE(NAME, VALUE) \
    case NAME##Return: return &direct##NAME;
#define QUORLIN_DIRECT_PAIR_CASE(NAME, U, V) \
    case formCode(Step::NAME, U, V) + Return: return &direct##NAME##U##V;
#define QUORLIN_DIRECT_SINGLE_CASE(NAME, V) \
    case formCode(Step::NAME, A, V) + Return: return &direct##NAME##V;

InterpretedProgram::Entry directEntry(std::uint16_t code) noexcept {
    switch (code) {
        QUORLIN_LEAF_FAMILIES(QUORLIN_DIRECT_FUSED_CASE)
#undef QUORLIN_DIRECT_OPERATOR_1
#undef QUORLIN_DIRECT_OPERATOR_2
#undef QUORLIN_DIRECT_CALL_1
#define QUORLIN_DIRECT_OPERATOR_1(NAME) QUORLIN_DIRECT_SINGLES(QUORLIN_DIRECT_SINGLE_CASE, NAME)
#define QUORLIN_DIRECT_OPERATOR_2(NAME) QUORLIN_DIRECT_PAIRS(QUORLIN_DIRECT_PAIR_CASE, NAME)
#define QUORLIN_DIRECT_CALL_1(NAME) QUORLIN_DIRECT_CALLS(QUORLIN_DIRECT_SINGLE_CASE, NAME)
#define QUORLIN_OPERATOR(name, arity, value) QUORLIN_DIRECT_OPERATOR_##arity(name)
#define QUORLIN_CALL(name, arity) QUORLIN_DIRECT_CALL_##arity(name)
#include "Operators.def"
        default: return nullptr;  // every other form runs in the loop
    }
}

#undef QUORLIN_DIRECT_PAIRS
#undef QUORLIN_DIRECT_SINGLES
#undef QUORLIN_DIRECT_CALLS
#undef QUORLIN_DIRECT_FUNCTION
#undef QUORLIN_DIRECT_PAIR
#undef QUORLIN_DIRECT_SINGLE
#undef QUORLIN_DIRECT_CALL
#undef QUORLIN_DIRECT_OPERATOR_1
#undef QUORLIN_DIRECT_OPERATOR_2
#undef QUORLIN_DIRECT_OPERATOR_3
#undef QUORLIN_DIRECT_CALL_1
#undef QUORLIN_DIRECT_CALL_2
#undef QUORLIN_DIRECT_FUSED_CASE
#undef QUORLIN_DIRECT_PAIR_CASE
#undef QUORLIN_DIRECT_SINGLE_CASE

}  // namespace

#if QUORLIN_THREADED
#undef QUORLIN_FORM_ADDRESSES
#undef QUORLIN_FUSED_ADDRESSES
#undef QUORLIN_PAIR_ADDRESSES
#undef QUORLIN_SINGLE_ADDRESSES
#undef QUORLIN_ADDRESSES_1
#undef QUORLIN_ADDRESSES_2
#undef QUORLIN_ADDRESSES_3
#undef QUORLIN_CALL_ADDRESSES_1
#undef QUORLIN_CALL_ADDRESSES_2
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
#undef QUORLIN_STORED_U
#undef QUORLIN_STORED_V
#undef QUORLIN_STORED_W
#undef QUORLIN_FORM_BODIES
#undef QUORLIN_FUSED_BODIES
#undef QUORLIN_PAIR_BODY
#undef QUORLIN_SINGLE_BODY
#undef QUORLIN_CALL1_BODY
#undef QUORLIN_OPERATOR_BODIES_1
#undef QUORLIN_OPERATOR_BODIES_2
#undef QUORLIN_OPERATOR_BODIES_3
#undef QUORLIN_CALL_BODIES_1
#undef QUORLIN_CALL_BODIES_2
#undef QUORLIN_VALUE
#undef QUORLIN_LEAF
#undef QUORLIN_THEN_SLOT
#undef QUORLIN_AFTER
#undef QUORLIN_BEFORE
#undef QUORLIN_LEAF_FAMILIES
#undef QUORLIN_LEAVES
#undef QUORLIN_FUSED_SECOND
#undef QUORLIN_FUSED_FIRST
#undef QUORLIN_CHAIN
#undef QUORLIN_CHAIN_SECOND
#undef QUORLIN_FUSED
#undef QUORLIN_FOR_V
#undef QUORLIN_PAIRS
#undef QUORLIN_SINGLES

}  // namespace quorlin::detail
