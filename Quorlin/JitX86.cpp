// The x86-64 code generator: one pass over the steps per function, over the
// value stack of JitValues.h, with the encodings of JitX86Emitter.h. The
// values of the stack live in xmm registers and, past the registers, in
// cells of the function's stack frame:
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
#include "JitX86.h"

#ifdef QUORLIN_JIT_ENABLED
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "JitPlan.h"
#include "JitValues.h"
#include "JitX86Emitter.h"
#include "VectorMath.h"

namespace quorlin::detail::jit {

namespace {

// The calls of a block's column: d[i] = f(a[i]) (and b[i]) for i < n, where
// a constant operand has its one value at every i (bit 0 of `constants` for
// a, bit 1 for b). d may be a or b: each point is read before it is written.
void columnCall1(double (*f)(double), const double* a, std::size_t constant, double* d,
                 std::size_t n) {
    if (constant != 0) {
        const double value = *a;
        for (std::size_t i = 0; i < n; ++i) {
            d[i] = f(value);
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = f(a[i]);
    }
}

void columnCall2(double (*f)(double, double), const double* a, const double* b, double* d,
                 std::size_t n, unsigned constants) {
    const std::size_t aStep = (constants & 1U) != 0 ? 0 : 1;
    const std::size_t bStep = (constants & 2U) != 0 ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = f(a[i * aStep], b[i * bStep]);
    }
}

// Columns of the blocks of a loop with calls take about this much of the
// stack at most (but a block is at least one vector long).
constexpr std::size_t kColumnBytes = std::size_t{256} << 10;
constexpr std::size_t kLongestBlock = 256;

}  // namespace

// Made once per thread and used for one program after another: the
// assembler's buffer and the addresses that every program uses are kept.
// Building an xbyak address costs more than encoding the instruction, so each
// one is built once per function and reused.
class X86Generator final : public X86Emitter, private ValueStack<X86Generator> {
public:
    explicit X86Generator(std::size_t buffer)
        : X86Emitter(buffer, Xbyak::AutoGrow, heapAllocator()) {
        setDefaultJmpNEAR(true);
        for (std::size_t lane = 0; lane < kMostLanes; ++lane) {
            for (std::size_t input = 0; input < kInputs; ++input) {
                inputLanes_[input].push_back(ptr[kInputPointer[input] + rbx * 8 + 8 * lane]);
            }
            resultLanes_.push_back(ptr[r14 + rbx * 8 + 8 * lane]);
        }
        for (std::size_t input = 0; input < kInputs; ++input) {
            homes_.push_back(ptr[rsp + static_cast<int>(8 * input)]);
        }
    }

    // Layout: the constants, the single-point function, the batch function.
    void generate(const Analysis& analysis, Mode vector) {
        reset();
        Xbyak::Label pool;
        analysis_ = &analysis;
        pool_ = &pool;
        frames_.clear();
        constants_.clear();
        constantAddresses_.clear();
        plan_ = planProgram(analysis, constants_, kValueRegisters);
        emitConstants();
        pointOffset_ = getSize();
        emitPoint();
        batchOffset_ = getSize();
        emitBatch(vector);
        ready();
        for (const auto& [offset, bytes] : frames_) {
            rewrite(offset, bytes, 4);
        }
    }

    std::size_t pointOffset() const { return pointOffset_; }
    bool byPointer() const { return plan_.byPointer; }
    std::size_t batchOffset() const { return batchOffset_; }
    // The largest stack frame of the single-point function (batch = false)
    // or of the batch function, told apart by where their frames begin.
    std::size_t frameBytes(bool batch) const {
        std::size_t most = 0;
        for (const auto& [offset, bytes] : frames_) {
            if ((offset >= batchOffset_) == batch) {
                most = std::max(most, bytes);
            }
        }
        return most;
    }
    // Bytes of the assembler's buffer, which may have grown past the code.
    std::size_t capacity() const { return maxSize_; }

private:
    friend class ValueStack<X86Generator>;

