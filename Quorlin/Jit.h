// Machine code for an analysed program, where the build and the processor
// allow it.
#ifndef QUORLIN_JIT_H
#define QUORLIN_JIT_H

#include <cstddef>
#include <memory>

#include "Analysis.h"
#include "Expression.h"

// Defined where this build makes machine code (on x86-64 Linux with xbyak);
// the generator's files hold nothing otherwise.
#if defined(QUORLIN_HAVE_JIT) && defined(__x86_64__) && defined(__linux__)
#define QUORLIN_JIT_ENABLED 1
#endif

namespace quorlin::detail {

/// result[i] = f(x[i], y[i]) for i < count.
using BatchFunction = void (*)(const double* x, const double* y, double* result, std::size_t count);

/// result[i] = f(columns[0][i], columns[1][i], ...) for i < count / lanes *
/// lanes (whole vectors only: the caller does the last points).
using ColumnsFunction = void (*)(const double* const* columns, double* result, std::size_t count);

/// Generated code for one program; the memory is freed with the object.
class MachineCode {
public:
    virtual ~MachineCode() = default;

    /// Programs of up to two variables take x and y: the single-point
    /// function (its context argument is not used) and the loop over arrays;
    /// null for more variables.
    virtual PointFunction point() const noexcept = 0;
    virtual BatchFunction batch() const noexcept = 0;

    /// Programs of more variables take a pointer to the values (the context
    /// argument is not used) or to the columns; null for up to two.
    virtual ValuesFunction values() const noexcept = 0;
    virtual ColumnsFunction columns() const noexcept = 0;

    /// Bytes of executable memory that the code holds, constants included.
    virtual std::size_t codeSize() const noexcept = 0;

    /// Bytes of stack that the single-point and the batch function's frames
    /// take (besides the calls they make).
    virtual std::size_t pointFrameBytes() const noexcept = 0;
    virtual std::size_t batchFrameBytes() const noexcept = 0;

    /// Points per vector of the loop: 2 (SSE2), 4 (AVX) or 8 (AVX-512).
    virtual std::size_t lanes() const noexcept = 0;
};

/// The vector instructions of the batch loop: the widest that the processor
/// has and QUORLIN_ISA allows (Isa.h), or one of them by name (for tests; a
/// set the processor lacks gives no code).
enum class VectorCode { Best, Sse2, Avx, Avx512 };

/// The largest programs that get code: more steps than this, more values
/// live on the stack at once, or more bytes of code, and the interpreter
/// takes over. The live values that do not fit in registers live in the
/// generated functions' stack frames, up to 64 bytes each in the batch loop
/// (so at most 512 KB of the calling thread's stack).
constexpr std::size_t kMaxMachineCodeSteps = std::size_t{1} << 20;
constexpr std::size_t kMaxMachineCodeLiveValues = 8192;
constexpr std::size_t kMaxMachineCodeBytes = std::size_t{32} << 20;

/// Code for `analysis` (which must be valid), or null when none can be made
/// here (no code generator in the build, another processor, executable memory
/// refused, a program beyond the generator's limits). Never throws.
std::unique_ptr<MachineCode> generateMachineCode(const Analysis& analysis) noexcept;
std::unique_ptr<MachineCode> generateMachineCode(const Analysis& analysis,
                                                 VectorCode vector) noexcept;

/// True when this build has the code generator.
bool machineCodeBuilt() noexcept;

}  // namespace quorlin::detail

#endif  // QUORLIN_JIT_H
