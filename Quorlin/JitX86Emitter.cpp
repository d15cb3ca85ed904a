/*
 * Assembles once the machine code that is the same for every program: the prologues, loop ends and
 * exits of the single-point and batch functions. Each stretch is emitted into one buffer between
 * begin() and cut(), which copies its bytes into a Piece along with the offsets of the fields
 * still to be filled in. The first call of pieces() runs the assembly, and later calls return the
 * same result. The assembler's memory comes from an allocator that hands out ordinary heap blocks.
 */
#include "Jit.h"

#ifdef QUORLIN_JIT_ENABLED
#include <new>

#include "JitX86Emitter.h"

namespace quorlin::detail::jit {

namespace {

// Plain heap memory, never executable.
class HeapAllocator : public Xbyak::Allocator {
public:
    uint8_t* alloc(size_t size) override {
        return static_cast<uint8_t*>(::operator new(size, std::nothrow));
    }
    void free(uint8_t* p) override { ::operator delete(p); }
    bool useProtect() const override { return false; }
};

class PieceAssembler : public Xbyak::CodeGenerator {
public:
    // The buffer has a fixed size, and begin() does not rewind it, so all pieces together must fit
    // in these 4096 bytes.
    PieceAssembler() : Xbyak::CodeGenerator(4096, Xbyak::DontSetProtectRWE, heapAllocator()) {}

    Pieces build() {
        Pieces pieces;
        begin();
        push(rbp);
        mov(rbp, rsp);
        std::size_t frame = frameSetup();
        // With no jump to leave open, the frame offset also fills the jump field, which means
        // nothing here.
        pieces.pointEntry = cut(frame, frame);
        // Two words pushed keep the frame 16-byte aligned.
        begin();
        push(rbp);
        mov(rbp, rsp);
        push(kValuesBase);
        sub(rsp, 8);
        mov(kValuesBase, kValuesArgument);
        frame = frameSetup();
        pieces.pointEntryByPointer = cut(frame, frame);
        for (int width = 0; width < kWidths; ++width) {
            const bool avx = width != 0;
            const auto lanes = static_cast<int>(kLanes[width]);
            begin();
            saveRegisters();
            for (std::size_t input = 0; input < kInputs; ++input) {
                mov(kInputPointer[input], kInputArgument[input]);
            }
            mov(r14, rdx);
            mov(r15, rcx);
            xor_(ebx, ebx);
            frame = frameSetup();
            // The mask is sign-extended to 64 bits, so rsp only moves down and the reserved frame
            // stays whole.
            and_(rsp, static_cast<std::uint32_t>(-kFrameAlignment));
            lea(rax, ptr[rbx + lanes]);
            cmp(rax, r15);
            pieces.batchEntry[width] = cut(frame, jumpOut(0x87));  // ja

            begin();
            // With 4 lanes and 10 points, rbx becomes 4 and 8 <= 10 loops back; then it becomes 8,
            // 12 > 10 falls through, and points 8 and 9 are left to the exit.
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
            // Skips the scalar loop when no points remain, as when the count is zero or a multiple
            // of the lanes.
            cmp(rbx, r15);
            jae(done, T_NEAR);
            L(scalarLoop);
            for (std::size_t input = 0; input < kInputs; ++input) {
                movsd(Xbyak::Xmm(static_cast<int>(input)), ptr[kInputPointer[input] + rbx * 8]);
            }
            // The target is left zero and its offset recorded. The loop relies on rbx and r12 to
            // r15 surviving the call, as callee-saved registers do.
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
            restoreRegisters();
            pieces.batchExit[width] = cut(call, call);

            begin();
            saveRegisters();
            mov(kColumns, rdi);
            mov(r14, rsi);
            mov(r15, rdx);
            xor_(ebx, ebx);
            // Writing the 32-bit half clears the whole register.
            xor_(kBlockOffset.cvt32(), kBlockOffset.cvt32());
            frame = frameSetup();
            and_(rsp, static_cast<std::uint32_t>(-kFrameAlignment));
            lea(rax, ptr[rbx + lanes]);
            cmp(rax, r15);
            pieces.columnsEntry[width] = cut(frame, jumpOut(0x87));  // ja

            begin();
            if (avx) {
                vzeroupper();
            }
            restoreRegisters();
            pieces.columnsExit[width] = cut(start_, start_);
        }
        return pieces;
    }

private:
    void begin() { start_ = getSize(); }

    // The batch functions' frame pointer and the callee-saved registers they
    // use, and their return.
    void saveRegisters() {
        push(rbp);
        mov(rbp, rsp);
        push(rbx);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
    }
    void restoreRegisters() {
        // Five registers of 8 bytes lie below rbp, so this finds them whatever the frame's size
        // and alignment.
        lea(rsp, ptr[rbp - 40]);
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbx);
        pop(rbp);
        ret();
    }

    // Both offsets arrive relative to the buffer and are stored relative to the piece.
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
        // The immediate is the instruction's last four bytes. Only rax, rsp and the flags change
        // here, so arguments survive.
        mov(eax, 0x7fffffff);
        const std::size_t immediate = getSize() - 4;
        L(probe);
        cmp(rax, kPage);
        jb(probed, T_NEAR);
        sub(rsp, kPage);
        // Writes to the page without changing its contents.
        or_(qword[rsp], 0);
        sub(rax, kPage);
        jmp(probe, T_NEAR);
        L(probed);
        sub(rsp, rax);
        return immediate;
    }

    std::size_t start_ = 0;
};

}  // namespace

Xbyak::Allocator* heapAllocator() {
    static HeapAllocator* const allocator = new HeapAllocator;
    return allocator;
}

const Pieces& pieces() {
    // The pieces hold copies of their bytes, so the temporary assembler can go.
    static const Pieces* const built = new Pieces(PieceAssembler().build());  // never destroyed
    return *built;
}

}  // namespace quorlin::detail::jit

#endif  // QUORLIN_JIT_ENABLED
