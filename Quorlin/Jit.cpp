// The x86-64 code generator. One pass over the steps per function, with the
// values of the stack in xmm registers and, past the registers, in cells of
// the function's stack frame:
//
//   xmm0, xmm1    x and y (and the argument registers of calls)
//   xmm2..xmm13   values of the stack; when none is free, the deepest value
//                 (the one needed last) moves to a cell
//   xmm14, xmm15  scratch
//
// Every xmm register is caller-saved, so before a call every value in a
// register moves to a cell (in the batch, a column of the block), and x and
// y are fetched again when next used.
// Each value of the stack is read exactly once, so a value in a cell is read
// from there as a memory operand and never brought back on its own.
//
// The single-point function is scalar SSE2, one instruction per operator in
// the program's order with its operands in their program order. The batch
// function runs the same steps on eight (AVX-512, zmm registers), four (AVX)
// or two (SSE2) points at once, one code path for every width with the
// width-specific parts in Mode, the pieces and vectorRegister, and finishes
// with the single-point function for the last points. A program with calls
// runs over blocks of points instead, each call once over a column of the
// block (emitBlockBatch). sqrt, abs, floor, ceil, min and max are
// instructions in both functions.
#include "Jit.h"

#if defined(QUORLIN_HAVE_JIT) && defined(__x86_64__) && defined(__linux__)
#define QUORLIN_JIT_ENABLED 1
#endif

#ifdef QUORLIN_JIT_ENABLED
#define XBYAK_NO_OP_NAMES
#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <vector>

#include "CodePool.h"
#include "Isa.h"
#include "VectorMath.h"
#endif

