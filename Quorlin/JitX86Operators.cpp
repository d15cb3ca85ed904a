// The x86-64 code generator's lowering of the operators and of the exact
// functions that are instructions, one step at a time over the value stack,
// the same code at every width: the arithmetic, sqrt, abs, floor and ceil,
// fmin and fmax as the C library computes them, and the operators of the
// standard syntax without branches.
#include "JitX86Generator.h"

#ifdef QUORLIN_JIT_ENABLED
#include <cstdint>
#include <cstring>
#include <utility>

namespace quorlin::detail::jit {

// The choice turns on how many bytes each kind of operand has behind it. In the vector modes a
// cell or a register holds a whole vector, so withSource's operand is used as it is. In the single
// point only constants pass through unchanged, and everything else goes through inRegister, which
// leaves `temp` alone when the value already has a register.
template <class Emit>
void X86Generator::withPackedSource(const Value& value, const Xbyak::Xmm& temp, Emit emit) {
    if (mode_ == Mode::Scalar && value.kind != Value::Constant) {
        emit(inRegister(value, temp));
    } else {
        withSource(value, emit);
    }
}

// Expects the registers of u and v to be given back already: u's is claimed again for the result,
// and otherwise a free one is taken, which may be the one v still sits in. Only a value register
// is reused, so x and y are never overwritten. The cells of both operands are released here, but
// placing the result is left to the caller.
template <class Emit>
std::size_t X86Generator::intoRegister(const Value& u, const Value& v, Emit emit) {
    const bool uInRegister = u.kind == Value::Register;
    const bool vInRegister = v.kind == Value::Register;
    std::size_t reg = 0;
    if (uInRegister) {
        reg = u.index;
        claimRegister(reg);
    } else {
        reg = allocateRegister(vInRegister ? bit(v.index) : 0);
    }
    const Xbyak::Xmm target = vectorRegister(reg);
    const bool targetIsV = vInRegister && v.index == reg;
    // v stays wherever it is, register or memory, and is always the second operand, so the order
    // of subtraction, division and the comparisons is kept.
    const auto withSecond = [&](const Xbyak::Xmm& to, const Xbyak::Xmm& first) {
        withSource(v, [&](const Xbyak::Operand& second) { emit(to, first, second); });
    };
    if (wide()) {
        // For these two kinds withSource hands over a register in the wide forms, which is what
        // makes the cast to Xmm valid.
        if (uInRegister || u.kind == Value::Input) {
            withSource(u, [&](const Xbyak::Operand& first) {
                withSecond(target, static_cast<const Xbyak::Xmm&>(first));
            });
        } else {
            // u comes from memory. If the target is v's register, loading u there would destroy v
            // before `emit` reads it, so u goes through the scratch register instead.
            const Xbyak::Xmm first = targetIsV ? vectorRegister(kScratch) : target;
            load(first, u);
            withSecond(target, first);
        }
    } else if (uInRegister) {
        // The two-operand forms overwrite their first operand. That is harmless here, since u has
        // been taken off the stack and its register is now the result's.
        withSecond(target, target);
    } else if (!targetIsV) {
        load(target, u);
        withSecond(target, target);
    } else {
        // With u in a cell and v in xmm5, which is also the target, loading u into xmm5 would
        // compute u op u. So the scratch register takes u, is combined with xmm5, and only then is
        // copied over it.
        const Xbyak::Xmm scratch(kScratch);
        load(scratch, u);
        withSecond(scratch, scratch);
        movapd(target, scratch);
    }
    // The cells are given back only after the code that reads them: allocating a register can move
    // another value to a cell, and that store must not land on an operand still to be read.
    releaseCell(u);
    releaseCell(v);
    return reg;
}

// v is taken before u, the reverse of the order in which they were pushed. After this the two
// registers are free for allocation but still hold the operands, so a caller must emit its reads
// of them before it writes to any register it allocates.
void X86Generator::takeOperands(const Step& step, Value& u, Value& v) {
    v = take(step.v);
    u = take(step.u);
    if (mode_ != Mode::Scalar) {
        // Both are loaded before either register is given back; otherwise loading u could take the
        // register that v occupies.
        prepare(v);
        prepare(u);
    }
    releaseRegister(u);
    releaseRegister(v);
}

void X86Generator::arithmetic(const Step& step) {
    Value u;
    Value v;
    takeOperands(step, u, v);
    const std::size_t reg = intoRegister(
        u, v, [&](const Xbyak::Xmm& target, const Xbyak::Xmm& first, const Xbyak::Operand& second) {
            uni_arithmetic(step.op, target, first, second);
        });
    place(step.slot, Value{Value::Register, reg});
}

// The operand's register is given back before the result's is taken, so the two may be the same;
// each instruction reads its source before it writes the target. Any instruction other than Abs,
// Sqrt and Floor is treated as Ceil.
void X86Generator::unaryInstruction(const Step& step, Instruction instruction) {
    Value v = take(step.v);
    if (mode_ != Mode::Scalar) {
        prepare(v);
    }
    releaseRegister(v);
    const std::size_t reg = allocateRegister(0);
    const Xbyak::Xmm target = vectorRegister(reg);
    if (instruction == Instruction::Abs) {
        load(target, v);
        const Xbyak::Address& mask = constantAddress(constant(fromBits(kAbsMask)));
        uni_and(target, target, mask);
    } else {
        // In the immediate of the x86 rounding instructions, 1 rounds down and 2 rounds up, and
        // adding 8 suppresses the inexact exception: 9 for floor, 10 for ceil.
        const std::uint8_t toward = instruction == Instruction::Floor ? 9 : 10;
        const bool root = instruction == Instruction::Sqrt;
        withSource(v, [&](const Xbyak::Operand& source) {
            if (root) {
                uni_sqrt(target, source);
            } else {
                uni_round(target, source, toward);
            }
        });
    }
    releaseCell(v);
    place(step.slot, Value{Value::Register, reg});
}

// Registers: s1 holds v, t holds u, w collects the result and s2 is scratch. Lanes of two numbers
// get the plain minimum or maximum, NaN lanes are then patched with the other operand, and lanes
// with a signalling NaN are finally replaced by u + v.
void X86Generator::minMax(const Step& step, bool max) {
    Value u;
    Value v;
    takeOperands(step, u, v);
    const std::size_t uReg = allocateRegister(v.kind == Value::Register ? bit(v.index) : 0);
    const std::size_t wReg = allocateRegister(v.kind == Value::Register ? bit(v.index) : 0);
    const Xbyak::Xmm t = vectorRegister(uReg);
    const Xbyak::Xmm w = vectorRegister(wReg);
    const Xbyak::Xmm s1 = vectorRegister(kScratch);
    const Xbyak::Xmm s2 = vectorRegister(kResultScratch);
    // In the single point the operands go to registers first, for packed
    // operations on them.
    const auto toRegister = [&](const Xbyak::Xmm& target, const Value& value) {
        if (mode_ != Mode::Scalar || value.kind == Value::Register ||
            (value.kind == Value::Input && inputValid(value.index))) {
            load(target, value);
        } else {
            // Here the source is memory: a cell, an input's home or a constant. movsd reads just
            // eight bytes and clears the upper half, so the packed operations below find zeros
            // there.
            withSource(value, [&](const Xbyak::Operand& source) { movsd(target, source); });
        }
    };
    // v must be copied first. t and w may be the registers that u and v were just released from,
    // so loading u into t could overwrite v, and w must not be written before both copies are
    // made.
    toRegister(s1, v);
    toRegister(t, u);
    releaseCell(u);
    releaseCell(v);
    // A value whose bits under this mask are those of infinity is an
    // infinity or a signalling NaN.
    const Xbyak::Address& mask = constantAddress(constant(fromBits(kSignallingMask)));
    const Xbyak::Address& infinity = constantAddress(constant(fromBits(kInfinityBits)));
    if (mode_ == Mode::Avx512) {
        vcmppd(k1, s1, s1, 3);  // v is NaN
        vcmppd(k2, t, t, 3);    // u is NaN
        korw(k3, k1, k2);
        knotw(k3, k3);
        // Lanes with a NaN are zeroed and not computed. s1 is the second operand, which min and
        // max return for equal values, so of two zeros the result is v.
        vminmax(max, w | k3 | T_z, t, s1);
        kandnw(k3, k1, k2);  // v where only u is NaN
        vmovapd(w | k3, s1);
        // For u = 3 and v = NaN, k1 is set: the zero left in w becomes 3. Where both are NaN this
        // also applies, and the result is u.
        vmovapd(w | k1, t);   // u where v is NaN
        vpandq(s2, t, mask);  // u is a signalling NaN
        vpcmpeqq(k3, s2, infinity);
        // The bit test alone also matches an infinity, so it is and-ed with the mask of u's NaN
        // lanes. k1 still holds v's, for the same test below.
        kandw(k2, k2, k3);
        vpandq(s2, s1, mask);  // or v is one
        vpcmpeqq(k3, s2, infinity);
        kandw(k3, k3, k1);
        korw(k2, k2, k3);
        vaddpd(w | k2, t, s1);
    } else {
        // Without mask registers two more vectors are needed: x keeps the mask of v's NaN lanes
        // throughout, and y holds intermediate values.
        const std::size_t xReg = allocateRegister(bit(uReg) | bit(wReg));
        const std::size_t yReg = allocateRegister(bit(uReg) | bit(wReg) | bit(xReg));
        const Xbyak::Xmm x = vectorRegister(xReg);
        const Xbyak::Xmm y = vectorRegister(yReg);
        bits(Bits::Unordered, x, s1, s1);  // v is NaN
        bits(Bits::AndNot, y, x, s1);      // v, or 0 where it is NaN
        bits(Bits::Unordered, w, t, t);    // u is NaN
        bits(Bits::AndNot, s2, w, t);      // u, or that v where it is NaN
        bits(Bits::And, w, w, y);
        bits(Bits::Or, w, w, s2);
        // Both inputs are numbers now. Where u was NaN, w and y are the same v, so v comes out;
        // where v was NaN, y is 0 and the result is meaningless until the next three operations
        // put u there. For u = NaN and v = 2 this is min(2, 2) = 2.
        bits(max ? Bits::Max : Bits::Min, w, w, y);
        bits(Bits::And, s2, x, t);  // u where v is NaN
        bits(Bits::AndNot, y, x, w);
        bits(Bits::Or, w, y, s2);
        bits(Bits::And, s2, t, mask);  // u is a signalling NaN
        bits(Bits::Equal, s2, s2, infinity);
        // The mask of u's NaN lanes is computed again because w, which held it, now holds the
        // result.
        bits(Bits::Unordered, y, t, t);
        bits(Bits::And, s2, s2, y);
        bits(Bits::And, y, s1, mask);  // or v is one
        bits(Bits::Equal, y, y, infinity);
        bits(Bits::And, y, y, x);
        bits(Bits::Or, s2, s2, y);
        bits(Bits::And, t, t, s2);  // u + v there
        bits(Bits::And, s1, s1, s2);
        bits(Bits::Add, t, t, s1);
        // Outside the signalling lanes t is 0 + 0, all bits clear, so or-ing it in leaves the
        // other results unchanged.
        bits(Bits::AndNot, y, s2, w);
        bits(Bits::Or, w, y, t);
        freeRegister(xReg);
        freeRegister(yReg);
    }
    // Only w stays allocated; it passes to the stack as the result.
    freeRegister(uReg);
    place(step.slot, Value{Value::Register, wReg});
}

// The order of a and b matters: for equal values, two zeros included, the instruction returns b.
void X86Generator::vminmax(bool max, const Xbyak::Xmm& dst, const Xbyak::Xmm& a,
                           const Xbyak::Xmm& b) {
    if (max) {
        vmaxpd(dst, a, b);
    } else {
        vminpd(dst, a, b);
    }
}

// `step` must be an element of analysis_->steps itself, not a copy, because the following step is
// found by pointer; the comparison with the end covers a comparison that is the last step. After a
// fused pair, fusedNext_ records that the Select has already been emitted.
void X86Generator::comparisonStep(const Step& step) {
    const Step* next = &step + 1;
    if (next != analysis_->steps.data() + analysis_->steps.size() && fusable(step, *next)) {
        compareSelect(step, *next);
        fusedNext_ = true;
    } else {
        comparison(step);
    }
}

// Constants are compared by their bits, not with ==. So 0.0 and -0.0 differ, which matters because
// a minimum or maximum would return one where the Select asks for the other, and a NaN matches an
// identical NaN.
bool X86Generator::sameOperand(const Operand& a, const Operand& b) {
    return a.kind == b.kind &&
           (a.kind != Operand::Constant || std::memcmp(&a.value, &b.value, sizeof a.value) == 0) &&
           (a.kind != Operand::Slot || a.slot == b.slot) &&
           (a.kind != Operand::Variable || a.variable == b.variable);
}

bool X86Generator::fusable(const Step& comparison, const Step& next) const {
    // Not is left out because its single operand is in v, while compareSelect takes both u and v.
    if (comparison.op == Step::Not || next.op != Step::Select || next.u.kind != Operand::Slot ||
        next.u.slot != comparison.slot || next.v.kind == Operand::Slot ||
        next.w.kind == Operand::Slot) {
        return false;
    }
    // compareSelect reads v and w straight into packed and-operations. In the single point an
    // input whose register is no longer valid has only an 8-byte home, too short for such a read.
    const auto ready = [this](const Operand& operand) {
        if (mode_ != Mode::Scalar) {
            return true;
        }
        return !isInput(operand) || inputValid(inputOf(operand));
    };
    return ready(next.v) && ready(next.w);
}

void X86Generator::compareSelect(const Step& comparison, const Step& select) {
    Value v = take(comparison.v);
    Value u = take(comparison.u);
    Value c = take(select.v);
    Value d = take(select.w);
    const bool greater = comparison.op == Step::Greater;
    const bool ordered = greater || comparison.op == Step::Less;
    const bool same =
        ordered && sameOperand(select.v, comparison.u) && sameOperand(select.w, comparison.v);
    const bool swapped =
        ordered && sameOperand(select.v, comparison.v) && sameOperand(select.w, comparison.u);
    // Every operand is ready before a register is given back, so that an
    // input by pointer loaded for c or d cannot take u's or v's.
    if (mode_ != Mode::Scalar) {
        prepare(v);
        prepare(u);
        if (!same && !swapped) {
            prepare(c);
            prepare(d);
        }
    }
    releaseRegister(u);
    releaseRegister(v);
    if (same || swapped) {
        // `same` with > gives max(u, v) and with < gives min(u, v); swapped turns both around,
        // with v as the first operand. For u < v ? v : u with u = 2 and v = 5 this is max(v, u) =
        // 5, and if v is NaN the second operand, u, is returned, just as the false comparison
        // would choose.
        const bool max = greater == same;
        const Value& p = same ? u : v;
        const Value& q = same ? v : u;
        const std::size_t reg = intoRegister(
            p, q,
            [&](const Xbyak::Xmm& target, const Xbyak::Xmm& first, const Xbyak::Operand& second) {
                uni_minMax(max, target, first, second);
            });
        place(select.slot, Value{Value::Register, reg});
        // c and d need no release: they are inputs or constants, and they were not loaded into
        // registers on this path.
        return;
    }
    std::uint8_t predicate = predicateOf(comparison.op);
    // The SSE2 comparison has no greater-than predicates, so u > v becomes v < u. Negating u <= v
    // would not do, as it is true when either is NaN.
    if (!wide() && (greater || comparison.op == Step::GreaterEqual)) {
        std::swap(u, v);
        predicate = greater ? kLessSignalling : kLessEqualSignalling;
    }
    const Xbyak::Xmm s2 = vectorRegister(kResultScratch);
    // c and d still hold any registers they were loaded into. In each case the comparison comes
    // first: once it has read u and v, the target may be overwritten. Masks and temporaries use
    // s2, since intoRegister may be using the other scratch register for u.
    const std::size_t reg = intoRegister(
        u, v, [&](const Xbyak::Xmm& target, const Xbyak::Xmm& first, const Xbyak::Operand& second) {
            switch (mode_) {
                case Mode::Avx512: {
                    vcmppd(k1, first, second, predicate);
                    const Xbyak::Xmm otherwise = inRegister(d, s2);
                    withSource(c, [&](const Xbyak::Operand& chosen) {
                        vblendmpd(target | k1, otherwise, chosen);
                    });
                    break;
                }
                case Mode::Avx: {
                    vcmppd(s2, first, second, predicate);
                    // The mask is in s2, so a d that is in memory is loaded into the target, which
                    // the blend reads before writing.
                    const Xbyak::Xmm otherwise = inRegister(d, target);
                    withSource(c, [&](const Xbyak::Operand& chosen) {
                        vblendvpd(target, otherwise, chosen, s2);
                    });
                    break;
                }
                case Mode::Scalar:
                case Mode::Sse2:
                    // target becomes the mask and s2 its copy; s2 then keeps d where the mask is
                    // clear, target keeps c where it is set, and or joins them.
                    uni_compare(target, first, second, predicate);
                    movapd(s2, target);
                    withSource(d, [&](const Xbyak::Operand& source) { andnpd(s2, source); });
                    withSource(c, [&](const Xbyak::Operand& source) { andpd(target, source); });
                    orpd(target, s2);
                    break;
            }
        });
    releaseRegister(c);
    releaseRegister(d);
    place(select.slot, Value{Value::Register, reg});
}

// Equality uses quiet predicates and the orderings signalling ones, as in C, where < raises
// FE_INVALID on a quiet NaN but == does not. Operators that are not comparisons throw NoCode.
std::uint8_t X86Generator::predicateOf(Step::Op op) {
    switch (op) {
        case Step::NotEqual: return kNotEqualQuiet;
        case Step::Less: return kLessSignalling;
        case Step::LessEqual: return kLessEqualSignalling;
        case Step::Greater: return kGreaterSignalling;
        case Step::GreaterEqual: return kGreaterEqualSignalling;
        case Step::Equal:
        case Step::Not: return kEqualQuiet;
        case Step::Add:
        case Step::Subtract:
        case Step::Multiply:
        case Step::Divide:
        case Step::Call1:
        case Step::Call2:
        case Step::Negate:
        case Step::And:
        case Step::Or:
        case Step::Select: break;
    }
    throw NoCode{};  // not a comparison
}

// The register returned may be the value's own, or x's or y's, so callers must only read it.
// `temp` is written only when the value is in memory.
Xbyak::Xmm X86Generator::inRegister(const Value& value, const Xbyak::Xmm& temp) {
    checkInputInRegister(value);
    switch (value.kind) {
        case Value::Register: return vectorRegister(value.index);
        case Value::Input:
            if (mode_ != Mode::Scalar || inputValid(value.index)) {
                return vectorRegister(inputRegister(value.index));
            }
            break;
        default: break;
    }
    load(temp, value);
    return temp;
}

// The lanes 0.0, -0.0, NaN and 2.0 give zeros, zeros, ones and ones. The value's own register is
// left intact, as only dst is written.
void X86Generator::nonZero(const Xbyak::Xmm& dst, const Value& value) {
    const Xbyak::Address& zero = constantAddress(constant(0.0));
    if (wide()) {
        uni_compare(dst, inRegister(value, dst), zero, kNotEqualQuiet);
    } else {
        load(dst, value);
        uni_compare(dst, dst, zero, kNotEqualQuiet);
    }
}

void X86Generator::nonZero(const Xbyak::Opmask& k, const Value& value, const Xbyak::Xmm& temp) {
    vcmppd(k, inRegister(value, temp), constantAddress(constant(0.0)), kNotEqualQuiet);
}

// A xor and not 0 - v, which would give +0 for v = 0. The sign mask is passed as the second
// operand, so that v's register can be reused for the result.
void X86Generator::negate(const Step& step) {
    Value v = take(step.v);
    if (mode_ != Mode::Scalar) {
        prepare(v);
    }
    releaseRegister(v);
    const Value sign{Value::Constant, constant(fromBits(kSignBit))};
    const std::size_t reg =
        intoRegister(v, sign,
                     [&](const Xbyak::Xmm& target, const Xbyak::Xmm& first,
                         const Xbyak::Operand& mask) { uni_xor(target, first, mask); });
    place(step.slot, Value{Value::Register, reg});
}

// Not has its operand in step.v and compares it with 0.0, so !NaN is 0.0, because NaN == 0 is
// false. The result is the comparison's mask and-ed with the bits of 1.0.
void X86Generator::comparison(const Step& step) {
    Value u;
    Value v;
    std::uint8_t predicate = kEqualQuiet;
    if (step.op == Step::Not) {
        u = take(step.v);
        if (mode_ != Mode::Scalar) {
            prepare(u);
        }
        releaseRegister(u);
        v = Value{Value::Constant, constant(0.0)};
    } else {
        takeOperands(step, u, v);
        predicate = predicateOf(step.op);
    }
    // As in compareSelect, the two-operand forms turn > and >= around. Both registers are already
    // released, so intoRegister may reuse that of the new first operand.
    if (!wide() && (step.op == Step::Greater || step.op == Step::GreaterEqual)) {
        std::swap(u, v);
        predicate = step.op == Step::Greater ? kLessSignalling : kLessEqualSignalling;
    }
    const Xbyak::Address& one = constantAddress(constant(1.0));
    const std::size_t reg = intoRegister(
        u, v, [&](const Xbyak::Xmm& target, const Xbyak::Xmm& first, const Xbyak::Operand& second) {
            uni_compareToOne(target, first, second, predicate, one);
        });
    place(step.slot, Value{Value::Register, reg});
}

// Each operand becomes a mask of its own before they are combined: and-ing the raw values would be
// wrong, since 1.0 and 2.0 have no set bits in common. For u = 2 and v = 0 the masks are ones and
// zeros, so And gives 0.0 and Or gives 1.0.
void X86Generator::logical(const Step& step) {
    Value u;
    Value v;
    takeOperands(step, u, v);
    const bool both = step.op == Step::And;
    const Xbyak::Address& one = constantAddress(constant(1.0));
    const Xbyak::Xmm s1 = vectorRegister(kScratch);
    const Xbyak::Xmm s2 = vectorRegister(kResultScratch);
    // The operands are read into the scratch registers before the result's
    // register, which may be one of theirs, is written.
    if (mode_ == Mode::Avx512) {
        nonZero(k1, u, s1);
        nonZero(k2, v, s2);
        if (both) {
            kandw(k1, k1, k2);
        } else {
            korw(k1, k1, k2);
        }
    } else {
        nonZero(s1, u);
        nonZero(s2, v);
        bits(both ? Bits::And : Bits::Or, s1, s1, s2);
    }
    const std::size_t reg = allocateRegister(0);
    const Xbyak::Xmm target = vectorRegister(reg);
    if (mode_ == Mode::Avx512) {
        vmovapd(target | k1 | T_z, one);
    } else {
        uni_andInto(target, s1, one);
    }
    releaseCell(u);
    releaseCell(v);
    place(step.slot, Value{Value::Register, reg});
}

// The operands are taken in reverse order, w first and u last, and all are loaded before any
// register is given back.
void X86Generator::select(const Step& step) {
    Value w = take(step.w);
    Value v = take(step.v);
    Value u = take(step.u);
    if (mode_ != Mode::Scalar) {
        prepare(w);
        prepare(v);
        prepare(u);
    }
    std::size_t reg = 0;
    // u's register is not released but becomes the result's. If u has none, one is allocated while
    // v and w still hold theirs, so target is never the register of v or w and can be written
    // while they are still needed.
    if (u.kind == Value::Register) {
        reg = u.index;
    } else {
        reg = allocateRegister(0);
    }
    releaseRegister(v);
    releaseRegister(w);
    const Xbyak::Xmm target = vectorRegister(reg);
    const Xbyak::Xmm s1 = vectorRegister(kScratch);
    const Xbyak::Xmm s2 = vectorRegister(kResultScratch);
    switch (mode_) {
        case Mode::Avx512: {
            nonZero(k1, u, s1);
            const Xbyak::Xmm otherwise = inRegister(w, s2);
            withSource(v, [&](const Xbyak::Operand& chosen) {
                vblendmpd(target | k1, otherwise, chosen);
            });
            break;
        }
        case Mode::Avx: {
            // u is turned into a mask in s1 before anything is written to target, which may be u's
            // register.
            nonZero(s1, u);
            const Xbyak::Xmm otherwise = inRegister(w, s2);
            withSource(
                v, [&](const Xbyak::Operand& chosen) { vblendvpd(target, otherwise, chosen, s1); });
            break;
        }
        default:
            // (mask & v) | (~mask & w); u is read by now, so the result's
            // register can hold an operand loaded from a cell.
            nonZero(s1, u);
            movapd(s2, s1);
            // target serves as the temporary twice: w has already been merged into s2 when v is
            // loaded over it.
            withPackedSource(w, target, [&](const Xbyak::Operand& source) { andnpd(s2, source); });
            withPackedSource(v, target, [&](const Xbyak::Operand& source) { andpd(s1, source); });
            orpd(s1, s2);
            movapd(target, s1);
            break;
    }
    // The cells were kept until now because the allocation above may have moved a value to a cell,
    // which must not be one of these.
    releaseCell(u);
    releaseCell(v);
    releaseCell(w);
    place(step.slot, Value{Value::Register, reg});
}

}  // namespace quorlin::detail::jit

#endif  // QUORLIN_JIT_ENABLED
