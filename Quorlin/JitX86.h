// The x86-64 code generator of JitX86.cpp, as the entry (Jit.cpp) uses it.
#ifndef QUORLIN_JIT_X86_H
#define QUORLIN_JIT_X86_H

#include "Jit.h"

#ifdef QUORLIN_JIT_ENABLED
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Analysis.h"
#include "JitX86Emitter.h"

namespace quorlin::detail::jit {

// Made once per thread and kept between programs (it keeps its buffer).
class X86Generator;
struct X86GeneratorDeleter {
    void operator()(X86Generator* generator) const noexcept;
};
using X86GeneratorPointer = std::unique_ptr<X86Generator, X86GeneratorDeleter>;

// A buffer of `buffer` bytes to start with (it grows as needed).
X86GeneratorPointer makeX86Generator(std::size_t buffer);

// A buffer grown past this is not kept for the next program.
constexpr std::size_t kInitialBuffer = std::size_t{1} << 16;
constexpr std::size_t kLargestKept = std::size_t{1} << 20;

// The code that generate() leaves in the generator's buffer (valid until its
// next use): the constants, the single-point function, the batch function.
struct GeneratedLayout {
    const std::uint8_t* code = nullptr;
    std::size_t size = 0;
    std::size_t pointOffset = 0;
    std::size_t batchOffset = 0;
    std::size_t pointFrameBytes = 0;  // the largest stack frame of each
    std::size_t batchFrameBytes = 0;
    bool byPointer = false;  // inputs by a pointer to the values or columns
};

// Code for `analysis` with the batch loop at width `vector`; throws NoCode
// (JitPlan.h) past the generator's limits, and std::bad_alloc.
GeneratedLayout generate(X86Generator& generator, const Analysis& analysis, Mode vector);

// Bytes of the generator's buffer, which may have grown past the code.
std::size_t capacity(const X86Generator& generator);

}  // namespace quorlin::detail::jit

#endif  // QUORLIN_JIT_ENABLED

#endif  // QUORLIN_JIT_X86_H
