// Executable memory for generated code, never writable while code can run:
// code lives in memory objects (memfd) that are mapped read-execute only, and
// is written into the object with pwrite() before it is published, so no
// protection ever changes under a running thread and no writable view of code
// exists at any time.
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
    /// Null when the system refuses executable memory or a resource limit is
    /// in the way. Thread-safe; never throws, never raises a signal.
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
