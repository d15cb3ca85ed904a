/*
 * Picks the instruction set level to run with: the lower of what the processor offers and what the
 * QUORLIN_ISA environment variable allows. Processor features are probed once, and each result is
 * kept in a function-local static, so later calls agree and changing the variable after the first
 * read has no effect.
 */
#include "Isa.h"

#include <cstdlib>
#include <cstring>

namespace quorlin::detail {

namespace {

struct Features {
    bool sse41 = false;
    bool avx = false;
    bool avx2 = false;
    bool fma = false;
    bool avx512 = false;
};

Features probe() noexcept {
    Features features;
#if defined(__x86_64__) && defined(__GNUC__)
    // Needed before the queries below in case this runs ahead of static constructors. Other builds
    // leave every flag false, which gives Sse2.
    __builtin_cpu_init();
    features.sse41 = __builtin_cpu_supports("sse4.1") != 0;
    features.avx = __builtin_cpu_supports("avx") != 0;
    features.avx2 = __builtin_cpu_supports("avx2") != 0;
    features.fma = __builtin_cpu_supports("fma") != 0;
    features.avx512 = __builtin_cpu_supports("avx512f") != 0;
#endif
    return features;
}

const Features& features() noexcept {
    static const Features probed = probe();
    return probed;
}

Isa detect() noexcept {
    // AVX2 without FMA counts as Sse2 here, although processorHasAvx2() still returns true.
    const bool avx2 = features().avx2 && features().fma;
    if (avx2 && features().avx512) {
        return Isa::Avx512;
    }
    return avx2 ? Isa::Avx2 : Isa::Sse2;
}

Isa readCap() noexcept {
    const char* value = std::getenv("QUORLIN_ISA");
    if (value == nullptr) {
        return Isa::Avx512;
    }
    if (std::strcmp(value, "sse2") == 0) {
        return Isa::Sse2;
    }
    if (std::strcmp(value, "avx2") == 0) {
        return Isa::Avx2;
    }
    // An unrecognised value, even "AVX2" in capitals, sets no cap.
    return Isa::Avx512;
}

}  // namespace

bool processorHasSse41() noexcept { return features().sse41; }
bool processorHasAvx() noexcept { return features().avx; }
bool processorHasAvx2() noexcept { return features().avx2; }
bool processorHasAvx512() noexcept { return features().avx512; }

Isa processorIsa() noexcept {
    static const Isa isa = detect();
    return isa;
}

Isa isaCap() noexcept {
    static const Isa cap = readCap();
    return cap;
}

Isa isaInUse() noexcept {
    // Relies on Isa's values ascending from Sse2 to Avx512.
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