    // double f(const void* context, double x, double y): x in xmm0, y in xmm1.
    // Inputs by pointer: double f(const void* context, const double* values).
    void emitPoint() {
        begin(Mode::Scalar, plan_.hasCalls ? 16 : 0, 8);
        setInputsValid(!plan_.byPointer);
        if (plan_.pointNeedsFrame) {
            const Piece& entry =
                plan_.byPointer ? pieces().pointEntryByPointer : pieces().pointEntry;
            frames_.emplace_back(splice(entry) + entry.frame, 0);
            for (std::size_t input = 0; input < kInputs && !plan_.byPointer; ++input) {
                if (plan_.needsHome[input]) {
                    movsd(home(input), Xbyak::Xmm(static_cast<int>(input)));
                }
            }
        }
        if (plan_.byPointer) {
            // Each input is at home in the caller's array.
            const Xbyak::Reg64& base = plan_.pointNeedsFrame ? kValuesBase : kValuesArgument;
            valueHomes_.clear();
            for (std::size_t input = 0; input < plan_.inputReads.size(); ++input) {
                valueHomes_.push_back(ptr[base + static_cast<int>(8 * input)]);
            }
            if (!plan_.hasCalls) {
                keepInputsInRegisters();
            }
        }
        emitSteps();
        const Value result = resultValue();
        switch (result.kind) {
            case Value::Register: movapd(xmm0, Xbyak::Xmm(static_cast<int>(result.index))); break;
            case Value::Cell: movsd(xmm0, cellAddress(result.index)); break;
            case Value::Input:
                if (!inputValid(result.index)) {
                    movsd(xmm0, home(result.index));
                } else if (inputRegister(result.index) != 0) {
                    movapd(xmm0, Xbyak::Xmm(static_cast<int>(inputRegister(result.index))));
                }
                break;
            default: movsd(xmm0, constantAddress(result.index)); break;
        }
        if (plan_.pointNeedsFrame) {
            if (plan_.byPointer) {
                mov(kValuesBase, ptr[rbp - 8]);
            }
            leave();
            frameDone(16);
        } else if (cells() != 0) {
            throw NoCode{};
        }
        ret();
    }

    // void f(const double* x, const double* y, double* result, size_t count),
    // or with inputs by pointer void f(const double* const* columns, double*
    // result, size_t count).
    void emitBatch(Mode vector) {
        if (plan_.hasCalls) {
            emitBlockBatch(vector);
            return;
        }
        const int width = widthIndex(vector);
        const Pieces& fixed = pieces();
        begin(vector, 0, 8 * kLanes[width]);
        const Piece& entryPiece =
            plan_.byPointer ? fixed.columnsEntry[width] : fixed.batchEntry[width];
        const std::size_t entry = splice(entryPiece);
        frames_.emplace_back(entry + entryPiece.frame, 0);
        if (plan_.byPointer) {
            loadColumnRegisters();
        }
        const std::size_t loop = getSize();
        setInputsValid(false);
        emitSteps();
        storeResult();
        const std::size_t end = splice(fixed.loopEnd[width]);
        patchJump(end + fixed.loopEnd[width].jump, loop);
        frameDone(kFrameAlignment);
        emitBatchExit(width, entry + entryPiece.jump);
    }

    // The exit, where the entry's jump (at `entryJump`) goes when fewer
    // points than a vector are left: the last points through the single
    // point, or with inputs by pointer back to the caller, who does them.
    void emitBatchExit(int width, std::size_t entryJump) {
        const Pieces& fixed = pieces();
        if (plan_.byPointer) {
            patchJump(entryJump, splice(fixed.columnsExit[width]));
            return;
        }
        const std::size_t exit = splice(fixed.batchExit[width]);
        patchJump(entryJump, exit);
        patchJump(exit + fixed.batchExit[width].jump, pointOffset_);
    }

