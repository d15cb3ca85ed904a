// The x86-64 code generator's class: one pass over the steps per function,
// over the value stack of JitValues.h, with the encodings of
// JitX86Emitter.h. The values of the stack live in xmm registers and, past
// the registers, in cells of the function's stack frame:
//
//   xmm0, xmm1    the inputs, x and y (and the argument registers of calls);
//                 inputs by pointer are memory operands in the single point
//                 and are loaded into value registers as read in the batch
//   xmm2..xmm13   values of the stack; when none is free, the deepest value
//                 (the one needed last) moves to a cell
//   xmm14, xmm15  scratch
//
// Every xmm register is caller-saved, so before a call every value in a
// register moves to a cell (in the batch, a column of the block), and the
// inputs are fetched again when next used.
//
// The single-point function is scalar SSE2, one instruction per operator in
// the program's order with its operands in their program order. The batch
// function runs the same steps on eight (AVX-512, zmm registers), four (AVX)
// or two (SSE2) points at once, one code path for every width with the
// width-specific encodings in the emitter, and finishes with the
// single-point function for the last points. A program with calls runs over
// blocks of points instead, each call once over a column of the block
// (emitBlockBatch). sqrt, abs, floor, ceil, min and max are instructions in
// both functions.
//
// Its functions are in two files: JitX86.cpp lays out the functions (the
// single point, the vector loop, the loop over blocks with calls, the calls
// and the inputs), JitX86Operators.cpp lowers each operator and exact
// function to the emitter's operations.
#ifndef QUORLIN_JIT_X86_GENERATOR_H
#define QUORLIN_JIT_X86_GENERATOR_H

#include "Jit.h"

#ifdef QUORLIN_JIT_ENABLED
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Analysis.h"
#include "JitPlan.h"
#include "JitValues.h"
#include "JitX86Emitter.h"

namespace quorlin::detail::jit {

// Made once per thread and used for one program after another: the
// assembler's buffer and the addresses that every program uses are kept.
// Building an xbyak address costs more than encoding the instruction, so each
// one is built once per function and reused.
class X86Generator final : public X86Emitter, private ValueStack<X86Generator> {
public:
    explicit X86Generator(std::size_t buffer);

    // Layout: the constants, the single-point function, the batch function.
    void generate(const Analysis& analysis, Mode vector);

    std::size_t pointOffset() const { return pointOffset_; }
    bool byPointer() const { return plan_.byPointer; }
    std::size_t batchOffset() const { return batchOffset_; }
    // The largest stack frame of the single-point function (batch = false)
    // or of the batch function, told apart by where their frames begin.
    std::size_t frameBytes(bool batch) const;
    // Bytes of the assembler's buffer, which may have grown past the code.
    std::size_t capacity() const { return maxSize_; }

private:
    friend class ValueStack<X86Generator>;

    // double f(const void* context, double x, double y): x in xmm0, y in xmm1.
    // Inputs by pointer: double f(const void* context, const double* values).
    void emitPoint();

    // void f(const double* x, const double* y, double* result, size_t count),
    // or with inputs by pointer void f(const double* const* columns, double*
    // result, size_t count).
    void emitBatch(Mode vector);

    // The exit, where the entry's jump (at `entryJump`) goes when fewer
    // points than a vector are left: the last points through the single
    // point, or with inputs by pointer back to the caller, who does them.
    void emitBatchExit(int width, std::size_t entryJump);

    // The single point without calls keeps the inputs read more than once in
    // the value registers that its values leave free, loaded at its start,
    // so that each is read from the caller's array once.
    void keepInputsInRegisters();

    // The loop without calls keeps the columns of the most read inputs in
    // registers, the rest are read through the array of columns.
    void loadColumnRegisters();

    // A loop with calls runs over blocks of points: the steps between two
    // calls are a vector loop over the block, with the values that outlive
    // it in columns of the block (the cells, each a column here), and each
    // call runs over the whole column at once, as a C++ loop over arrays
    // does, with nothing to save around it. The input pointers (r12, r13)
    // and r14 point to the block's inputs and results (inputs by pointer: r12
    // holds the columns and r13 the bytes that earlier blocks took), r15
    // counts the points left, rbx indexes the block, and [rsp] holds the
    // block's length.
    void emitBlockBatch(Mode vector);

    // The vector loop over the block for the steps up to the next call.
    void openSegment();

    // Its end; every value that it leaves is in a column by then.
    void closeSegment();

    // The start of a cell's column.
    Xbyak::Address columnAddress(std::size_t cell);

