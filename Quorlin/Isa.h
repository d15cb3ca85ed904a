// The processor's features, and the vector instruction sets that batches may
// use: what the processor has,
// capped by the environment variable QUORLIN_ISA ("sse2", "avx2" or
// "avx512"), which is read once per process. Any other value, or none, sets
// no cap.
#ifndef QUORLIN_ISA_H
#define QUORLIN_ISA_H

namespace quorlin::detail {

/// Ordered by width: Sse2 two doubles, Avx2 four (with FMA), Avx512 eight.
enum class Isa { Sse2, Avx2, Avx512 };

/// The widest set that the processor has (Avx2 needs AVX2 and FMA, Avx512
/// AVX-512F as well).
Isa processorIsa() noexcept;

/// What the processor (and its operating system) supports, probed once:
/// the library's one place that asks the processor. False on other
/// architectures.
bool processorHasSse41() noexcept;
bool processorHasAvx() noexcept;
bool processorHasAvx2() noexcept;
bool processorHasAvx512() noexcept;

/// The cap that QUORLIN_ISA sets; Avx512 when it sets none.
Isa isaCap() noexcept;

/// The narrower of the two: what batches use.
Isa isaInUse() noexcept;

/// "sse2", "avx2" or "avx512".
const char* isaName(Isa isa) noexcept;

/// Lanes of doubles in one vector of `isa`.
constexpr int isaLanes(Isa isa) { return isa == Isa::Sse2 ? 2 : isa == Isa::Avx2 ? 4 : 8; }

}  // namespace quorlin::detail

#endif  // QUORLIN_ISA_H
