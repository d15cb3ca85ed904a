// The x86-64 emitter of the machine code: the registers' roles, the pieces
// of code that every program shares, and one function per operation that
// chooses its encoding for the width in use (scalar SSE2 in the single
// point; SSE2, AVX or AVX-512 in the batch loop), so that the code generator
// above it (JitX86.cpp) states each operation once, whatever the width.
#ifndef QUORLIN_JIT_X86_EMITTER_H
#define QUORLIN_JIT_X86_EMITTER_H

#define XBYAK_NO_OP_NAMES
#include <xbyak/xbyak.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Analysis.h"
#include "JitPlan.h"

namespace quorlin::detail::jit {

// The assembler writes into plain heap memory that is never executable; the
// finished code is copied into the code pool. Made on first use and never
// destroyed: code may be built during static initialisation, before the
// library's own objects are constructed, and during exit, after they are
// destroyed (a destroyed allocator would make the assembler mark its buffer
// writable and executable).
Xbyak::Allocator* heapAllocator();

// The vector widths, each with its index into the pieces (Scalar has none).
enum class Mode { Scalar, Sse2, Avx, Avx512 };
constexpr int kWidths = 3;
inline int widthIndex(Mode mode) { return mode == Mode::Avx512 ? 2 : mode == Mode::Avx ? 1 : 0; }
constexpr std::size_t kLanes[kWidths] = {2, 4, 8};
constexpr std::size_t kMostLanes = 8;

// xmm0 and xmm1 hold the inputs (input i arrives in xmm i in the single
// point, and is fetched there in the batch loop) and are the argument
// registers of calls; xmm2..xmm13 hold values of the stack; xmm14 and
// xmm15 are scratch.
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

// The batch function's arguments: input i's array arrives in
// kInputArgument[i], which the batch keeps in kInputPointer[i]; the results'
// array in rdx (kept in r14), the count in rcx (kept in r15), and rbx
// indexes the points.
inline const Xbyak::Reg64 kInputArgument[kInputs] = {Xbyak::util::rdi, Xbyak::util::rsi};
inline const Xbyak::Reg64 kInputPointer[kInputs] = {Xbyak::util::r12, Xbyak::util::r13};

// Inputs by pointer. The single point, double f(const void* context, const
// double* values), reads input i at [rsi + 8i], or at [rbx + 8i] when it has
// a frame (rbx is saved there). The batch, void f(const double* const*
// columns, double* result, size_t count), keeps `columns` in r12, the result
// in r14 and the count in r15 as above; r13 holds the bytes that earlier
// blocks of a loop with calls took (0 otherwise), and the loop without calls
// keeps the columns of the most read inputs in kColumnRegisters. It computes
// count / lanes * lanes points, whole vectors only: the caller does the rest.
inline const Xbyak::Reg64& kValuesArgument = Xbyak::util::rsi;
inline const Xbyak::Reg64& kValuesBase = Xbyak::util::rbx;
inline const Xbyak::Reg64& kColumns = Xbyak::util::r12;
inline const Xbyak::Reg64& kBlockOffset = Xbyak::util::r13;
inline const Xbyak::Reg64 kColumnRegisters[] = {
    Xbyak::util::rdi, Xbyak::util::rsi, Xbyak::util::rdx, Xbyak::util::rcx, Xbyak::util::r8,
    Xbyak::util::r9,  Xbyak::util::r10, Xbyak::util::r11, Xbyak::util::r13};

// Code that is the same for every program, assembled once and copied into
// each program's code, where the size of the frame and the jumps and calls
// out of the piece are filled in.
struct Piece {
    std::vector<std::uint8_t> bytes;
    std::size_t frame = 0;  // offset of the frame size's 32-bit immediate
    std::size_t jump = 0;   // offset of the rel32 of the jump or call out
};

struct Pieces {
    Piece pointEntry;           // frame of the single-point function
    Piece pointEntryByPointer;  // the same, rbx saved and set to the values
    // By width (SSE2, AVX, AVX-512):
    Piece batchEntry[kWidths];  // registers, frame, and the jump to the exit
                                // when fewer points than one vector are left
    Piece loopEnd[kWidths];     // the next vector of points, back to the loop
    Piece batchExit[kWidths];   // the last points through the single point
    // Inputs by pointer: the entry (as batchEntry) and the exit, with no
    // last points.
    Piece columnsEntry[kWidths];
    Piece columnsExit[kWidths];
};

// Assembled once, on first use, and never destroyed.
const Pieces& pieces();

// The compare predicates of C's operators, so that the exception flags are
// C's too: == and != are quiet (FE_INVALID for a signalling NaN only), <,
// <=, > and >= signal on every NaN. The legacy encoding has no > and >=:
// their operands are swapped into < and <=.
constexpr std::uint8_t kEqualQuiet = 0;               // EQ_OQ
constexpr std::uint8_t kLessSignalling = 1;           // LT_OS
constexpr std::uint8_t kLessEqualSignalling = 2;      // LE_OS
constexpr std::uint8_t kNotEqualQuiet = 4;            // NEQ_UQ
constexpr std::uint8_t kGreaterEqualSignalling = 13;  // GE_OS, VEX only
constexpr std::uint8_t kGreaterSignalling = 14;       // GT_OS, VEX only

// The assembler at one width. The uni_ functions take the three operands of
// the VEX and EVEX forms; the legacy (SSE2) forms have two, and there the
// destination must be the first source unless a function says otherwise.
class X86Emitter : public Xbyak::CodeGenerator {
public:
    X86Emitter(std::size_t buffer, void* userPtr, Xbyak::Allocator* allocator)
        : Xbyak::CodeGenerator(buffer, userPtr, allocator) {}

protected:
    // Three-operand (VEX or EVEX) instructions.
    bool wide() const { return mode_ == Mode::Avx || mode_ == Mode::Avx512; }

