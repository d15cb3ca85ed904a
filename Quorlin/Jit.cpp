// The machine code's entry: the code generator for this processor, the
// generator each thread keeps between programs, and the object that owns the
// finished code.
#include "Jit.h"

#ifdef QUORLIN_JIT_ENABLED
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "CodePool.h"
#include "Isa.h"
#include "JitX86.h"
#include "ThreadKept.h"
#endif

namespace quorlin::detail {

#ifdef QUORLIN_JIT_ENABLED

namespace {

using jit::Mode;

// Casting a data pointer to a function pointer is not promised by the language, so the address's
// bytes are copied instead. The assertion stops a build in which the two kinds of pointer differ
// in size.
template <class Function>
Function functionAt(const void* address) {
    Function function = nullptr;
    static_assert(sizeof function == sizeof address, "code and data pointers of one size");
    std::memcpy(&function, &address, sizeof function);
    return function;
}

// Owns the executable block and hands out pointers into it, so a function taken from here must not
// be called once the object is gone. layout.byPointer decides which pair of pointers is set; the
// other pair stays null.
class GeneratedCode final : public MachineCode {
public:
    GeneratedCode(std::unique_ptr<CodeBlock> block, const jit::GeneratedLayout& layout,
                  std::size_t lanes)
        : block_(std::move(block)),
          pointFrameBytes_(layout.pointFrameBytes),
          batchFrameBytes_(layout.batchFrameBytes),
          lanes_(lanes) {
        // Offsets count from the start of the block, where the constants lie, so the single
        // point's offset is above 0 in a program that has constants.
        const auto* const code = static_cast<const unsigned char*>(block_->executable());
        if (layout.byPointer) {
            values_ = functionAt<ValuesFunction>(code + layout.pointOffset);
            columns_ = functionAt<ColumnsFunction>(code + layout.batchOffset);
        } else {
            point_ = functionAt<PointFunction>(code + layout.pointOffset);
            batch_ = functionAt<BatchFunction>(code + layout.batchOffset);
        }
    }

    PointFunction point() const noexcept override { return point_; }
    BatchFunction batch() const noexcept override { return batch_; }
    ValuesFunction values() const noexcept override { return values_; }
    ColumnsFunction columns() const noexcept override { return columns_; }
    std::size_t codeSize() const noexcept override { return block_->size(); }
    std::size_t pointFrameBytes() const noexcept override { return pointFrameBytes_; }
    std::size_t batchFrameBytes() const noexcept override { return batchFrameBytes_; }
    std::size_t lanes() const noexcept override { return lanes_; }

private:
    std::unique_ptr<CodeBlock> block_;
    std::size_t pointFrameBytes_;
    std::size_t batchFrameBytes_;
    std::size_t lanes_;
    PointFunction point_ = nullptr;
    BatchFunction batch_ = nullptr;
    ValuesFunction values_ = nullptr;
    ColumnsFunction columns_ = nullptr;
};

// The generator a thread keeps between programs (ThreadKept.h): once the
// thread's is gone, each program gets a generator of its own.
class KeptGenerator {
public:
    // Moving out leaves null behind: a second take before the next give returns null, and
    // generateMachineCode then makes a new generator.
    jit::X86GeneratorPointer take() { return std::move(generator_); }
    void give(jit::X86GeneratorPointer generator) { generator_ = std::move(generator); }

private:
    jit::X86GeneratorPointer generator_;
};

}  // namespace

std::unique_ptr<MachineCode> generateMachineCode(const Analysis& analysis,
                                                 VectorCode vector) noexcept {
    if (!analysis.valid || analysis.steps.size() > kMaxMachineCodeSteps) {
        return nullptr;
    }
    try {
        Mode mode = Mode::Sse2;
        // A processor with AVX but without AVX2 or FMA counts as Sse2 in isaInUse(), so Best gives
        // SSE2 code there. A cap of "avx2" on an AVX-512 processor gives Mode::Avx.
        if (vector == VectorCode::Best) {
            // As wide as the processor and QUORLIN_ISA allow.
            mode = isaInUse() == Isa::Avx512 && processorHasAvx512() ? Mode::Avx512
                   : isaInUse() != Isa::Sse2 && processorHasAvx()    ? Mode::Avx
                                                                     : Mode::Sse2;
        } else if (vector == VectorCode::Avx) {
            // A set asked for by name is checked against the processor alone; the cap of
            // QUORLIN_ISA does not apply.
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
        KeptGenerator* kept = ThreadKept<KeptGenerator>::get();
        // An estimate and not a limit, as the buffer can still grow: 1000 steps ask for 64000
        // bytes beyond kInitialBuffer.
        const std::size_t estimate = jit::kInitialBuffer + 64 * analysis.steps.size();
        jit::X86GeneratorPointer generator;
        // A program with too large an estimate leaves the kept generator in its place, for the
        // next program of ordinary size.
        if (kept != nullptr && estimate <= jit::kLargestKept) {
            generator = kept->take();
        }
        if (generator == nullptr) {
            generator = jit::makeX86Generator(std::max(estimate, jit::kInitialBuffer));
        }
        // If this throws, a generator taken from the thread is destroyed with the scope,
        // half-written state included, and the next program starts with a new one.
        const jit::GeneratedLayout code = jit::generate(*generator, analysis, mode);
        // code.code points into the generator's buffer, which the next program overwrites. What
        // follows therefore takes the code from the block, and from the layout just offsets, frame
        // sizes and byPointer.
        std::unique_ptr<CodeBlock> block = CodeBlock::place(code.code, code.size);
        if (kept != nullptr && jit::capacity(*generator) <= jit::kLargestKept) {
            kept->give(std::move(generator));
        }
        if (block == nullptr) {
            return nullptr;
        }
        return std::make_unique<GeneratedCode>(std::move(block), code,
                                               jit::kLanes[jit::widthIndex(mode)]);
    } catch (...) {
        // The function is noexcept, so NoCode, a failed allocation or an assembler error would end
        // the process if it passed this point. Null sends the caller to the interpreter.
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
