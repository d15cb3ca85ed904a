// The x86-64 code generator's functions as laid out in memory: the
// constants, the single point, the vector loop and the loop over blocks
// with calls, the calls out and where the inputs are (JitX86Generator.h
// describes the registers; JitX86Operators.cpp lowers the operators).
#include "JitX86.h"

#ifdef QUORLIN_JIT_ENABLED
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "JitX86Generator.h"
#include "VectorMath.h"

namespace quorlin::detail::jit {

namespace {

// The calls of a block's column: d[i] = f(a[i]) (and b[i]) for i < n, where
// a constant operand has its one value at every i (bit 0 of `constants` for
// a, bit 1 for b). d may be a or b: each point is read before it is written.
void columnCall1(double (*f)(double), const double* a, std::size_t constant, double* d,
                 std::size_t n) {
    // A constant's cell in the pool holds eight copies of its value, while a block may have 256
    // points, so a[i] would run on into other constants or code.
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
    // A step of 0 holds the index at the first element. With constants == 2, a advances and b does
    // not: d[5] = f(a[5], b[0]).
    const std::size_t aStep = (constants & 1U) != 0 ? 0 : 1;
    const std::size_t bStep = (constants & 2U) != 0 ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = f(a[i * aStep], b[i * bStep]);
    }
}

// Columns of the blocks of a loop with calls take about this much of the
// stack at most (but a block is at least one vector long).
constexpr std::size_t kColumnBytes = std::size_t{256} << 10;
// In points. It is a multiple of 2, 4 and 8, so rounding to whole vectors leaves it as it is for
// all three widths.
constexpr std::size_t kLongestBlock = 256;

}  // namespace

X86Generator::X86Generator(std::size_t buffer)
    : X86Emitter(buffer, Xbyak::AutoGrow, heapAllocator()) {
    // Jumps to labels get 32-bit distances, because the code of a program can be far longer than a
    // short jump reaches.
    setDefaultJmpNEAR(true);
    // These operands depend on fixed registers and not on the program, so they are built once and
    // serve all the programs that this generator compiles. rbx counts points, hence the scale of
    // 8.
    for (std::size_t lane = 0; lane < kMostLanes; ++lane) {
        for (std::size_t input = 0; input < kInputs; ++input) {
            inputLanes_[input].push_back(ptr[kInputPointer[input] + rbx * 8 + 8 * lane]);
        }
        resultLanes_.push_back(ptr[r14 + rbx * 8 + 8 * lane]);
    }
    // Homes of x and y at rsp and rsp + 8: the 16 bytes that emitPoint reserves below the cells
    // when the program has calls.
    for (std::size_t input = 0; input < kInputs; ++input) {
        homes_.push_back(ptr[rsp + static_cast<int>(8 * input)]);
    }
}

// The order matters. Planning fills the constant pool, which is written before the code that
// refers to it, and the batch function comes after the single point because its exit jumps back
// there. pool_ points to a local label and analysis_ to the caller's object, so neither may be
// used after the return.
void X86Generator::generate(const Analysis& analysis, Mode vector) {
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
    // A frame's size is known only when its last cell has been created, long after its entry was
    // written. The entries were emitted with a placeholder, and the 32-bit sizes are filled in
    // here.
    for (const auto& [offset, bytes] : frames_) {
        rewrite(offset, bytes, 4);
    }
}

// Frames are told apart by where their entry lies: at or past batchOffset_ they belong to the
// batch function. A single point without a frame has no entry in frames_ and gives 0.
std::size_t X86Generator::frameBytes(bool batch) const {
    std::size_t most = 0;
    for (const auto& [offset, bytes] : frames_) {
        if ((offset >= batchOffset_) == batch) {
            most = std::max(most, bytes);
        }
    }
    return most;
}