    // Register `reg` at the width in use: xmm, ymm or zmm.
    Xbyak::Xmm vectorRegister(std::size_t reg) const {
        if (mode_ == Mode::Avx512) {
            return Xbyak::Zmm(static_cast<int>(reg));
        }
        if (wide()) {
            return Xbyak::Ymm(static_cast<int>(reg));
        }
        return Xbyak::Xmm(static_cast<int>(reg));
    }

    // --- moves

    // target = a register, a cell, a home or a constant (aligned, but in the
    // single point a cell or home holds one double only).
    void uni_load(const Xbyak::Xmm& target, const Xbyak::Operand& source) {
        if (wide()) {
            vmovapd(target, source);
        } else if (mode_ == Mode::Sse2 || source.isXMM()) {
            movapd(target, source);
        } else {
            movsd(target, source);
        }
    }

    // A register to a cell of the frame.
    void uni_store(const Xbyak::Address& cell, std::size_t reg) {
        switch (mode_) {
            case Mode::Scalar: movsd(cell, Xbyak::Xmm(static_cast<int>(reg))); break;
            case Mode::Sse2: movapd(cell, Xbyak::Xmm(static_cast<int>(reg))); break;
            case Mode::Avx:
            case Mode::Avx512: vmovapd(cell, vectorRegister(reg)); break;
        }
    }

    // A vector of points from or to an array (not aligned).
    void uni_loadPoints(const Xbyak::Xmm& target, const Xbyak::Address& source) {
        if (wide()) {
            vmovupd(target, source);
        } else {
            movupd(target, source);
        }
    }
    void uni_storePoints(const Xbyak::Address& target, const Xbyak::Xmm& source) {
        if (wide()) {
            vmovupd(target, source);
        } else {
            movupd(target, source);
        }
    }

    // Before a call out of vector code, and before its return.
    void uni_vzeroupper() {
        if (wide()) {
            vzeroupper();
        }
    }

    // --- operations on doubles

    // target = first op second for the four arithmetic operators.
    void uni_arithmetic(Step::Op op, const Xbyak::Xmm& target, const Xbyak::Xmm& first,
                        const Xbyak::Operand& second) {
        const bool scalar = mode_ == Mode::Scalar;
        switch (op) {
            case Step::Add:
                wide() ? vaddpd(target, first, second)
                       : (scalar ? addsd(target, second) : addpd(target, second));
                return;
            case Step::Subtract:
                wide() ? vsubpd(target, first, second)
                       : (scalar ? subsd(target, second) : subpd(target, second));
                return;
            case Step::Multiply:
                wide() ? vmulpd(target, first, second)
                       : (scalar ? mulsd(target, second) : mulpd(target, second));
                return;
            case Step::Divide:
                wide() ? vdivpd(target, first, second)
                       : (scalar ? divsd(target, second) : divpd(target, second));
                return;
            case Step::Call1:
            case Step::Call2:
            case Step::Negate:
            case Step::Not:
            case Step::Equal:
            case Step::NotEqual:
            case Step::Less:
            case Step::LessEqual:
            case Step::Greater:
            case Step::GreaterEqual:
            case Step::And:
            case Step::Or:
            case Step::Select: break;
        }
        throw NoCode{};  // not arithmetic
    }