    // A call over the block's columns: its operands, and every value in a
    // register, go to columns first.
    void columnCall(const Step& step);

    // At the start of the code, which the pool places on a 64-byte boundary,
    // so every constant is aligned for the packed operations.
    void emitConstants();

    void frameDone(std::size_t alignment);

    void begin(Mode mode, std::size_t cellBase, std::size_t cellBytes);

    void emitSteps();

    // --- the value stack's hooks (JitValues.h)

    std::size_t constant(double value) { return constants_.constant(value); }

    // The addresses of a new cell's lanes; in a loop over blocks, a cell is
    // a column indexed by rbx.
    void cellCreated(std::size_t cell);

    void storeRegister(std::size_t cell, std::size_t reg) { uni_store(cellAddress(cell), reg); }

    Value resultValue() { return valueOf(analysis_->result); }

    const Xbyak::Address& cellAddress(std::size_t cell, int lane = 0) const {
        return cellAddresses_[cell * kMostLanes + static_cast<std::size_t>(lane)];
    }

    const Xbyak::Address& constantAddress(std::size_t index) const {
        return constantAddresses_[index];
    }

    // Where the single-point function keeps each input across calls: in its
    // frame, or with inputs by pointer the caller's array.
    const Xbyak::Address& home(std::size_t input) const {
        return plan_.byPointer ? valueHomes_[input] : homes_[input];
    }

    // In the vector loop, the inputs come from the arrays when first used
    // after the start of the iteration or a call.
    void fetchInput(std::size_t input);

    // Makes a vector operand usable by a packed operation: the inputs into their
    // registers. An input by pointer is loaded into a value register of its
    // own (so the operand becomes that register's), as often as it is read:
    // from a column in a register, or through the array of columns.
    void prepare(Value& value);

    // An input that the vector code reads where it is: one of x and y in its
    // register. Inputs by pointer are always prepared into registers first.
    void checkInputInRegister(const Value& value) const {
        if (plan_.byPointer && mode_ != Mode::Scalar && value.kind == Value::Input) {
            throw NoCode{};
        }
    }

    // Calls `emit` with the operand where `value` is: a register or memory.
    template <class Emit>
    void withSource(const Value& value, Emit emit) {
        checkInputInRegister(value);
        switch (value.kind) {
            case Value::Register: emit(vectorRegister(value.index)); break;
            case Value::Cell: emit(cellAddress(value.index)); break;
            case Value::Input:
                if (mode_ == Mode::Scalar && !inputValid(value.index)) {
                    emit(home(value.index));
                } else {
                    emit(vectorRegister(inputRegister(value.index)));
                }
                break;
            default: emit(constantAddress(value.index)); break;
        }
    }

    void load(const Xbyak::Xmm& target, const Value& value) {
        withSource(value, [&](const Xbyak::Operand& source) { uni_load(target, source); });
    }

    // --- steps

    // The two operands of a step taken from the stack, made ready for the
    // vector forms, with their registers given back for the result.
    void takeOperands(const Step& step, Value& u, Value& v);

    void arithmetic(const Step& step);

    // sqrt, abs, floor or ceil of the operand, into a register.
    void unaryInstruction(const Step& step, Instruction instruction);

    // fmin(u, v) or fmax(u, v) as the C library computes them: the smaller
    // (larger) of two numbers, v where they are equal (so of two zeros the
    // second), the other operand where one is a quiet NaN, and u + v where
    // either is a signalling NaN. Like the C library, it raises nothing but
    // for a signalling NaN: the comparisons are the quiet ones, min and max
    // see numbers only (a NaN lane holds a number first), and u + v is
    // computed in the lanes where a NaN signals (0 + 0 elsewhere, or masked
    // off with AVX-512, which raises nothing for masked lanes).
    void minMax(const Step& step, bool max);

    void vminmax(bool max, const Xbyak::Xmm& dst, const Xbyak::Xmm& a, const Xbyak::Xmm& b);

    // --- the operators of the standard syntax, without branches: a
    // comparison makes a mask per lane (all ones or all zeros; a k mask with
    // AVX-512), and its 1.0 or 0.0 is the mask and-ed with 1.0. Select blends
    // v and w by the mask of u != 0: with AVX-512 a masked move, with AVX
    // vblendvpd, with SSE2 (which the SSE2 code may assume, and no more) and
    // in the single point and, andn and or.

    // A comparison (or Not), with the Select after it when that can take
    // its mask.
    void comparisonStep(const Step& step);

