// Executable memory for generated code, never writable and executable at
// once: each chunk is one memory object mapped twice, a read-write view where
// code is written and a read-execute view where it runs. Code is written once,
// before it is published, so no protection ever changes under a running thread.
#ifndef QUORLIN_CODE_POOL_H
#define QUORLIN_CODE_POOL_H

#include <cstddef>
#include <memory>

namespace quorlin::detail {

/// Code placed in executable memory; the memory goes back to the pool when
/// the object is destroyed.
class CodeBlock {
public:
    CodeBlock(const CodeBlock&) = delete;
    CodeBlock& operator=(const CodeBlock&) = delete;
    ~CodeBlock();

    /// The first byte of the code in the read-execute view.
    const void* executable() const noexcept { return executable_; }

    /// Bytes of the code as placed (a multiple of the pool's granule).
    std::size_t size() const noexcept { return size_; }

    /// Copies `size` bytes of code (position-independent: it runs at another
    /// address than the one it was assembled at) into the process-wide pool.
    /// Null when the system refuses executable memory. Thread-safe; never
    /// throws.
    static std::unique_ptr<CodeBlock> place(const void* code, std::size_t size) noexcept;

private:
    CodeBlock(void* chunk, std::size_t offset, std::size_t size, const void* executable);

    void* chunk_;
    std::size_t offset_;
    std::size_t size_;
    const void* executable_;
};

}  // namespace quorlin::detail

#endif  // QUORLIN_CODE_POOL_H