    // target = sqrt(source); target = source rounded (9 down, 10 up).
    void uni_sqrt(const Xbyak::Xmm& target, const Xbyak::Operand& source) {
        switch (mode_) {
            case Mode::Scalar: sqrtsd(target, source); break;
            case Mode::Sse2: sqrtpd(target, source); break;
            case Mode::Avx:
            case Mode::Avx512: vsqrtpd(target, source); break;
        }
    }
    void uni_round(const Xbyak::Xmm& target, const Xbyak::Operand& source, std::uint8_t toward) {
        switch (mode_) {
            case Mode::Scalar: roundsd(target, source, toward); break;
            case Mode::Sse2: roundpd(target, source, toward); break;
            case Mode::Avx: vroundpd(target, source, toward); break;
            case Mode::Avx512: vrndscalepd(target, source, toward); break;
        }
    }

    // target = first < second ? first : second (minimum), or > (maximum),
    // the instructions' own rule: second where either is NaN.
    void uni_minMax(bool max, const Xbyak::Xmm& target, const Xbyak::Xmm& first,
                    const Xbyak::Operand& second) {
        switch (mode_) {
            case Mode::Scalar: max ? maxsd(target, second) : minsd(target, second); break;
            case Mode::Sse2: max ? maxpd(target, second) : minpd(target, second); break;
            case Mode::Avx:
            case Mode::Avx512:
                max ? vmaxpd(target, first, second) : vminpd(target, first, second);
                break;
        }
    }

    // target = the mask of `first predicate second`, all ones or all zeros
    // per lane (not AVX-512, whose comparisons write k masks).
    void uni_compare(const Xbyak::Xmm& target, const Xbyak::Xmm& first,
                     const Xbyak::Operand& second, std::uint8_t predicate) {
        switch (mode_) {
            case Mode::Scalar: cmpsd(target, second, predicate); break;
            case Mode::Sse2: cmppd(target, second, predicate); break;
            case Mode::Avx:
            case Mode::Avx512: vcmppd(target, first, second, predicate); break;
        }
    }

    // target = 1.0 where `first predicate second`, else +0.0; `one` holds
    // 1.0 in every lane.
    void uni_compareToOne(const Xbyak::Xmm& target, const Xbyak::Xmm& first,
                          const Xbyak::Operand& second, std::uint8_t predicate,
                          const Xbyak::Address& one) {
        if (mode_ == Mode::Avx512) {
            vcmppd(Xbyak::util::k1, first, second, predicate);
            vmovapd(target | Xbyak::util::k1 | Xbyak::util::T_z, one);
            return;
        }
        uni_compare(target, first, second, predicate);
        uni_and(target, target, one);
    }

    // --- bitwise operations (on doubles as bits)

    // target = first & second, first ^ second.
    void uni_and(const Xbyak::Xmm& target, const Xbyak::Xmm& first, const Xbyak::Operand& second) {
        switch (mode_) {
            case Mode::Avx: vandpd(target, first, second); break;
            case Mode::Avx512: vpandq(target, first, second); break;
            case Mode::Scalar:
            case Mode::Sse2: andpd(target, second); break;
        }
    }
    void uni_xor(const Xbyak::Xmm& target, const Xbyak::Xmm& first, const Xbyak::Operand& second) {
        switch (mode_) {
            case Mode::Avx: vxorpd(target, first, second); break;
            case Mode::Avx512: vpxorq(target, first, second); break;
            case Mode::Scalar:
            case Mode::Sse2: xorpd(target, second); break;
        }
    }

    // target = source & mask, where the legacy form may overwrite `source`
    // (a scratch register) rather than move it first (not AVX-512).
    void uni_andInto(const Xbyak::Xmm& target, const Xbyak::Xmm& source,
                     const Xbyak::Address& mask) {
        if (wide()) {
            vandpd(target, source, mask);
        } else {
            andpd(source, mask);
            movapd(target, source);
        }
    }

    // dst = a op b for the bitwise and comparing operations of min and max
    // and of the logical operators, without AVX-512 (dst may be a, not b;
    // AndNot is ~a & b). The single point's operations on values are scalar,
    // so that what the upper lane of a register holds raises nothing.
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

    // --- the code buffer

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

    // A conditional jump (0F opcode) whose target is patched in; the offset
    // of its rel32.
    std::size_t jumpField(int opcode) {
        db(0x0F);
        db(opcode);
        dd(0);
        return getSize() - 4;
    }

    // Points the rel32 at `field` to `target` (offsets in the code).
    void patchJump(std::size_t field, std::size_t target) {
        const auto distance =
            static_cast<std::int64_t>(target) - static_cast<std::int64_t>(field + 4);
        rewrite(field, static_cast<std::uint32_t>(distance), 4);
    }

    Mode mode_ = Mode::Scalar;
};

}  // namespace quorlin::detail::jit

#endif  // QUORLIN_JIT_X86_EMITTER_H