// Emits the function for one point. Without calls or spills it has no frame and works in registers
// alone; otherwise it keeps its homes and cells in a frame set up by the spliced entry.
void X86Generator::emitPoint() {
    begin(Mode::Scalar, plan_.hasCalls ? 16 : 0, 8);
    setInputsValid(!plan_.byPointer);
    if (plan_.pointNeedsFrame) {
        const Piece& entry = plan_.byPointer ? pieces().pointEntryByPointer : pieces().pointEntry;
        frames_.emplace_back(splice(entry) + entry.frame, 0);
        for (std::size_t input = 0; input < kInputs && !plan_.byPointer; ++input) {
            // The plan marks an input only in a program with calls, so the 16 bytes for homes are
            // there whenever this store is emitted.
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
        // A call may overwrite all the vector registers (System V convention), so an input kept in
        // one would be lost. With calls, inputs are read from the caller's array each time.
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
            // The input is no longer in a register, for example after a call, so it comes from its
            // home. If it is in register 0 already, nothing needs to move.
            if (!inputValid(result.index)) {
                movsd(xmm0, home(result.index));
            } else if (inputRegister(result.index) != 0) {
                movapd(xmm0, Xbyak::Xmm(static_cast<int>(inputRegister(result.index))));
            }
            break;
        default: movsd(xmm0, constantAddress(result.index)); break;
    }
    if (plan_.pointNeedsFrame) {
        // The caller's value of kValuesBase was saved at rbp - 8, so it must be restored before
        // leave gives rbp back.
        if (plan_.byPointer) {
            mov(kValuesBase, ptr[rbp - 8]);
        }
        leave();
        frameDone(16);
    } else if (cells() != 0) {
        // The plan promised that registers would do. Without a frame a cell would lie at rsp, on
        // top of the return address, so the program is given up instead.
        throw NoCode{};
    }
    ret();
}

// Emits the loop over whole vectors. A program with calls goes to emitBlockBatch, since a call in
// the middle of the loop would destroy the vectors in registers.
void X86Generator::emitBatch(Mode vector) {
    if (plan_.hasCalls) {
        emitBlockBatch(vector);
        return;
    }
    const int width = widthIndex(vector);
    const Pieces& fixed = pieces();
    begin(vector, 0, 8 * kLanes[width]);
    const Piece& entryPiece = plan_.byPointer ? fixed.columnsEntry[width] : fixed.batchEntry[width];
    const std::size_t entry = splice(entryPiece);
    frames_.emplace_back(entry + entryPiece.frame, 0);
    if (plan_.byPointer) {
        loadColumnRegisters();
    }
    const std::size_t loop = getSize();
    // The loop's start is also reached from its end, with rbx moved on, so inputs must be loaded
    // afresh in each round.
    setInputsValid(false);
    emitSteps();
    storeResult();
    const std::size_t end = splice(fixed.loopEnd[width]);
    patchJump(end + fixed.loopEnd[width].jump, loop);
    frameDone(kFrameAlignment);
    emitBatchExit(width, entry + entryPiece.jump);
}

// Joins the entry's early jump to the exit. For programs of up to two variables the exit also
// reaches the single-point code for the points left over; with columns it does not, and the caller
// does them.
void X86Generator::emitBatchExit(int width, std::size_t entryJump) {
    const Pieces& fixed = pieces();
    if (plan_.byPointer) {
        patchJump(entryJump, splice(fixed.columnsExit[width]));
        return;
    }
    const std::size_t exit = splice(fixed.batchExit[width]);
    patchJump(entryJump, exit);
    patchJump(exit + fixed.batchExit[width].jump, pointOffset_);
}

// Uses registers that the plan leaves over to hold inputs read more than once, most read first,
// ties in order of position. With reads {1, 3, 2, 3} and two spare registers, inputs 1 and 3 are
// kept. Taking more than the spare ones would force spills, which a function without a frame
// cannot have.
void X86Generator::keepInputsInRegisters() {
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

// Loads the pointers of the most read columns into general registers before the loop. Inputs read
// once count too, because a column without a register costs a pointer load in every round (see
// prepare). Its entry stays -1.
void X86Generator::loadColumnRegisters() {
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

// Runs the points in blocks. Steps done by instructions run in inner loops (segments) over the
// block, and a call handles a whole column between two segments. Each cell therefore holds a
// column of the block and not a single vector.
void X86Generator::emitBlockBatch(Mode vector) {
    const int width = widthIndex(vector);
    const std::size_t lanes = kLanes[width];
    const Pieces& fixed = pieces();
    // The two extra columns leave room beyond the live values. With 6 live, 262144 / 64 = 4096
    // points would fit and the cap gives 256. With 8192 live, 3 fit, which rounds down to 0 for
    // AVX-512, so the block becomes one vector of 8.
    const std::size_t fitting = kColumnBytes / (8 * (plan_.mostLive + 2));
    const std::size_t block = std::max(lanes, std::min(kLongestBlock, fitting) / lanes * lanes);
    begin(vector, kFrameAlignment, 8 * block);
    blocks_ = true;
    loopOpen_ = false;
    const Piece& entryPiece = plan_.byPointer ? fixed.columnsEntry[width] : fixed.batchEntry[width];
    const std::size_t entry = splice(entryPiece);
    frames_.emplace_back(entry + entryPiece.frame, 0);
    // No column pointer stays in a register here: prepare and columnCall load it from kColumns and
    // add kBlockOffset.
    columnRegister_.assign(plan_.inputReads.size(), -1);
    const std::size_t blockLoop = getSize();
    // This block's points: the smaller of those left (r15) and the block length, rounded down to
    // whole vectors. The mask works because lanes is a power of two. With 77 left and 8 lanes this
    // gives 72; the 5 that remain are fewer than a vector and end the loop.
    mov(rax, r15);
    mov(ecx, static_cast<std::uint32_t>(block));
    cmp(rax, rcx);
    cmova(rax, rcx);
    and_(rax, static_cast<std::uint32_t>(-static_cast<std::int32_t>(lanes)));
    // Kept in the frame because calls overwrite rax. The segments' end tests and the column calls
    // read the count from here.
    mov(qword[rsp], rax);
    setInputsValid(false);
    emitSteps();
    // When the last step was a call, no loop is open, and storing the result needs one of its own.
    openSegment();
    storeResult();
    closeSegment();
    mov(rax, qword[rsp]);
    // Columns advance through one byte offset, since the caller's array of pointers stays as it
    // is; x and y are advanced themselves. The result pointer moves in both cases.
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
    // The pointers have already moved past the finished blocks, so the points left start at index
    // 0.
    xor_(ebx, ebx);
    frameDone(kFrameAlignment);
    // The next program's emitPoint relies on this: with blocks_ set, cellCreated would index its
    // cells by rbx.
    blocks_ = false;
    emitBatchExit(width, entry + entryPiece.jump);
}

// Opens the inner loop when a step first needs it, so that neighbouring steps done by instructions
// share one. Inputs are marked as not loaded because their registers would hold the vector of an
// earlier round.
void X86Generator::openSegment() {
    if (loopOpen_) {
        return;
    }
    xor_(ebx, ebx);
    segmentStart_ = getSize();
    loopOpen_ = true;
    setInputsValid(false);
}

// The test comes after the body, so the body runs at least once and relies on a block of at least
// one whole vector. Registers hold just the last vector after the loop, so values still needed
// must be in cells before it is closed.
void X86Generator::closeSegment() {
    if (!loopOpen_) {
        return;
    }
    add(rbx, static_cast<std::uint32_t>(kLanes[widthIndex(mode_)]));
    cmp(rbx, qword[rsp]);
    patchJump(jumpField(0x82), segmentStart_);  // jb
    loopOpen_ = false;
}

// The column's first point, without rbx, as a callee needs it; cellCreated makes the addresses
// used inside a segment. With blocks of 256 points, cell 2 starts 4096 bytes past cellBase_.
Xbyak::Address X86Generator::columnAddress(std::size_t cell) {
    return ptr[rsp + static_cast<int>(cellBase_ + cell * cellBytes_)];
}

void X86Generator::columnCall(const Step& step) {
    const bool two = step.op == Step::Call2;
    // v was pushed after u and must be taken first, because take accepts a register value only
    // from the top.
    Value v = take(step.v);
    Value u = two ? take(step.u) : Value{};
    if (loopOpen_) {
        // The operand has left the stack, but spill works on a slot. The result's slot, not yet in
        // use, lends itself for the move, and the new cell is copied back into value. This must
        // happen while the segment is open, so that all the block's points are stored.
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
    // Released before the result's cell is allocated, so the result may overwrite an operand's
    // column. The functions called must allow d to be one of their inputs.
    releaseCell(u);
    releaseCell(v);
    const std::size_t cell = allocateCell();
    // Avoids the penalty for mixing AVX and older SSE code in the callee. It clears the upper
    // parts of the registers, which is why the spills come first.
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
        // Pointers and doubles are numbered separately in the calling convention, so a null column
        // in rsi does not shift the others: a and av are rsi and xmm0, b and bv are rdx and xmm1.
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

// Writes each constant eight times, so that one address serves a scalar read and a whole vector of
// 2, 4 or 8 doubles.
void X86Generator::emitConstants() {
    L(*pool_);
    for (const std::uint64_t bits : constants_.bits()) {
        const std::uint64_t lanes[kConstantBytes / 8] = {bits, bits, bits, bits,
                                                         bits, bits, bits, bits};
        append(lanes, sizeof lanes);
    }
    // Addresses are relative to rip: the finished code is placed elsewhere, and the distance from
    // an instruction to its constant stays the same.
    for (std::size_t index = 0; index < constants_.bits().size(); ++index) {
        constantAddresses_.push_back(ptr[rip + *pool_ + static_cast<int>(index * kConstantBytes)]);
    }
}

// Rounds the frame up and records it for the frame opened last, so it must run after the last cell
// is created and before another frame is added. A single point with calls and one cell takes 16 +
// 8 = 24 bytes, rounded to 32.
void X86Generator::frameDone(std::size_t alignment) {
    const std::size_t bytes = cellBase_ + cells() * cellBytes_;
    frames_.back().second = (bytes + alignment - 1) / alignment * alignment;
}

// Starts a function with no values and no cells. Cell numbers begin at 0 again, so the addresses
// of the function before must go too.
void X86Generator::begin(Mode mode, std::size_t cellBase, std::size_t cellBytes) {
    mode_ = mode;
    cellBase_ = cellBase;
    cellBytes_ = cellBytes;
    resetValues(analysis_->slots, kAllValueRegisters,
                plan_.byPointer ? plan_.inputReads.size() : kInputs);
    cellAddresses_.clear();
}

void X86Generator::emitSteps() {
    fusedNext_ = false;
    for (const Step& step : analysis_->steps) {
        if (fusedNext_) {  // a Select done with the comparison before it
            fusedNext_ = false;
            continue;
        }
        // Tested between steps, so the code can pass the limit by what one step and the function's
        // end add.
        if (getSize() > kMaxMachineCodeBytes) {
            throw NoCode{};
        }
        const Instruction instruction = instructionOf(step);
        // Only true calls stay outside a segment; a function done by an instruction runs inside
        // one like an operator.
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
                // Vector code meets a true call only in emitBlockBatch, as emitBatch sends
                // programs with calls there.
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

// Runs once for each new cell, in order of number, so a cell's addresses start at cell *
// kMostLanes. In a block, rbx picks the point: with 256 points, lane 2 of cell 1 is at rsp + rbx *
// 8 + cellBase_ + 2048 + 16.
void X86Generator::cellCreated(std::size_t cell) {
    for (std::size_t lane = 0; lane < kMostLanes; ++lane) {
        const auto offset = static_cast<int>(cellBase_ + cell * cellBytes_ + 8 * lane);
        cellAddresses_.push_back(blocks_ ? ptr[rsp + rbx * 8 + offset] : ptr[rsp + offset]);
    }
}

void X86Generator::fetchInput(std::size_t input) {
    if (inputValid(input)) {
        return;
    }
    const Xbyak::Address& source = inputLanes_[input][0];
    const Xbyak::Xmm target = vectorRegister(input);
    uni_loadPoints(target, source);
    setInputValid(input);
}

// Brings an input into a register. x and y keep their kind and are loaded at most once until
// marked invalid. A column's vector gets a newly allocated register at each read and becomes an
// ordinary register value, to be released like one.
void X86Generator::prepare(Value& value) {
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
        // No register holds this column's pointer, so it is fetched through rax. It points to the
        // start of the whole column, hence the block's offset.
        mov(rax, ptr[kColumns + static_cast<int>(8 * input)]);
        if (blocks_) {
            add(rax, kBlockOffset);
        }
        uni_loadPoints(vectorRegister(reg), ptr[rax + rbx * 8]);
    }
    value = Value{Value::Register, reg};
}

void X86Generator::scalarCall(const Step& step) {
    const Value v = take(step.v);
    const Value u = step.op == Step::Call2 ? take(step.u) : Value{};
    // The callee may overwrite all the vector registers, so the values that outlive the call go to
    // cells. The operands, already taken, are not among them.
    spillAll();
    const auto argument = [&](const Xbyak::Xmm& target, const Value& value) {
        switch (value.kind) {
            case Value::Register: movapd(target, Xbyak::Xmm(static_cast<int>(value.index))); break;
            case Value::Cell: movsd(target, cellAddress(value.index)); break;
            // From memory even if a register still holds it: for f(y, x), loading y into xmm0
            // would destroy x before it is copied to xmm1.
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
    // Released before the result's register is allocated, so that the result can reuse one of
    // them.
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

std::uintptr_t X86Generator::functionAddress(const Step& step) {
    const void* function = nullptr;
    if (step.op == Step::Call2) {
        std::memcpy(&function, &step.function2, sizeof function);
    } else {
        std::memcpy(&function, &step.function1, sizeof function);
    }
    return reinterpret_cast<std::uintptr_t>(function);
}

void X86Generator::callFunction(const Step& step) {
    // The full 64-bit address goes through rax, because the code's final place is not known yet
    // and may be too far for a relative call.
    mov(rax, functionAddress(step));
    call(rax);
}

void X86Generator::storeResult() {
    Value result = resultValue();
    const Xbyak::Address& target = resultLanes_[0];
    // After this an input is in a register, whichever way it came. A constant or a cell still has
    // to be loaded into the scratch register.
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

void X86GeneratorDeleter::operator()(X86Generator* generator) const noexcept { delete generator; }

X86GeneratorPointer makeX86Generator(std::size_t buffer) {
    return X86GeneratorPointer(new X86Generator(buffer));
}

GeneratedLayout generate(X86Generator& generator, const Analysis& analysis, Mode vector) {
    generator.generate(analysis, vector);
    GeneratedLayout layout;
    // Points into the generator's buffer, so it holds until the generator compiles another program
    // or is destroyed.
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
