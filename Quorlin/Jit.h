// Machine code for an analysed program, where the build and the processor
// allow it.
#ifndef QUORLIN_JIT_H
#define QUORLIN_JIT_H

#include <cstddef>
#include <memory>

#include "Analysis.h"
#include "Expression.h"

namespace quorlin::detail {

/// result[i] = f(x[i], y[i]) for i < count.
using BatchFunction = void (*)(const double* x, const double* y, double* result, std::size_t count);

/// Generated code for one program; the memory is freed with the object.
class MachineCode {
public:
    virtual ~MachineCode() = default;

    /// The single-point function; its context argument is not used.
    virtual PointFunction point() const noexcept = 0;

    /// The loop over arrays.
    virtual BatchFunction batch() const noexcept = 0;
};

/// Code for `analysis` (which must be valid), or null when none can be made
/// here (no code generator in the build, another processor, executable memory
/// refused, a program beyond the generator's limits). Never throws.
std::unique_ptr<MachineCode> generateMachineCode(const Analysis& analysis) noexcept;

}  // namespace quorlin::detail

#endif  // QUORLIN_JIT_H