    // The single point without calls keeps the inputs read more than once in
    // the value registers that its values leave free, loaded at its start,
    // so that each is read from the caller's array once.
    void keepInputsInRegisters() {
        const std::size_t spare =
            kValueRegisters - std::min<std::size_t>(plan_.registers, kValueRegisters);
        order_.clear();
        for (std::size_t input = 0; input < plan_.inputReads.size(); ++input) {
            if (plan_.inputReads[input] > 1) {
                order_.push_back(input);
            }
        }
        std::stable_sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
            return plan_.inputReads[a] > plan_.inputReads[b];
        });
        for (std::size_t k = 0; k < std::min(spare, order_.size()); ++k) {
            const std::size_t reg = allocateRegister(0);
            movsd(Xbyak::Xmm(static_cast<int>(reg)), home(order_[k]));
            keepInput(order_[k], reg);
        }
    }

    // The loop without calls keeps the columns of the most read inputs in
    // registers, the rest are read through the array of columns.
    void loadColumnRegisters() {
        const std::size_t inputs = plan_.inputReads.size();
        columnRegister_.assign(inputs, -1);
        order_.clear();
        for (std::size_t input = 0; input < inputs; ++input) {
            if (plan_.inputReads[input] != 0) {
                order_.push_back(input);
            }
        }
        std::stable_sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
            return plan_.inputReads[a] > plan_.inputReads[b];
        });
        const std::size_t kept = std::min(order_.size(), std::size(kColumnRegisters));
        for (std::size_t k = 0; k < kept; ++k) {
            columnRegister_[order_[k]] = static_cast<int>(k);
            mov(kColumnRegisters[k], ptr[kColumns + static_cast<int>(8 * order_[k])]);
        }
    }

    // A loop with calls runs over blocks of points: the steps between two
    // calls are a vector loop over the block, with the values that outlive
    // it in columns of the block (the cells, each a column here), and each
    // call runs over the whole column at once, as a C++ loop over arrays
    // does, with nothing to save around it. The input pointers (r12, r13)
    // and r14 point to the block's inputs and results (inputs by pointer: r12
    // holds the columns and r13 the bytes that earlier blocks took), r15
    // counts the points left, rbx indexes the block, and [rsp] holds the
    // block's length.
    void emitBlockBatch(Mode vector) {
        const int width = widthIndex(vector);
        const std::size_t lanes = kLanes[width];
        const Pieces& fixed = pieces();
        const std::size_t fitting = kColumnBytes / (8 * (plan_.mostLive + 2));
        const std::size_t block = std::max(lanes, std::min(kLongestBlock, fitting) / lanes * lanes);
        begin(vector, kFrameAlignment, 8 * block);
        blocks_ = true;
        loopOpen_ = false;
        const Piece& entryPiece =
            plan_.byPointer ? fixed.columnsEntry[width] : fixed.batchEntry[width];
        const std::size_t entry = splice(entryPiece);
        frames_.emplace_back(entry + entryPiece.frame, 0);
        columnRegister_.assign(plan_.inputReads.size(), -1);
        const std::size_t blockLoop = getSize();
        mov(rax, r15);
        mov(ecx, static_cast<std::uint32_t>(block));
        cmp(rax, rcx);
        cmova(rax, rcx);
        and_(rax, static_cast<std::uint32_t>(-static_cast<std::int32_t>(lanes)));
        mov(qword[rsp], rax);
        setInputsValid(false);
        emitSteps();
        openSegment();
        storeResult();
        closeSegment();
        mov(rax, qword[rsp]);
        if (plan_.byPointer) {
            lea(kBlockOffset, ptr[kBlockOffset + rax * 8]);
        } else {
            for (const Xbyak::Reg64& pointer : kInputPointer) {
                lea(pointer, ptr[pointer + rax * 8]);
            }
        }
        lea(r14, ptr[r14 + rax * 8]);
        sub(r15, rax);
        cmp(r15, static_cast<std::uint32_t>(lanes));
        patchJump(jumpField(0x83), blockLoop);  // jae
        xor_(ebx, ebx);
        frameDone(kFrameAlignment);
        blocks_ = false;
        emitBatchExit(width, entry + entryPiece.jump);
    }

    // The vector loop over the block for the steps up to the next call.
    void openSegment() {
        if (loopOpen_) {
            return;
        }
        xor_(ebx, ebx);
        segmentStart_ = getSize();
        loopOpen_ = true;
        setInputsValid(false);
    }

    // Its end; every value that it leaves is in a column by then.
    void closeSegment() {
        if (!loopOpen_) {
            return;
        }
        add(rbx, static_cast<std::uint32_t>(kLanes[widthIndex(mode_)]));
        cmp(rbx, qword[rsp]);
        patchJump(jumpField(0x82), segmentStart_);  // jb
        loopOpen_ = false;
    }

    // The start of a cell's column.
    Xbyak::Address columnAddress(std::size_t cell) {
        return ptr[rsp + static_cast<int>(cellBase_ + cell * cellBytes_)];
    }

    // A call over the block's columns: its operands, and every value in a
    // register, go to columns first.
    void columnCall(const Step& step) {
        const bool two = step.op == Step::Call2;
        Value v = take(step.v);
        Value u = two ? take(step.u) : Value{};
        if (loopOpen_) {
            const auto toMemory = [&](Value& value) {
                if (value.kind == Value::Register) {
                    slotValue(step.slot) = value;
                    spill(step.slot);
                    value = slotValue(step.slot);
                }
            };
            toMemory(v);
            toMemory(u);
            spillAll();
            closeSegment();
        }
        releaseCell(u);
        releaseCell(v);
        const std::size_t cell = allocateCell();
        uni_vzeroupper();
        // A column's start, or for a constant its cell in the pool.
        const auto column = [&](const Xbyak::Reg64& target, const Value& value) {
            switch (value.kind) {
                case Value::Cell: lea(target, columnAddress(value.index)); break;
                case Value::Input:
                    if (plan_.byPointer) {
                        mov(target, ptr[kColumns + static_cast<int>(8 * value.index)]);
                        add(target, kBlockOffset);
                    } else {
                        mov(target, kInputPointer[value.index]);
                    }
                    break;
                case Value::Constant: lea(target, constantAddress(value.index)); break;
                default: throw NoCode{};
            }
        };
        void (*target)() = nullptr;
        if (step.vector >= 0) {
            // vectorColumn1(function, a, av, d, n) or vectorColumn2(function,
            // a, av, b, bv, d, n), with a null column for a constant.
            const auto argument = [&](const Xbyak::Reg64& pointer, const Xbyak::Xmm& value,
                                      const Value& operand) {
                if (operand.kind == Value::Constant) {
                    xor_(pointer.cvt32(), pointer.cvt32());
                    movsd(value, constantAddress(operand.index));
                } else {
                    column(pointer, operand);
                }
            };
            mov(edi, static_cast<std::uint32_t>(step.vector));
            if (two) {
                argument(rsi, xmm0, u);
                argument(rdx, xmm1, v);
                lea(rcx, columnAddress(cell));
                mov(r8, qword[rsp]);
                target = reinterpret_cast<void (*)()>(&vectorColumn2);
            } else {
                argument(rsi, xmm0, v);
                lea(rdx, columnAddress(cell));
                mov(rcx, qword[rsp]);
                target = reinterpret_cast<void (*)()>(&vectorColumn1);
            }
        } else if (two) {
            mov(rdi, functionAddress(step));
            column(rsi, u);
            column(rdx, v);
            lea(rcx, columnAddress(cell));
            mov(r8, qword[rsp]);
            mov(r9d, (u.kind == Value::Constant ? 1U : 0U) | (v.kind == Value::Constant ? 2U : 0U));
            target = reinterpret_cast<void (*)()>(&columnCall2);
        } else {
            mov(rdi, functionAddress(step));
            column(rsi, v);
            mov(edx, v.kind == Value::Constant ? 1U : 0U);
            lea(rcx, columnAddress(cell));
            mov(r8, qword[rsp]);
            target = reinterpret_cast<void (*)()>(&columnCall1);
        }
        mov(rax, reinterpret_cast<std::uintptr_t>(target));
        call(rax);
        setInputsValid(false);
        place(step.slot, Value{Value::Cell, cell});
    }

    // At the start of the code, which the pool places on a 64-byte boundary,
    // so every constant is aligned for the packed operations.
    void emitConstants() {
        L(*pool_);
        for (const std::uint64_t bits : constants_.bits()) {
            const std::uint64_t lanes[kConstantBytes / 8] = {bits, bits, bits, bits,
                                                             bits, bits, bits, bits};
            append(lanes, sizeof lanes);
        }
        for (std::size_t index = 0; index < constants_.bits().size(); ++index) {
            constantAddresses_.push_back(
                ptr[rip + *pool_ + static_cast<int>(index * kConstantBytes)]);
        }
    }

    void frameDone(std::size_t alignment) {
        const std::size_t bytes = cellBase_ + cells() * cellBytes_;
        frames_.back().second = (bytes + alignment - 1) / alignment * alignment;
    }

    void begin(Mode mode, std::size_t cellBase, std::size_t cellBytes) {
        mode_ = mode;
        cellBase_ = cellBase;
        cellBytes_ = cellBytes;
        resetValues(analysis_->slots, kAllValueRegisters,
                    plan_.byPointer ? plan_.inputReads.size() : kInputs);
        cellAddresses_.clear();
    }

    void emitSteps() {
        fusedNext_ = false;
        for (const Step& step : analysis_->steps) {
            if (fusedNext_) {  // a Select done with the comparison before it
                fusedNext_ = false;
                continue;
            }
            if (getSize() > kMaxMachineCodeBytes) {
                throw NoCode{};
            }
            const Instruction instruction = instructionOf(step);
            if (blocks_ && (!isCall(step.op) || instruction != Instruction::None)) {
                openSegment();
            }
            if (instruction == Instruction::Min || instruction == Instruction::Max) {
                minMax(step, instruction == Instruction::Max);
                continue;
            }
            if (instruction != Instruction::None) {
                unaryInstruction(step, instruction);
                continue;
            }
            switch (step.op) {
                case Step::Add:
                case Step::Subtract:
                case Step::Multiply:
                case Step::Divide: arithmetic(step); break;
                case Step::Call1:
                case Step::Call2:
                    if (mode_ == Mode::Scalar) {
                        scalarCall(step);
                    } else {
                        columnCall(step);
                    }
                    break;
                case Step::Negate: negate(step); break;
                case Step::Not:
                case Step::Equal:
                case Step::NotEqual:
                case Step::Less:
                case Step::LessEqual:
                case Step::Greater:
                case Step::GreaterEqual: comparisonStep(step); break;
                case Step::And:
                case Step::Or: logical(step); break;
                case Step::Select: select(step); break;
            }
        }
    }

    // --- the value stack's hooks (JitValues.h)

    std::size_t constant(double value) { return constants_.constant(value); }

    // The addresses of a new cell's lanes; in a loop over blocks, a cell is
    // a column indexed by rbx.
    void cellCreated(std::size_t cell) {
        for (std::size_t lane = 0; lane < kMostLanes; ++lane) {
            const auto offset = static_cast<int>(cellBase_ + cell * cellBytes_ + 8 * lane);
            cellAddresses_.push_back(blocks_ ? ptr[rsp + rbx * 8 + offset] : ptr[rsp + offset]);
        }
    }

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
    void fetchInput(std::size_t input) {
        if (inputValid(input)) {
            return;
        }
        const Xbyak::Address& source = inputLanes_[input][0];
        const Xbyak::Xmm target = vectorRegister(input);
        uni_loadPoints(target, source);
        setInputValid(input);
    }

    // Makes a vector operand usable by a packed operation: the inputs into their
    // registers. An input by pointer is loaded into a value register of its
    // own (so the operand becomes that register's), as often as it is read:
    // from a column in a register, or through the array of columns.
    void prepare(Value& value) {
        if (value.kind != Value::Input) {
            return;
        }
        if (!plan_.byPointer) {
            fetchInput(value.index);
            return;
        }
        const std::size_t reg = allocateRegister(0);
        const std::size_t input = value.index;
        const int kept = columnRegister_[input];
        if (kept >= 0) {
            uni_loadPoints(vectorRegister(reg),
                           ptr[kColumnRegisters[static_cast<std::size_t>(kept)] + rbx * 8]);
        } else {
            mov(rax, ptr[kColumns + static_cast<int>(8 * input)]);
            if (blocks_) {
                add(rax, kBlockOffset);
            }
            uni_loadPoints(vectorRegister(reg), ptr[rax + rbx * 8]);
        }
        value = Value{Value::Register, reg};
    }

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

    // target = target op source (SSE2), or target = first op source (AVX).
    void operation(Step::Op op, const Xbyak::Xmm& target, const Xbyak::Xmm& first,
                   const Value& source) {
        withSource(source, [&](const Xbyak::Operand& second) {
            uni_arithmetic(op, target, first, second);
        });
    }

    // --- steps

    // The two operands of a step taken from the stack, made ready for the
    // vector forms, with their registers given back for the result.
    void takeOperands(const Step& step, Value& u, Value& v) {
        v = take(step.v);
        u = take(step.u);
        if (mode_ != Mode::Scalar) {
            prepare(v);
            prepare(u);
        }
        releaseRegister(u);
        releaseRegister(v);
    }

    void arithmetic(const Step& step) {
        Value u;
        Value v;
        takeOperands(step, u, v);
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
        if (wide()) {
            if (uInRegister || u.kind == Value::Input) {
                withSource(u, [&](const Xbyak::Operand& first) {
                    operation(step.op, target, static_cast<const Xbyak::Xmm&>(first), v);
                });
            } else {
                const Xbyak::Xmm first = targetIsV ? vectorRegister(kScratch) : target;
                load(first, u);
                operation(step.op, target, first, v);
            }
        } else if (uInRegister) {
            operation(step.op, target, target, v);
        } else if (!targetIsV) {
            load(target, u);
            operation(step.op, target, target, v);
        } else {
            const Xbyak::Xmm scratch(kScratch);
            load(scratch, u);
            operation(step.op, scratch, scratch, v);
            movapd(target, scratch);
        }
        releaseCell(u);
        releaseCell(v);
        place(step.slot, Value{Value::Register, reg});
    }

    // sqrt, abs, floor or ceil of the operand, into a register.
    void unaryInstruction(const Step& step, Instruction instruction) {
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

    // fmin(u, v) or fmax(u, v) as the C library computes them: the smaller
    // (larger) of two numbers, v where they are equal (so of two zeros the
    // second), the other operand where one is a quiet NaN, and u + v where
    // either is a signalling NaN. Like the C library, it raises nothing but
    // for a signalling NaN: the comparisons are the quiet ones, min and max
    // see numbers only (a NaN lane holds a number first), and u + v is
    // computed in the lanes where a NaN signals (0 + 0 elsewhere, or masked
    // off with AVX-512, which raises nothing for masked lanes).
    void minMax(const Step& step, bool max) {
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
                withSource(value, [&](const Xbyak::Operand& source) { movsd(target, source); });
            }
        };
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
            vminmax(max, w | k3 | T_z, t, s1);
            kandnw(k3, k1, k2);  // v where only u is NaN
            vmovapd(w | k3, s1);
            vmovapd(w | k1, t);   // u where v is NaN
            vpandq(s2, t, mask);  // u is a signalling NaN
            vpcmpeqq(k3, s2, infinity);
            kandw(k2, k2, k3);
            vpandq(s2, s1, mask);  // or v is one
            vpcmpeqq(k3, s2, infinity);
            kandw(k3, k3, k1);
            korw(k2, k2, k3);
            vaddpd(w | k2, t, s1);
        } else {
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
            bits(max ? Bits::Max : Bits::Min, w, w, y);
            bits(Bits::And, s2, x, t);  // u where v is NaN
            bits(Bits::AndNot, y, x, w);
            bits(Bits::Or, w, y, s2);
            bits(Bits::And, s2, t, mask);  // u is a signalling NaN
            bits(Bits::Equal, s2, s2, infinity);
            bits(Bits::Unordered, y, t, t);
            bits(Bits::And, s2, s2, y);
            bits(Bits::And, y, s1, mask);  // or v is one
            bits(Bits::Equal, y, y, infinity);
            bits(Bits::And, y, y, x);
            bits(Bits::Or, s2, s2, y);
            bits(Bits::And, t, t, s2);  // u + v there
            bits(Bits::And, s1, s1, s2);
            bits(Bits::Add, t, t, s1);
            bits(Bits::AndNot, y, s2, w);
            bits(Bits::Or, w, y, t);
            freeRegister(xReg);
            freeRegister(yReg);
        }
        freeRegister(uReg);
        place(step.slot, Value{Value::Register, wReg});
    }

    void vminmax(bool max, const Xbyak::Xmm& dst, const Xbyak::Xmm& a, const Xbyak::Xmm& b) {
        if (max) {
            vmaxpd(dst, a, b);
        } else {
            vminpd(dst, a, b);
        }
    }

    // --- the operators of the standard syntax, without branches: a
    // comparison makes a mask per lane (all ones or all zeros; a k mask with
    // AVX-512), and its 1.0 or 0.0 is the mask and-ed with 1.0. Select blends
    // v and w by the mask of u != 0: with AVX-512 a masked move, with AVX
    // vblendvpd, with SSE2 (which the SSE2 code may assume, and no more) and
    // in the single point and, andn and or.

    // A comparison (or Not), with the Select after it when that can take
    // its mask.
    void comparisonStep(const Step& step) {
        const Step* next = &step + 1;
        if (next != analysis_->steps.data() + analysis_->steps.size() && fusable(step, *next)) {
            compareSelect(step, *next);
            fusedNext_ = true;
        } else {
            comparison(step);
        }
    }

    static bool sameOperand(const Operand& a, const Operand& b) {
        return a.kind == b.kind &&
               (a.kind != Operand::Constant ||
                std::memcmp(&a.value, &b.value, sizeof a.value) == 0) &&
               (a.kind != Operand::Slot || a.slot == b.slot) &&
               (a.kind != Operand::Variable || a.variable == b.variable);
    }

    // A comparison whose result is the condition of the Select right after
    // it (then v and w are x, y or constants: nothing ran between) gives that
    // Select its mask directly. In the single point v and w must be in
    // registers or the pool (x and y are not after a call).
    bool fusable(const Step& comparison, const Step& next) const {
        if (comparison.op == Step::Not || next.op != Step::Select || next.u.kind != Operand::Slot ||
            next.u.slot != comparison.slot || next.v.kind == Operand::Slot ||
            next.w.kind == Operand::Slot) {
            return false;
        }
        const auto ready = [this](const Operand& operand) {
            if (mode_ != Mode::Scalar) {
                return true;
            }
            return !isInput(operand) || inputValid(inputOf(operand));
        };
        return ready(next.v) && ready(next.w);
    }

    // `u op v ? c : d` in one: where c and d are u and v, in either order, and
    // op is < or >, it is a minimum or maximum: maxpd(p, q) is exactly
    // p > q ? p : q (q where either is NaN, and of two zeros), with the same
    // FE_INVALID on any NaN as the signalling comparison, and minpd(p, q) is
    // p < q ? p : q. Otherwise the comparison's mask blends c and d.
    void compareSelect(const Step& comparison, const Step& select) {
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
            const bool max = greater == same;
            const Value& p = same ? u : v;
            const Value& q = same ? v : u;
            const std::size_t reg = intoRegister(
                p, q,
                [&](const Xbyak::Xmm& target, const Xbyak::Xmm& first,
                    const Xbyak::Operand& second) { uni_minMax(max, target, first, second); });
            place(select.slot, Value{Value::Register, reg});
            return;
        }
        std::uint8_t predicate = predicateOf(comparison.op);
        if (!wide() && (greater || comparison.op == Step::GreaterEqual)) {
            std::swap(u, v);
            predicate = greater ? kLessSignalling : kLessEqualSignalling;
        }
        const Xbyak::Xmm s2 = vectorRegister(kResultScratch);
        const std::size_t reg = intoRegister(
            u, v,
            [&](const Xbyak::Xmm& target, const Xbyak::Xmm& first, const Xbyak::Operand& second) {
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
                        const Xbyak::Xmm otherwise = inRegister(d, target);
                        withSource(c, [&](const Xbyak::Operand& chosen) {
                            vblendvpd(target, otherwise, chosen, s2);
                        });
                        break;
                    }
                    case Mode::Scalar:
                    case Mode::Sse2:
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

    static std::uint8_t predicateOf(Step::Op op) {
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

    // result = u op v into a register: u's if it is in one, as arithmetic
    // does. `emit(target, first, second)` writes target from first (u in a
    // register; target itself in the two-operand forms, where target is never
    // v's register) and second (v in a register or memory); in the
    // three-operand forms target may be v's register, so emit reads second
    // before it writes target.
    template <class Emit>
    std::size_t intoRegister(const Value& u, const Value& v, Emit emit) {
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
        const auto withSecond = [&](const Xbyak::Xmm& to, const Xbyak::Xmm& first) {
            withSource(v, [&](const Xbyak::Operand& second) { emit(to, first, second); });
        };
        if (wide()) {
            if (uInRegister || u.kind == Value::Input) {
                withSource(u, [&](const Xbyak::Operand& first) {
                    withSecond(target, static_cast<const Xbyak::Xmm&>(first));
                });
            } else {
                const Xbyak::Xmm first = targetIsV ? vectorRegister(kScratch) : target;
                load(first, u);
                withSecond(target, first);
            }
        } else if (uInRegister) {
            withSecond(target, target);
        } else if (!targetIsV) {
            load(target, u);
            withSecond(target, target);
        } else {
            const Xbyak::Xmm scratch(kScratch);
            load(scratch, u);
            withSecond(scratch, scratch);
            movapd(target, scratch);
        }
        releaseCell(u);
        releaseCell(v);
        return reg;
    }

    // The value in a register: its own, x's or y's, or else loaded into
    // `temp`.
    Xbyak::Xmm inRegister(const Value& value, const Xbyak::Xmm& temp) {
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

    // Calls `emit` with the operand for a packed bitwise operation: as
    // withSource, but in the single point a value in an 8-byte cell or home
    // (too short and not aligned for a packed read) is loaded into `temp`
    // first. The constants are whole aligned vectors.
    template <class Emit>
    void withPackedSource(const Value& value, const Xbyak::Xmm& temp, Emit emit) {
        if (mode_ == Mode::Scalar && value.kind != Value::Constant) {
            emit(inRegister(value, temp));
        } else {
            withSource(value, emit);
        }
    }

    // dst = the mask of value != 0 (NaN is not zero), without AVX-512.
    void nonZero(const Xbyak::Xmm& dst, const Value& value) {
        const Xbyak::Address& zero = constantAddress(constant(0.0));
        if (wide()) {
            uni_compare(dst, inRegister(value, dst), zero, kNotEqualQuiet);
        } else {
            load(dst, value);
            uni_compare(dst, dst, zero, kNotEqualQuiet);
        }
    }

    // k = the mask of value != 0, with AVX-512; `temp` holds a value that is
    // in memory.
    void nonZero(const Xbyak::Opmask& k, const Value& value, const Xbyak::Xmm& temp) {
        vcmppd(k, inRegister(value, temp), constantAddress(constant(0.0)), kNotEqualQuiet);
    }

    // -v: the sign bit flipped, for every value (-0 for 0, NaN keeps its
    // payload), as C's negation.
    void negate(const Step& step) {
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

    // The six comparisons, and Not as v == 0: 1.0 or +0.0.
    void comparison(const Step& step) {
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
        if (!wide() && (step.op == Step::Greater || step.op == Step::GreaterEqual)) {
            std::swap(u, v);
            predicate = step.op == Step::Greater ? kLessSignalling : kLessEqualSignalling;
        }
        const Xbyak::Address& one = constantAddress(constant(1.0));
        const std::size_t reg = intoRegister(
            u, v,
            [&](const Xbyak::Xmm& target, const Xbyak::Xmm& first, const Xbyak::Operand& second) {
                uni_compareToOne(target, first, second, predicate, one);
            });
        place(step.slot, Value{Value::Register, reg});
    }

    // u && v, u || v: 1.0 or +0.0, both operands read (and compared) always.
    void logical(const Step& step) {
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

    // u ? v : w, the bits of v where u != 0 (a NaN too), else of w. The
    // result goes to u's register, or to one taken while v and w still hold
    // theirs (planProgram counts it), so that it is neither.
    void select(const Step& step) {
        Value w = take(step.w);
        Value v = take(step.v);
        Value u = take(step.u);
        if (mode_ != Mode::Scalar) {
            prepare(w);
            prepare(v);
            prepare(u);
        }
        std::size_t reg = 0;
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
                nonZero(s1, u);
                const Xbyak::Xmm otherwise = inRegister(w, s2);
                withSource(v, [&](const Xbyak::Operand& chosen) {
                    vblendvpd(target, otherwise, chosen, s1);
                });
                break;
            }
            default:
                // (mask & v) | (~mask & w); u is read by now, so the result's
                // register can hold an operand loaded from a cell.
                nonZero(s1, u);
                movapd(s2, s1);
                withPackedSource(w, target,
                                 [&](const Xbyak::Operand& source) { andnpd(s2, source); });
                withPackedSource(v, target,
                                 [&](const Xbyak::Operand& source) { andpd(s1, source); });
                orpd(s1, s2);
                movapd(target, s1);
                break;
        }
        releaseCell(u);
        releaseCell(v);
        releaseCell(w);
        place(step.slot, Value{Value::Register, reg});
    }

    // Single point: arguments in xmm0 (and xmm1), the inputs read from their
    // homes in the frame, since xmm0 and xmm1 are overwritten.
    void scalarCall(const Step& step) {
        const Value v = take(step.v);
        const Value u = step.op == Step::Call2 ? take(step.u) : Value{};
        spillAll();
        const auto argument = [&](const Xbyak::Xmm& target, const Value& value) {
            switch (value.kind) {
                case Value::Register:
                    movapd(target, Xbyak::Xmm(static_cast<int>(value.index)));
                    break;
                case Value::Cell: movsd(target, cellAddress(value.index)); break;
                case Value::Input: movsd(target, home(value.index)); break;
                default: movsd(target, constantAddress(value.index)); break;
            }
        };
        if (step.op == Step::Call2) {
            argument(xmm0, u);
            argument(xmm1, v);
        } else if (v.kind == Value::Input && inputValid(v.index)) {
            if (inputRegister(v.index) != 0) {  // input 0 is in xmm0 already
                movapd(xmm0, Xbyak::Xmm(static_cast<int>(inputRegister(v.index))));
            }
        } else {
            argument(xmm0, v);
        }
        releaseRegister(u);
        releaseRegister(v);
        releaseCell(u);
        releaseCell(v);
        callFunction(step);
        setInputsValid(false);
        const std::size_t reg = allocateRegister(0);
        movapd(Xbyak::Xmm(static_cast<int>(reg)), xmm0);
        place(step.slot, Value{Value::Register, reg});
    }

    static std::uintptr_t functionAddress(const Step& step) {
        const void* function = nullptr;
        if (step.op == Step::Call2) {
            std::memcpy(&function, &step.function2, sizeof function);
        } else {
            std::memcpy(&function, &step.function1, sizeof function);
        }
        return reinterpret_cast<std::uintptr_t>(function);
    }

    // Through a register: the function may lie more than 2 GB away.
    void callFunction(const Step& step) {
        mov(rax, functionAddress(step));
        call(rax);
    }

    void storeResult() {
        Value result = resultValue();
        const Xbyak::Address& target = resultLanes_[0];
        prepare(result);
        Xbyak::Xmm source = vectorRegister(kResultScratch);
        if (result.kind == Value::Register || result.kind == Value::Input) {
            source = vectorRegister(result.kind == Value::Register ? result.index
                                                                   : inputRegister(result.index));
        } else {
            load(source, result);
        }
        uni_storePoints(target, source);
    }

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

void X86GeneratorDeleter::operator()(X86Generator* generator) const noexcept { delete generator; }

X86GeneratorPointer makeX86Generator(std::size_t buffer) {
    return X86GeneratorPointer(new X86Generator(buffer));
}

GeneratedLayout generate(X86Generator& generator, const Analysis& analysis, Mode vector) {
    generator.generate(analysis, vector);
    GeneratedLayout layout;
    layout.code = generator.getCode();
    layout.size = generator.getSize();
    layout.pointOffset = generator.pointOffset();
    layout.batchOffset = generator.batchOffset();
    layout.pointFrameBytes = generator.frameBytes(false);
    layout.batchFrameBytes = generator.frameBytes(true);
    layout.byPointer = generator.byPointer();
    return layout;
}

std::size_t capacity(const X86Generator& generator) { return generator.capacity(); }

}  // namespace quorlin::detail::jit

#endif  // QUORLIN_JIT_ENABLED