namespace quorlin::detail {

#ifdef QUORLIN_JIT_ENABLED

namespace {

// The assembler writes into plain heap memory that is never executable; the
// finished code is copied into the code pool.
class HeapAllocator : public Xbyak::Allocator {
public:
    uint8_t* alloc(size_t size) override {
        return static_cast<uint8_t*>(::operator new(size, std::nothrow));
    }
    void free(uint8_t* p) override { ::operator delete(p); }
    bool useProtect() const override { return false; }
};

// Made on first use and never destroyed: code may be built during static
// initialisation, before this file's own objects are constructed, and during
// exit, after they are destroyed (a destroyed allocator would make the
// assembler mark its buffer writable and executable).
HeapAllocator* heapAllocator() {
    static HeapAllocator* const allocator = new HeapAllocator;
    return allocator;
}

// A program beyond the limits, or an analysis that breaks the stack rules.
struct NoCode {};

// The vector widths, each with its index into the pieces (Scalar has none).
enum class Mode { Scalar, Sse2, Avx, Avx512 };
constexpr int kWidths = 3;
int widthIndex(Mode mode) { return mode == Mode::Avx512 ? 2 : mode == Mode::Avx ? 1 : 0; }
constexpr std::size_t kLanes[kWidths] = {2, 4, 8};
constexpr std::size_t kMostLanes = 8;

constexpr int kFirstValueRegister = 2;
constexpr int kLastValueRegister = 13;
constexpr int kValueRegisters = kLastValueRegister - kFirstValueRegister + 1;
constexpr int kScratch = 14;
constexpr int kResultScratch = 15;
constexpr std::uint32_t kAllValueRegisters =
    ((1u << (kLastValueRegister + 1)) - 1) & ~((1u << kFirstValueRegister) - 1);
// Each constant is stored eight times over, for the packed operations, and
// the frame of the batch loop is aligned for the widest vectors.
constexpr int kConstantBytes = 64;
constexpr int kFrameAlignment = 64;
constexpr int kPage = 4096;

// Where a value of the stack is.
struct Value {
    enum Kind { None, Register, Cell, Input, Constant };
    Kind kind = None;
    std::size_t index = 0;  // register, cell, input or constant number
};

std::uint32_t bit(std::size_t reg) { return 1u << reg; }

// The inputs, by number: x is 0 and y is 1. Input i arrives in xmm i (in the
// single point) and its array's pointer in the i-th argument register (in
// the batch), which the batch keeps in kInputPointer[i].
constexpr std::size_t kInputs = 2;
const Xbyak::Reg64 kInputArgument[kInputs] = {Xbyak::util::rdi, Xbyak::util::rsi};
const Xbyak::Reg64 kInputPointer[kInputs] = {Xbyak::util::r12, Xbyak::util::r13};

bool isInput(const Operand& operand) {
    return operand.kind == Operand::X || operand.kind == Operand::Y;
}
std::size_t inputOf(const Operand& operand) { return operand.kind == Operand::X ? 0 : 1; }

// True for the steps that read u (all but one-argument calls and unary
// operators).
bool readsU(Step::Op op) { return arityOf(op) >= 2; }

double fromBits(std::uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

constexpr std::uint64_t kAbsMask = 0x7fffffffffffffff;
constexpr std::uint64_t kSignBit = 0x8000000000000000;
constexpr std::uint64_t kSignallingMask = 0x7ff8000000000000;  // exponent and quiet bit
constexpr std::uint64_t kInfinityBits = 0x7ff0000000000000;

// The exact functions of the standard table that are instructions, bit for
// bit the C library's results: sqrt is correctly rounded by IEEE, fabs
// clears the sign, floor and ceil round (SSE4.1), fmin and fmax compare.
enum class Instruction { None, Sqrt, Abs, Floor, Ceil, Min, Max };

Instruction instructionOf(const Step& step) {
    using One = double (*)(double);
    using Two = double (*)(double, double);
    if (step.op == Step::Call1) {
        if (step.function1 == static_cast<One>(std::sqrt)) {
            return Instruction::Sqrt;
        }
        if (step.function1 == static_cast<One>(std::fabs)) {
            return Instruction::Abs;
        }
        if (processorHasSse41() && step.function1 == static_cast<One>(std::floor)) {
            return Instruction::Floor;
        }
        if (processorHasSse41() && step.function1 == static_cast<One>(std::ceil)) {
            return Instruction::Ceil;
        }
    } else if (step.op == Step::Call2) {
        if (step.function2 == static_cast<Two>(std::fmin)) {
            return Instruction::Min;
        }
        if (step.function2 == static_cast<Two>(std::fmax)) {
            return Instruction::Max;
        }
    }
    return Instruction::None;
}

// Code that is the same for every program, assembled once and copied into
// each program's code, where the size of the frame and the jumps and calls
// out of the piece are filled in.
struct Piece {
    std::vector<std::uint8_t> bytes;
    std::size_t frame = 0;  // offset of the frame size's 32-bit immediate
    std::size_t jump = 0;   // offset of the rel32 of the jump or call out
};

struct Pieces {
    Piece pointEntry;  // frame of the single-point function
    // By width (SSE2, AVX, AVX-512):
    Piece batchEntry[kWidths];  // registers, frame, and the jump to the exit
                                // when fewer points than one vector are left
    Piece loopEnd[kWidths];     // the next vector of points, back to the loop
    Piece batchExit[kWidths];   // the last points through the single point
};

class PieceAssembler : public Xbyak::CodeGenerator {
public:
    PieceAssembler() : Xbyak::CodeGenerator(4096, Xbyak::DontSetProtectRWE, heapAllocator()) {}

    Pieces build() {
        Pieces pieces;
        begin();
        push(rbp);
        mov(rbp, rsp);
        std::size_t frame = frameSetup();
        pieces.pointEntry = cut(frame, frame);
        for (int width = 0; width < kWidths; ++width) {
            const bool avx = width != 0;
            const auto lanes = static_cast<int>(kLanes[width]);
            begin();
            push(rbp);
            mov(rbp, rsp);
            push(rbx);
            push(r12);
            push(r13);
            push(r14);
            push(r15);
            for (std::size_t input = 0; input < kInputs; ++input) {
                mov(kInputPointer[input], kInputArgument[input]);
            }
            mov(r14, rdx);
            mov(r15, rcx);
            xor_(ebx, ebx);
            frame = frameSetup();
            and_(rsp, static_cast<std::uint32_t>(-kFrameAlignment));
            lea(rax, ptr[rbx + lanes]);
            cmp(rax, r15);
            pieces.batchEntry[width] = cut(frame, jumpOut(0x87));  // ja

            begin();
            add(rbx, lanes);
            lea(rax, ptr[rbx + lanes]);
            cmp(rax, r15);
            const std::size_t back = jumpOut(0x86);  // jbe
            pieces.loopEnd[width] = cut(back, back);

            begin();
            Xbyak::Label scalarLoop;
            Xbyak::Label done;
            if (avx) {
                vzeroupper();
            }
            cmp(rbx, r15);
            jae(done, T_NEAR);
            L(scalarLoop);
            for (std::size_t input = 0; input < kInputs; ++input) {
                movsd(Xbyak::Xmm(static_cast<int>(input)), ptr[kInputPointer[input] + rbx * 8]);
            }
            db(0xE8);  // call rel32
            dd(0);
            const std::size_t call = getSize() - 4;
            movsd(ptr[r14 + rbx * 8], xmm0);
            inc(rbx);
            cmp(rbx, r15);
            jb(scalarLoop, T_NEAR);
            L(done);
            if (avx) {
                vzeroupper();
            }
            lea(rsp, ptr[rbp - 40]);
            pop(r15);
            pop(r14);
            pop(r13);
            pop(r12);
            pop(rbx);
            pop(rbp);
            ret();
            pieces.batchExit[width] = cut(call, call);
        }
        return pieces;
    }

private:
    void begin() { start_ = getSize(); }

    Piece cut(std::size_t frame, std::size_t jump) {
        Piece piece;
        piece.bytes.assign(getCode() + start_, getCode() + getSize());
        piece.frame = frame - start_;
        piece.jump = jump - start_;
        return piece;
    }

    // A conditional jump (0F opcode) with its target left open.
    std::size_t jumpOut(int opcode) {
        db(0x0F);
        db(opcode);
        dd(0);
        return getSize() - 4;
    }

    // Reserves a frame whose size is patched in later, one page at a time,
    // touching each, so that a large frame cannot step over the guard page of
    // a thread's stack.
    std::size_t frameSetup() {
        Xbyak::Label probe;
        Xbyak::Label probed;
        mov(eax, 0x7fffffff);
        const std::size_t immediate = getSize() - 4;
        L(probe);
        cmp(rax, kPage);
        jb(probed, T_NEAR);
        sub(rsp, kPage);
        or_(qword[rsp], 0);
        sub(rax, kPage);
        jmp(probe, T_NEAR);
        L(probed);
        sub(rsp, rax);
        return immediate;
    }

    std::size_t start_ = 0;
};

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

const Pieces& pieces() {
    static const Pieces* const built = new Pieces(PieceAssembler().build());  // never destroyed
    return *built;
}

// Made once per thread and used for one program after another: the
// assembler's buffer and the addresses that every program uses are kept.
// Building an xbyak address costs more than encoding the instruction, so each
// one is built once per function and reused.
class Generator : public Xbyak::CodeGenerator {
public:
    explicit Generator(std::size_t buffer)
        : Xbyak::CodeGenerator(buffer, Xbyak::AutoGrow, heapAllocator()) {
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
        hasCalls_ = false;
        frames_.clear();
        constantIndex_.clear();
        constants_.clear();
        constantAddresses_.clear();
        scanProgram();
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

    // A buffer grown past this is not kept for the next program.
    static constexpr std::size_t kInitialBuffer = std::size_t{1} << 16;
    static constexpr std::size_t kLargestKept = std::size_t{1} << 20;

private:
    // Calls, constants, and the most values of the stack alive at once.
    void scanProgram() {
        std::size_t live = 0;
        std::size_t most = 0;
        std::size_t registers = 0;
        const auto note = [this](const Operand& operand) {
            if (operand.kind == Operand::Constant) {
                constant(operand.value);
            }
        };
        // x or y needs a home in the single-point function's frame when it
        // is read after a call, or as an argument of a two-argument call
        // (whose arguments come from memory); a one-argument call takes it
        // from its register while that is still valid.
        const auto needsHome = [this](const Operand& operand, bool fromMemory) {
            if (fromMemory && isInput(operand)) {
                needsHome_[inputOf(operand)] = true;
            }
        };
        needsHome_.fill(false);
        note(analysis_->result);
        // Registers needed at once beyond the live values: Select keeps v's
        // and w's registers while it takes one for its result.
        for (const Step& step : analysis_->steps) {
            const std::size_t liveBefore = live;
            note(step.v);
            if (readsU(step.op)) {
                note(step.u);
            }
            if (step.op == Step::Select) {
                note(step.w);
                if (step.u.kind != Operand::Slot) {
                    registers = std::max(registers, liveBefore + 1);
                }
            }
            standardConstants(step.op);
            // An exact function done by instructions reads its operands as
            // an operator does and calls nothing.
            const Instruction instruction = instructionOf(step);
            if (instruction == Instruction::Abs) {
                constant(fromBits(kAbsMask));
            } else if (instruction == Instruction::Min || instruction == Instruction::Max) {
                constant(fromBits(kSignallingMask));
                constant(fromBits(kInfinityBits));
            }
            const bool call = isCall(step.op) && instruction == Instruction::None;
            const bool twoCall = call && step.op == Step::Call2;
            needsHome(step.v, hasCalls_ || twoCall);
            needsHome(step.u, readsU(step.op) && (hasCalls_ || twoCall));
            needsHome(step.w, step.op == Step::Select && hasCalls_);
            if (call) {
                hasCalls_ = true;
            }
            live -= (step.v.kind == Operand::Slot ? 1 : 0);
            if (readsU(step.op)) {
                live -= (step.u.kind == Operand::Slot ? 1 : 0);
            }
            if (step.op == Step::Select) {
                live -= (step.w.kind == Operand::Slot ? 1 : 0);
            }
            // Registers in use while the step runs: the values below its
            // operands, and one for the result, or four for min and max as
            // the single point computes them; past twelve, values spill.
            const bool minMax = instruction == Instruction::Min || instruction == Instruction::Max;
            registers = std::max(registers, live + (minMax ? 4 : 1));
            most = std::max(most, ++live);
        }
        if (most > kMaxMachineCodeLiveValues) {
            throw NoCode{};
        }
        needsHome(analysis_->result, hasCalls_);
        pointNeedsFrame_ =
            hasCalls_ || std::max(most, registers) > static_cast<std::size_t>(kValueRegisters);
        mostLive_ = most;
    }

    // double f(const void* context, double x, double y): x in xmm0, y in xmm1.
    void emitPoint() {
        begin(Mode::Scalar, hasCalls_ ? 16 : 0, 8);
        inputValid_.fill(true);
        if (pointNeedsFrame_) {
            const Piece& entry = pieces().pointEntry;
            frames_.emplace_back(splice(entry) + entry.frame, 0);
            for (std::size_t input = 0; input < kInputs; ++input) {
                if (needsHome_[input]) {
                    movsd(home(input), Xbyak::Xmm(static_cast<int>(input)));
                }
            }
        }
        emitSteps();
        const Value result = resultValue();
        switch (result.kind) {
            case Value::Register: movapd(xmm0, Xbyak::Xmm(static_cast<int>(result.index))); break;
            case Value::Cell: movsd(xmm0, cellAddress(result.index)); break;
            case Value::Input:
                if (!inputValid_[result.index]) {
                    movsd(xmm0, home(result.index));
                } else if (result.index != 0) {
                    movapd(xmm0, Xbyak::Xmm(static_cast<int>(result.index)));
                }
                break;
            default: movsd(xmm0, constantAddress(result.index)); break;
        }
        if (pointNeedsFrame_) {
            leave();
            frameDone(16);
        } else if (cells_ != 0) {
            throw NoCode{};
        }
        ret();
    }

    // void f(const double* x, const double* y, double* result, size_t count).
    void emitBatch(Mode vector) {
        if (hasCalls_) {
            emitBlockBatch(vector);
            return;
        }
        const int width = widthIndex(vector);
        const Pieces& fixed = pieces();
        begin(vector, 0, 8 * kLanes[width]);
        const std::size_t entry = splice(fixed.batchEntry[width]);
        frames_.emplace_back(entry + fixed.batchEntry[width].frame, 0);
        const std::size_t loop = getSize();
        inputValid_.fill(false);
        emitSteps();
        storeResult();
        const std::size_t end = splice(fixed.loopEnd[width]);
        patchJump(end + fixed.loopEnd[width].jump, loop);
        frameDone(kFrameAlignment);
        const std::size_t exit = splice(fixed.batchExit[width]);
        patchJump(entry + fixed.batchEntry[width].jump, exit);
        patchJump(exit + fixed.batchExit[width].jump, pointOffset_);
    }

    // A loop with calls runs over blocks of points: the steps between two
    // calls are a vector loop over the block, with the values that outlive
    // it in columns of the block (the cells, each a column here), and each
    // call runs over the whole column at once, as a C++ loop over arrays
    // does, with nothing to save around it. The input pointers (r12, r13)
    // and r14 point to the block's inputs and results, r15 counts the points left, rbx indexes the
    // block, and [rsp] holds the block's length.
    void emitBlockBatch(Mode vector) {
        const int width = widthIndex(vector);
        const std::size_t lanes = kLanes[width];
        const Pieces& fixed = pieces();
        const std::size_t fitting = kColumnBytes / (8 * (mostLive_ + 2));
        const std::size_t block = std::max(lanes, std::min(kLongestBlock, fitting) / lanes * lanes);
        begin(vector, kFrameAlignment, 8 * block);
        blocks_ = true;
        loopOpen_ = false;
        const std::size_t entry = splice(fixed.batchEntry[width]);
        frames_.emplace_back(entry + fixed.batchEntry[width].frame, 0);
        const std::size_t blockLoop = getSize();
        mov(rax, r15);
        mov(ecx, static_cast<std::uint32_t>(block));
        cmp(rax, rcx);
        cmova(rax, rcx);
        and_(rax, static_cast<std::uint32_t>(-static_cast<std::int32_t>(lanes)));
        mov(qword[rsp], rax);
        inputValid_.fill(false);
        emitSteps();
        openSegment();
        storeResult();
        closeSegment();
        mov(rax, qword[rsp]);
        for (const Xbyak::Reg64& pointer : kInputPointer) {
            lea(pointer, ptr[pointer + rax * 8]);
        }
        lea(r14, ptr[r14 + rax * 8]);
        sub(r15, rax);
        cmp(r15, static_cast<std::uint32_t>(lanes));
        patchJump(jumpField(0x83), blockLoop);  // jae
        xor_(ebx, ebx);
        frameDone(kFrameAlignment);
        blocks_ = false;
        const std::size_t exit = splice(fixed.batchExit[width]);
        patchJump(entry + fixed.batchEntry[width].jump, exit);
        patchJump(exit + fixed.batchExit[width].jump, pointOffset_);
    }

    // A conditional jump (0F opcode) whose target is patched in; the offset
    // of its rel32.
    std::size_t jumpField(int opcode) {
        db(0x0F);
        db(opcode);
        dd(0);
        return getSize() - 4;
    }

    // The vector loop over the block for the steps up to the next call.
    void openSegment() {
        if (loopOpen_) {
            return;
        }
        xor_(ebx, ebx);
        segmentStart_ = getSize();
        loopOpen_ = true;
        inputValid_.fill(false);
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
                    slots_[step.slot] = value;
                    spill(step.slot);
                    value = slots_[step.slot];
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
        if (wide()) {
            vzeroupper();
        }
        // A column's start, or for a constant its cell in the pool.
        const auto column = [&](const Xbyak::Reg64& target, const Value& value) {
            switch (value.kind) {
                case Value::Cell: lea(target, columnAddress(value.index)); break;
                case Value::Input: mov(target, kInputPointer[value.index]); break;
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
        inputValid_.fill(false);
        place(step.slot, Value{Value::Cell, cell});
    }

    std::size_t splice(const Piece& piece) {
        const std::size_t offset = getSize();
        append(piece.bytes.data(), piece.bytes.size());
        return offset;
    }

    // Bytes copied in at once: db() takes one byte at a time.
    void append(const void* bytes, std::size_t count) {
        while (size_ + count > maxSize_) {
            growMemory();
        }
        std::memcpy(top_ + size_, bytes, count);
        size_ += count;
    }

    // Points the rel32 at `field` to `target` (offsets in the code).
    void patchJump(std::size_t field, std::size_t target) {
        const auto distance =
            static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field + 4);
        rewrite(field, static_cast<std::uint32_t>(distance), 4);
    }

    // At the start of the code, which the pool places on a 64-byte boundary,
    // so every constant is aligned for the packed operations.
    void emitConstants() {
        L(*pool_);
        for (const std::uint64_t bits : constants_) {
            const std::uint64_t lanes[kConstantBytes / 8] = {bits, bits, bits, bits,
                                                             bits, bits, bits, bits};
            append(lanes, sizeof lanes);
        }
        for (std::size_t index = 0; index < constants_.size(); ++index) {
            constantAddresses_.push_back(
                ptr[rip + *pool_ + static_cast<int>(index * kConstantBytes)]);
        }
    }

    void frameDone(std::size_t alignment) {
        const std::size_t bytes = cellBase_ + cells_ * cellBytes_;
        frames_.back().second = (bytes + alignment - 1) / alignment * alignment;
    }

    void begin(Mode mode, std::size_t cellBase, std::size_t cellBytes) {
        mode_ = mode;
        cellBase_ = cellBase;
        cellBytes_ = cellBytes;
        cells_ = 0;
        freeCells_.clear();
        freeRegisters_ = kAllValueRegisters;
        resident_.clear();
        slots_.assign(analysis_->slots, Value{});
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
            } else if (instruction != Instruction::None) {
                unaryInstruction(step, instruction);
            } else if (isCall(step.op)) {
                if (mode_ == Mode::Scalar) {
                    scalarCall(step);
                } else {
                    columnCall(step);
                }
            } else if (isStandardOperator(step.op)) {
                standardOperator(step);
            } else {
                arithmetic(step);
            }
        }
    }

    // --- values and their places

    std::size_t constant(double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        const auto [entry, added] = constantIndex_.emplace(bits, constants_.size());
        if (added) {
            constants_.push_back(bits);
        }
        return entry->second;
    }

    Value valueOf(const Operand& operand) {
        Value value;
        switch (operand.kind) {
            case Operand::Constant:
                value.kind = Value::Constant;
                value.index = constant(operand.value);
                break;
            case Operand::X:
            case Operand::Y:
                value.kind = Value::Input;
                value.index = inputOf(operand);
                break;
            default:
                if (operand.slot >= slots_.size() || slots_[operand.slot].kind == Value::None) {
                    throw NoCode{};
                }
                value = slots_[operand.slot];
                break;
        }
        return value;
    }

    // The operand, which leaves the stack: a value in a register is the top
    // of the registers' list.
    Value take(const Operand& operand) {
        const Value value = valueOf(operand);
        if (operand.kind == Operand::Slot) {
            slots_[operand.slot] = Value{};
            if (value.kind == Value::Register) {
                if (resident_.empty() || resident_.back() != operand.slot) {
                    throw NoCode{};
                }
                resident_.pop_back();
            }
        }
        return value;
    }

    void place(std::size_t slot, const Value& value) {
        if (slot >= slots_.size()) {
            throw NoCode{};
        }
        slots_[slot] = value;
        if (value.kind == Value::Register) {
            resident_.push_back(slot);
        }
    }

    Value resultValue() { return valueOf(analysis_->result); }

    std::size_t allocateCell() {
        if (!freeCells_.empty()) {
            const std::size_t cell = freeCells_.back();
            freeCells_.pop_back();
            return cell;
        }
        for (std::size_t lane = 0; lane < kMostLanes; ++lane) {
            const auto offset = static_cast<int>(cellBase_ + cells_ * cellBytes_ + 8 * lane);
            // In a loop over blocks, a cell is a column indexed by rbx.
            cellAddresses_.push_back(blocks_ ? ptr[rsp + rbx * 8 + offset] : ptr[rsp + offset]);
        }
        return cells_++;
    }

    void releaseCell(const Value& value) {
        if (value.kind == Value::Cell) {
            freeCells_.push_back(value.index);
        }
    }

    void releaseRegister(const Value& value) {
        if (value.kind == Value::Register) {
            freeRegisters_ |= bit(value.index);
        }
    }

    // A free register, not one of `avoid` if there is another; the deepest
    // value in a register moves to a cell when none is free.
    std::size_t allocateRegister(std::uint32_t avoid) {
        while (freeRegisters_ == 0) {
            if (resident_.empty()) {
                throw NoCode{};
            }
            const std::size_t deepest = resident_.front();
            resident_.pop_front();
            spill(deepest);
        }
        std::uint32_t candidates = freeRegisters_ & ~avoid;
        if (candidates == 0) {
            candidates = freeRegisters_;
        }
        const auto reg = static_cast<std::size_t>(__builtin_ctz(candidates));
        freeRegisters_ &= ~bit(reg);
        return reg;
    }

    // Moves the value of `slot` from its register to a new cell.
    void spill(std::size_t slot) {
        Value& value = slots_[slot];
        const std::size_t cell = allocateCell();
        const auto reg = static_cast<int>(value.index);
        switch (mode_) {
            case Mode::Scalar: movsd(cellAddress(cell), Xbyak::Xmm(reg)); break;
            case Mode::Sse2: movapd(cellAddress(cell), Xbyak::Xmm(reg)); break;
            case Mode::Avx: vmovapd(cellAddress(cell), Xbyak::Ymm(reg)); break;
            case Mode::Avx512: vmovapd(cellAddress(cell), Xbyak::Zmm(reg)); break;
        }
        freeRegisters_ |= bit(value.index);
        value = Value{Value::Cell, cell};
    }

    void spillAll() {
        for (const std::size_t slot : resident_) {
            spill(slot);
        }
        resident_.clear();
    }

    const Xbyak::Address& cellAddress(std::size_t cell, int lane = 0) const {
        return cellAddresses_[cell * kMostLanes + static_cast<std::size_t>(lane)];
    }

    const Xbyak::Address& constantAddress(std::size_t index) const {
        return constantAddresses_[index];
    }

    // Where the single-point function keeps x and y across calls.
    const Xbyak::Address& home(std::size_t input) const { return homes_[input]; }

    // Three-operand (VEX or EVEX) instructions.
    bool wide() const { return mode_ == Mode::Avx || mode_ == Mode::Avx512; }

    Xbyak::Xmm vectorRegister(std::size_t reg) const {
        if (mode_ == Mode::Avx512) {
            return Xbyak::Zmm(static_cast<int>(reg));
        }
        if (wide()) {
            return Xbyak::Ymm(static_cast<int>(reg));
        }
        return Xbyak::Xmm(static_cast<int>(reg));
    }

    // In the vector loop, x and y come from the arrays when first used after
    // the start of the iteration or a call.
    void fetchInput(std::size_t input) {
        if (inputValid_[input]) {
            return;
        }
        const Xbyak::Address& source = inputLanes_[input][0];
        const Xbyak::Xmm target = vectorRegister(input);
        if (wide()) {
            vmovupd(target, source);
        } else {
            movupd(target, source);
        }
        inputValid_[input] = true;
    }

    // Makes a vector operand usable by a packed operation: x and y into their
    // registers.
    void prepare(const Value& value) {
        if (value.kind == Value::Input) {
            fetchInput(value.index);
        }
    }

    // Calls `emit` with the operand where `value` is: a register or memory.
    template <class Emit>
    void withSource(const Value& value, Emit emit) {
        switch (value.kind) {
            case Value::Register: emit(vectorRegister(value.index)); break;
            case Value::Cell: emit(cellAddress(value.index)); break;
            case Value::Input:
                if (mode_ == Mode::Scalar && !inputValid_[value.index]) {
                    emit(home(value.index));
                } else {
                    emit(vectorRegister(value.index));
                }
                break;
            default: emit(constantAddress(value.index)); break;
        }
    }

    void load(const Xbyak::Xmm& target, const Value& value) {
        withSource(value, [&](const Xbyak::Operand& source) {
            if (wide()) {
                vmovapd(target, source);
            } else if (mode_ == Mode::Sse2 || source.isXMM()) {
                movapd(target, source);
            } else {
                movsd(target, source);
            }
        });
    }

    // target = target op source (SSE2), or target = first op source (AVX).
    void operation(Step::Op op, const Xbyak::Xmm& target, const Xbyak::Xmm& first,
                   const Value& source) {
        withSource(source, [&](const Xbyak::Operand& second) {
            switch (mode_) {
                case Mode::Scalar:
                    switch (op) {
                        case Step::Add: addsd(target, second); break;
                        case Step::Subtract: subsd(target, second); break;
                        case Step::Multiply: mulsd(target, second); break;
                        default: divsd(target, second); break;
                    }
                    break;
                case Mode::Sse2:
                    switch (op) {
                        case Step::Add: addpd(target, second); break;
                        case Step::Subtract: subpd(target, second); break;
                        case Step::Multiply: mulpd(target, second); break;
                        default: divpd(target, second); break;
                    }
                    break;
                case Mode::Avx:
                case Mode::Avx512:
                    switch (op) {
                        case Step::Add: vaddpd(target, first, second); break;
                        case Step::Subtract: vsubpd(target, first, second); break;
                        case Step::Multiply: vmulpd(target, first, second); break;
                        default: vdivpd(target, first, second); break;
                    }
                    break;
            }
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
            freeRegisters_ &= ~bit(reg);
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
        const Value v = take(step.v);
        if (mode_ != Mode::Scalar) {
            prepare(v);
        }
        releaseRegister(v);
        const std::size_t reg = allocateRegister(0);
        const Xbyak::Xmm target = vectorRegister(reg);
        if (instruction == Instruction::Abs) {
            load(target, v);
            const Xbyak::Address& mask = constantAddress(constant(fromBits(kAbsMask)));
            switch (mode_) {
                case Mode::Avx: vandpd(target, target, mask); break;
                case Mode::Avx512: vpandq(target, target, mask); break;
                default: andpd(target, mask); break;
            }
        } else {
            const std::uint8_t toward = instruction == Instruction::Floor ? 9 : 10;
            const bool root = instruction == Instruction::Sqrt;
            withSource(v, [&](const Xbyak::Operand& source) {
                if (root) {
                    switch (mode_) {
                        case Mode::Scalar: sqrtsd(target, source); break;
                        case Mode::Sse2: sqrtpd(target, source); break;
                        default: vsqrtpd(target, source); break;
                    }
                    return;
                }
                switch (mode_) {
                    case Mode::Scalar: roundsd(target, source, toward); break;
                    case Mode::Sse2: roundpd(target, source, toward); break;
                    case Mode::Avx: vroundpd(target, source, toward); break;
                    case Mode::Avx512: vrndscalepd(target, source, toward); break;
                }
            });
        }
        releaseCell(v);
        place(step.slot, Value{Value::Register, reg});
    }

    // dst = a op b for the bitwise and comparing operations of min and max,
    // in the form of each width (dst may be a, not b; AndNot is ~a & b). The
    // single point's operations on values are scalar, so that what the upper
    // lane of a register holds raises nothing.
    enum class Bits { And, AndNot, Or, Xor, Add, Unordered, Equal, Min, Max };
    void bits(Bits op, const Xbyak::Xmm& dst, const Xbyak::Xmm& a, const Xbyak::Operand& b) {
        if (mode_ == Mode::Avx) {
            switch (op) {
                case Bits::And: vandpd(dst, a, b); break;
                case Bits::AndNot: vandnpd(dst, a, b); break;
                case Bits::Or: vorpd(dst, a, b); break;
                case Bits::Xor: vxorpd(dst, a, b); break;
                case Bits::Add: vaddpd(dst, a, b); break;
                case Bits::Unordered: vcmpunordpd(dst, a, b); break;
                case Bits::Equal: vcmpeqpd(dst, a, b); break;
                case Bits::Min: vminpd(dst, a, b); break;
                case Bits::Max: vmaxpd(dst, a, b); break;
            }
            return;
        }
        if (dst.getIdx() != a.getIdx()) {
            movapd(dst, a);
        }
        const bool scalar = mode_ == Mode::Scalar;
        switch (op) {
            case Bits::And: andpd(dst, b); break;
            case Bits::AndNot: andnpd(dst, b); break;
            case Bits::Or: orpd(dst, b); break;
            case Bits::Xor: xorpd(dst, b); break;
            case Bits::Add: scalar ? addsd(dst, b) : addpd(dst, b); break;
            case Bits::Unordered: scalar ? cmpunordsd(dst, b) : cmpunordpd(dst, b); break;
            case Bits::Equal: scalar ? cmpeqsd(dst, b) : cmpeqpd(dst, b); break;
            case Bits::Min: scalar ? minsd(dst, b) : minpd(dst, b); break;
            case Bits::Max: scalar ? maxsd(dst, b) : maxpd(dst, b); break;
        }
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
                (value.kind == Value::Input && inputValid_[value.index])) {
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
            freeRegisters_ |= bit(xReg) | bit(yReg);
        }
        freeRegisters_ |= bit(uReg);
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

    // The compare predicates of C's operators, so that the exception flags
    // are C's too: == and != are quiet (FE_INVALID for a signalling NaN
    // only), <, <=, > and >= signal on every NaN. The legacy encoding has no
    // > and >=: their operands are swapped into < and <=.
    static constexpr std::uint8_t kEqualQuiet = 0;               // EQ_OQ
    static constexpr std::uint8_t kLessSignalling = 1;           // LT_OS
    static constexpr std::uint8_t kLessEqualSignalling = 2;      // LE_OS
    static constexpr std::uint8_t kNotEqualQuiet = 4;            // NEQ_UQ
    static constexpr std::uint8_t kGreaterEqualSignalling = 13;  // GE_OS, VEX only
    static constexpr std::uint8_t kGreaterSignalling = 14;       // GT_OS, VEX only

    // The constants of the pool that an operator's code reads; the pool is
    // laid out before the code, so scanProgram asks for them.
    void standardConstants(Step::Op op) {
        if (op == Step::Negate) {
            constant(fromBits(kSignBit));
        } else if (op == Step::Select) {
            constant(0.0);
        } else if (isStandardOperator(op)) {
            constant(0.0);
            constant(1.0);
        }
    }

    void standardOperator(const Step& step) {
        switch (step.op) {
            case Step::Negate: negate(step); break;
            case Step::And:
            case Step::Or: logical(step); break;
            case Step::Select: select(step); break;
            default: {
                const Step* next = &step + 1;
                if (next != analysis_->steps.data() + analysis_->steps.size() &&
                    fusable(step, *next)) {
                    compareSelect(step, *next);
                    fusedNext_ = true;
                } else {
                    comparison(step);
                }
                break;
            }
        }
    }

    static bool sameOperand(const Operand& a, const Operand& b) {
        return a.kind == b.kind &&
               (a.kind != Operand::Constant ||
                std::memcmp(&a.value, &b.value, sizeof a.value) == 0) &&
               (a.kind != Operand::Slot || a.slot == b.slot);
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
            return !isInput(operand) || inputValid_[inputOf(operand)];
        };
        return ready(next.v) && ready(next.w);
    }

    // `u op v ? c : d` in one: where c and d are u and v, in either order, and
    // op is < or >, it is a minimum or maximum: maxpd(p, q) is exactly
    // p > q ? p : q (q where either is NaN, and of two zeros), with the same
    // FE_INVALID on any NaN as the signalling comparison, and minpd(p, q) is
    // p < q ? p : q. Otherwise the comparison's mask blends c and d.
    void compareSelect(const Step& comparison, const Step& select) {
        Value u;
        Value v;
        takeOperands(comparison, u, v);
        const Value c = take(select.v);
        const Value d = take(select.w);
        if (mode_ != Mode::Scalar) {
            prepare(c);
            prepare(d);
        }
        const bool greater = comparison.op == Step::Greater;
        if (greater || comparison.op == Step::Less) {
            const bool same =
                sameOperand(select.v, comparison.u) && sameOperand(select.w, comparison.v);
            const bool swapped =
                sameOperand(select.v, comparison.v) && sameOperand(select.w, comparison.u);
            if (same || swapped) {
                const bool max = greater == same;
                const Value& p = same ? u : v;
                const Value& q = same ? v : u;
                const std::size_t reg =
                    intoRegister(p, q,
                                 [&](const Xbyak::Xmm& target, const Xbyak::Xmm& first,
                                     const Xbyak::Operand& second) {
                                     switch (mode_) {
                                         case Mode::Scalar:
                                             if (max) {
                                                 maxsd(target, second);
                                             } else {
                                                 minsd(target, second);
                                             }
                                             break;
                                         case Mode::Sse2:
                                             if (max) {
                                                 maxpd(target, second);
                                             } else {
                                                 minpd(target, second);
                                             }
                                             break;
                                         default:
                                             if (max) {
                                                 vmaxpd(target, first, second);
                                             } else {
                                                 vminpd(target, first, second);
                                             }
                                             break;
                                     }
                                 });
                place(select.slot, Value{Value::Register, reg});
                return;
            }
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
                    default:
                        if (mode_ == Mode::Scalar) {
                            cmpsd(target, second, predicate);
                        } else {
                            cmppd(target, second, predicate);
                        }
                        movapd(s2, target);
                        withSource(d, [&](const Xbyak::Operand& source) { andnpd(s2, source); });
                        withSource(c, [&](const Xbyak::Operand& source) { andpd(target, source); });
                        orpd(target, s2);
                        break;
                }
            });
        place(select.slot, Value{Value::Register, reg});
    }

    static std::uint8_t predicateOf(Step::Op op) {
        switch (op) {
            case Step::NotEqual: return kNotEqualQuiet;
            case Step::Less: return kLessSignalling;
            case Step::LessEqual: return kLessEqualSignalling;
            case Step::Greater: return kGreaterSignalling;
            case Step::GreaterEqual: return kGreaterEqualSignalling;
            default: return kEqualQuiet;
        }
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
            freeRegisters_ &= ~bit(reg);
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
        switch (value.kind) {
            case Value::Register: return vectorRegister(value.index);
            case Value::Input:
                if (mode_ != Mode::Scalar || inputValid_[value.index]) {
                    return vectorRegister(value.index);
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
        switch (mode_) {
            case Mode::Scalar:
                load(dst, value);
                cmpsd(dst, zero, kNotEqualQuiet);
                break;
            case Mode::Sse2:
                load(dst, value);
                cmppd(dst, zero, kNotEqualQuiet);
                break;
            default: vcmppd(dst, inRegister(value, dst), zero, kNotEqualQuiet); break;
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
        const Value v = take(step.v);
        if (mode_ != Mode::Scalar) {
            prepare(v);
        }
        releaseRegister(v);
        const Value sign{Value::Constant, constant(fromBits(kSignBit))};
        const std::size_t reg = intoRegister(
            v, sign,
            [&](const Xbyak::Xmm& target, const Xbyak::Xmm& first, const Xbyak::Operand& mask) {
                switch (mode_) {
                    case Mode::Avx: vxorpd(target, first, mask); break;
                    case Mode::Avx512: vpxorq(target, first, mask); break;
                    default: xorpd(target, mask); break;
                }
            });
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
                switch (mode_) {
                    case Mode::Scalar:
                        cmpsd(target, second, predicate);
                        andpd(target, one);
                        break;
                    case Mode::Sse2:
                        cmppd(target, second, predicate);
                        andpd(target, one);
                        break;
                    case Mode::Avx:
                        vcmppd(target, first, second, predicate);
                        vandpd(target, target, one);
                        break;
                    case Mode::Avx512:
                        vcmppd(k1, first, second, predicate);
                        vmovapd(target | k1 | T_z, one);
                        break;
                }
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
        switch (mode_) {
            case Mode::Avx512: vmovapd(target | k1 | T_z, one); break;
            case Mode::Avx: vandpd(target, s1, one); break;
            default:
                andpd(s1, one);
                movapd(target, s1);
                break;
        }
        releaseCell(u);
        releaseCell(v);
        place(step.slot, Value{Value::Register, reg});
    }

    // u ? v : w, the bits of v where u != 0 (a NaN too), else of w. The
    // result goes to u's register, or to one taken while v and w still hold
    // theirs (scanProgram counts it), so that it is neither.
    void select(const Step& step) {
        const Value w = take(step.w);
        const Value v = take(step.v);
        const Value u = take(step.u);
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

    // Single point: arguments in xmm0 (and xmm1), x and y read from their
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
        } else if (v.kind == Value::Input && inputValid_[v.index]) {
            if (v.index != 0) {  // input 0 is in xmm0 already
                movapd(xmm0, Xbyak::Xmm(static_cast<int>(v.index)));
            }
        } else {
            argument(xmm0, v);
        }
        releaseRegister(u);
        releaseRegister(v);
        releaseCell(u);
        releaseCell(v);
        callFunction(step);
        inputValid_.fill(false);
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
            source = vectorRegister(result.index);
        } else {
            load(source, result);
        }
        if (wide()) {
            vmovupd(target, source);
        } else {
            movupd(target, source);
        }
    }

    const Analysis* analysis_ = nullptr;
    bool hasCalls_ = false;
    bool pointNeedsFrame_ = false;
    std::array<bool, kInputs> needsHome_{};
    std::size_t pointOffset_ = 0;
    std::size_t batchOffset_ = 0;
    Xbyak::Label* pool_ = nullptr;
    std::array<std::vector<Xbyak::Address>, kInputs> inputLanes_;
    std::vector<Xbyak::Address> resultLanes_;
    std::vector<Xbyak::Address> constantAddresses_;
    std::vector<std::pair<std::size_t, std::size_t>> frames_;  // immediate offset, bytes
    std::unordered_map<std::uint64_t, std::size_t> constantIndex_;
    std::vector<std::uint64_t> constants_;

    // State of the function being generated.
    Mode mode_ = Mode::Scalar;
    std::size_t cellBase_ = 0;
    std::size_t cellBytes_ = 8;
    std::size_t cells_ = 0;
    std::vector<std::size_t> freeCells_;
    std::uint32_t freeRegisters_ = kAllValueRegisters;
    std::deque<std::size_t> resident_;  // slots of values in registers, deepest first
    std::vector<Value> slots_;
    std::vector<Xbyak::Address> cellAddresses_;  // four lanes per cell
    std::vector<Xbyak::Address> homes_;
    std::array<bool, kInputs> inputValid_{};  // input i is in register i
    // The loop over blocks of a batch with calls.
    bool blocks_ = false;
    bool loopOpen_ = false;
    std::size_t segmentStart_ = 0;
    std::size_t mostLive_ = 0;
    bool fusedNext_ = false;  // the next step was done with this one
};

template <class Function>
Function functionAt(const void* address) {
    Function function = nullptr;
    static_assert(sizeof function == sizeof address, "code and data pointers of one size");
    std::memcpy(&function, &address, sizeof function);
    return function;
}

class GeneratedCode final : public MachineCode {
public:
    GeneratedCode(std::unique_ptr<CodeBlock> block, std::size_t pointOffset,
                  std::size_t batchOffset, std::size_t pointFrameBytes, std::size_t batchFrameBytes,
                  std::size_t lanes)
        : block_(std::move(block)),
          pointFrameBytes_(pointFrameBytes),
          batchFrameBytes_(batchFrameBytes),
          lanes_(lanes),
          point_(functionAt<PointFunction>(static_cast<const unsigned char*>(block_->executable()) +
                                           pointOffset)),
          batch_(functionAt<BatchFunction>(static_cast<const unsigned char*>(block_->executable()) +
                                           batchOffset)) {}

    PointFunction point() const noexcept override { return point_; }
    BatchFunction batch() const noexcept override { return batch_; }
    std::size_t codeSize() const noexcept override { return block_->size(); }
    std::size_t pointFrameBytes() const noexcept override { return pointFrameBytes_; }
    std::size_t batchFrameBytes() const noexcept override { return batchFrameBytes_; }
    std::size_t lanes() const noexcept override { return lanes_; }

private:
    std::unique_ptr<CodeBlock> block_;
    std::size_t pointFrameBytes_;
    std::size_t batchFrameBytes_;
    std::size_t lanes_;
    PointFunction point_;
    BatchFunction batch_;
};

// The generator a thread keeps between programs. Only trivially destructible
// thread-local objects are read after the thread's destructors may have run
// (code built in an atexit handler or a static destructor): once the keeper
// is gone, each program gets a generator of its own.
class KeptGenerator {
public:
    // Null once the thread's keeper was destroyed.
    static KeptGenerator* forThread() {
        if (gone_) {
            return nullptr;
        }
        thread_local KeptGenerator keeper;
        return &keeper;
    }
    KeptGenerator(const KeptGenerator&) = delete;
    KeptGenerator& operator=(const KeptGenerator&) = delete;
    ~KeptGenerator() {
        delete generator_;
        generator_ = nullptr;
        gone_ = true;
    }

    std::unique_ptr<Generator> take() {
        std::unique_ptr<Generator> taken(generator_);
        generator_ = nullptr;
        return taken;
    }
    void give(std::unique_ptr<Generator> generator) {
        delete generator_;
        generator_ = generator.release();
    }

private:
    KeptGenerator() = default;
    Generator* generator_ = nullptr;
    static thread_local bool gone_;
};
thread_local bool KeptGenerator::gone_ = false;

}  // namespace

std::unique_ptr<MachineCode> generateMachineCode(const Analysis& analysis,
                                                 VectorCode vector) noexcept {
    if (!analysis.valid || analysis.steps.size() > kMaxMachineCodeSteps) {
        return nullptr;
    }
    try {
        Mode mode = Mode::Sse2;
        if (vector == VectorCode::Best) {
            // As wide as the processor and QUORLIN_ISA allow.
            mode = isaInUse() == Isa::Avx512 && processorHasAvx512() ? Mode::Avx512
                   : isaInUse() != Isa::Sse2 && processorHasAvx()    ? Mode::Avx
                                                                     : Mode::Sse2;
        } else if (vector == VectorCode::Avx) {
            if (!processorHasAvx()) {
                return nullptr;
            }
            mode = Mode::Avx;
        } else if (vector == VectorCode::Avx512) {
            if (!processorHasAvx512()) {
                return nullptr;
            }
            mode = Mode::Avx512;
        }
        // Taken from the thread while in use, and given back unless its
        // buffer grew large. A large program gets a buffer of about its size
        // at once, so that it is not grown (and copied) again and again.
        KeptGenerator* kept = KeptGenerator::forThread();
        const std::size_t estimate = Generator::kInitialBuffer + 64 * analysis.steps.size();
        std::unique_ptr<Generator> generator;
        if (kept != nullptr && estimate <= Generator::kLargestKept) {
            generator = kept->take();
        }
        if (generator == nullptr) {
            generator = std::make_unique<Generator>(std::max(estimate, Generator::kInitialBuffer));
        }
        generator->generate(analysis, mode);
        std::unique_ptr<CodeBlock> block =
            CodeBlock::place(generator->getCode(), generator->getSize());
        const std::size_t pointOffset = generator->pointOffset();
        const std::size_t batchOffset = generator->batchOffset();
        const std::size_t pointFrameBytes = generator->frameBytes(false);
        const std::size_t batchFrameBytes = generator->frameBytes(true);
        if (kept != nullptr && generator->capacity() <= Generator::kLargestKept) {
            kept->give(std::move(generator));
        }
        if (block == nullptr) {
            return nullptr;
        }
        return std::make_unique<GeneratedCode>(std::move(block), pointOffset, batchOffset,
                                               pointFrameBytes, batchFrameBytes,
                                               kLanes[widthIndex(mode)]);
    } catch (...) {
        return nullptr;
    }
}

bool machineCodeBuilt() noexcept { return true; }

#else

std::unique_ptr<MachineCode> generateMachineCode(const Analysis&, VectorCode) noexcept {
    return nullptr;
}

bool machineCodeBuilt() noexcept { return false; }

#endif

std::unique_ptr<MachineCode> generateMachineCode(const Analysis& analysis) noexcept {
    return generateMachineCode(analysis, VectorCode::Best);
}

}  // namespace quorlin::detail