    static bool sameOperand(const Operand& a, const Operand& b);

    // A comparison whose result is the condition of the Select right after
    // it (then v and w are x, y or constants: nothing ran between) gives that
    // Select its mask directly. In the single point v and w must be in
    // registers or the pool (x and y are not after a call).
    bool fusable(const Step& comparison, const Step& next) const;

    // `u op v ? c : d` in one: where c and d are u and v, in either order, and
    // op is < or >, it is a minimum or maximum: maxpd(p, q) is exactly
    // p > q ? p : q (q where either is NaN, and of two zeros), with the same
    // FE_INVALID on any NaN as the signalling comparison, and minpd(p, q) is
    // p < q ? p : q. Otherwise the comparison's mask blends c and d.
    void compareSelect(const Step& comparison, const Step& select);

    static std::uint8_t predicateOf(Step::Op op);

    // result = u op v into a register: u's if it is in one, as arithmetic
    // does. `emit(target, first, second)` writes target from first (u in a
    // register; target itself in the two-operand forms, where target is never
    // v's register) and second (v in a register or memory); in the
    // three-operand forms target may be v's register, so emit reads second
    // before it writes target.
    template <class Emit>
    std::size_t intoRegister(const Value& u, const Value& v, Emit emit);

    // The value in a register: its own, x's or y's, or else loaded into
    // `temp`.
    Xbyak::Xmm inRegister(const Value& value, const Xbyak::Xmm& temp);

    // Calls `emit` with the operand for a packed bitwise operation: as
    // withSource, but in the single point a value in an 8-byte cell or home
    // (too short and not aligned for a packed read) is loaded into `temp`
    // first. The constants are whole aligned vectors.
    template <class Emit>
    void withPackedSource(const Value& value, const Xbyak::Xmm& temp, Emit emit);

    // dst = the mask of value != 0 (NaN is not zero), without AVX-512.
    void nonZero(const Xbyak::Xmm& dst, const Value& value);

    // k = the mask of value != 0, with AVX-512; `temp` holds a value that is
    // in memory.
    void nonZero(const Xbyak::Opmask& k, const Value& value, const Xbyak::Xmm& temp);

    // -v: the sign bit flipped, for every value (-0 for 0, NaN keeps its
    // payload), as C's negation.
    void negate(const Step& step);

    // The six comparisons, and Not as v == 0: 1.0 or +0.0.
    void comparison(const Step& step);

    // u && v, u || v: 1.0 or +0.0, both operands read (and compared) always.
    void logical(const Step& step);

    // u ? v : w, the bits of v where u != 0 (a NaN too), else of w. The
    // result goes to u's register, or to one taken while v and w still hold
    // theirs (planProgram counts it), so that it is neither.
    void select(const Step& step);

    // Single point: arguments in xmm0 (and xmm1), the inputs read from their
    // homes in the frame, since xmm0 and xmm1 are overwritten.
    void scalarCall(const Step& step);

    static std::uintptr_t functionAddress(const Step& step);

    // Through a register: the function may lie more than 2 GB away.
    void callFunction(const Step& step);

    void storeResult();

    const Analysis* analysis_ = nullptr;
    Plan plan_;
    std::size_t pointOffset_ = 0;
    std::size_t batchOffset_ = 0;
    Xbyak::Label* pool_ = nullptr;
    std::array<std::vector<Xbyak::Address>, kInputs> inputLanes_;
    std::vector<Xbyak::Address> resultLanes_;
    std::vector<Xbyak::Address> constantAddresses_;
    std::vector<std::pair<std::size_t, std::size_t>> frames_;  // immediate offset, bytes
    ConstantPool constants_;

    // State of the function being generated.
    std::size_t cellBase_ = 0;
    std::size_t cellBytes_ = 8;
    std::vector<Xbyak::Address> cellAddresses_;  // four lanes per cell
    std::vector<Xbyak::Address> homes_;
    // Inputs by pointer: the single point's addresses of the values, the
    // batch's register of each input's column (or -1), and scratch.
    std::vector<Xbyak::Address> valueHomes_;
    std::vector<int> columnRegister_;
    std::vector<std::size_t> order_;
    // The loop over blocks of a batch with calls.
    bool blocks_ = false;
    bool loopOpen_ = false;
    std::size_t segmentStart_ = 0;
    bool fusedNext_ = false;  // the next step was done with this one
};

}  // namespace quorlin::detail::jit

#endif  // QUORLIN_JIT_ENABLED

#endif  // QUORLIN_JIT_X86_GENERATOR_H
