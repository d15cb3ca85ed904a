#include "Jit.h"

namespace quorlin::detail {

std::unique_ptr<MachineCode> generateMachineCode(const Analysis&) noexcept { return nullptr; }

}  // namespace quorlin::detail
