/*
 * Settles the vector width for batches as the lower of processor support and environment cap, each
 * worked out on first request and kept in a function-local static.
 */
#include "Isa.h"

#include <cstdlib>
#include <cstring>

namespace quorlin::detail {

namespace {

Isa detect() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    // Fills the data __builtin_cpu_supports reads, in case this runs before static constructors.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
    if (avx2 && __builtin_cpu_supports("avx512f") != 0) {
        return Isa::Avx512;
    }
    return avx2 ? Isa::Avx2 : Isa::Sse2;
#else
    return Isa::Sse2;
#endif
}

Isa readCap() noexcept {
    const char* value = std::getenv("QUORLIN_ISA");
    if (value == nullptr) {
        return Isa::Avx512;
    }
    // The match is exact and case-sensitive, so "AVX2" sets no cap.
    if (std::strcmp(value, "sse2") == 0) {
        return Isa::Sse2;
    }
    if (std::strcmp(value, "avx2") == 0) {
        return Isa::Avx2;
    }
    return Isa::Avx512;
}

}  // namespace

Isa processorIsa() noexcept {
    static const Isa isa = detect();
    return isa;
}

Isa isaCap() noexcept {
    static const Isa cap = readCap();
    return cap;
}

Isa isaInUse() noexcept {
    // Relies on the enumerators' order: an Avx512 processor capped at Avx2 gives Avx2.
    static const Isa isa = processorIsa() < isaCap() ? processorIsa() : isaCap();
    return isa;
}

const char* isaName(Isa isa) noexcept {
    switch (isa) {
        case Isa::Sse2: return "sse2";
        case Isa::Avx2: return "avx2";
        default: return "avx512";
    }
}

}  // namespace quorlin::detail
