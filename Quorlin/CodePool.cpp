#include "CodePool.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace quorlin::detail {

namespace {

// Blocks start and end on this boundary, which the constant pools of the
// generated code rely on for their alignment.
constexpr std::size_t kGranule = 64;
// Shared chunks; a block of more than a quarter of this gets a chunk of its
// own, unmapped as soon as the block is released.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;
// int3: released code traps instead of running on into stale bytes.
constexpr unsigned char kTrap = 0xCC;

std::size_t roundUp(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

struct Chunk {
    unsigned char* writable = nullptr;
    const unsigned char* executable = nullptr;
    std::size_t size = 0;
    bool dedicated = false;
    int snapshot = -1;                        // the child's copy while a fork is under way
    std::map<std::size_t, std::size_t> free;  // offset -> length, neighbours merged
};

// Where the next executable view should go. An indirect call is predicted as
// fast as a call into the program's own code when its target lies within a
// few GB of the call; into memory where mmap puts new mappings, beside the
// shared libraries and far from the program, some processors (AMD Zen) spend
// a cycle or more on every call. So the views go below the program's code,
// one after another, where there is room; the system may place them elsewhere,
// which works as well, only slower to call.
void* executableHint(std::size_t size) {
    constexpr std::uintptr_t gap = std::uintptr_t{1} << 30;
    static const std::uintptr_t program = getauxval(AT_PHDR);
    static std::atomic<std::uintptr_t> used{0};
    if (program < 2 * gap) {
        return nullptr;  // a program loaded low: no room below it
    }
    const std::uintptr_t below = (program & ~(gap - 1)) - gap;
    const std::uintptr_t offset = used.fetch_add(size) + size;
    if (offset >= gap) {
        return nullptr;
    }
    // An address for mmap to try, never dereferenced here.
    return reinterpret_cast<void*>(below - offset);  // NOLINT(performance-no-int-to-ptr)
}

// One memory object, mapped read-write and read-execute; null when the system
// refuses either view.
Chunk* mapChunk(std::size_t size, bool dedicated) {
    const int fd = memfd_create("quorlin-code", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    void* writable = MAP_FAILED;
    void* executable = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
        writable = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (writable != MAP_FAILED) {
            executable = mmap(executableHint(size), size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
            if (executable == MAP_FAILED) {
                munmap(writable, size);
            }
        }
    }
    close(fd);  // the mappings keep the object alive
    if (executable == MAP_FAILED) {
        return nullptr;
    }
    auto* chunk = new (std::nothrow) Chunk;
    if (chunk == nullptr) {
        munmap(writable, size);
        munmap(executable, size);
        return nullptr;
    }
    chunk->writable = static_cast<unsigned char*>(writable);
    chunk->executable = static_cast<const unsigned char*>(executable);
    chunk->size = size;
    chunk->dedicated = dedicated;
    return chunk;
}

// A new memory object holding a copy of the chunk's contents; -1 when it
// cannot be made.
int snapshotChunk(const Chunk* chunk) {
    const int fd = memfd_create("quorlin-code", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    void* copy = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(chunk->size)) == 0) {
        copy = mmap(nullptr, chunk->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (copy == MAP_FAILED) {
        close(fd);
        return -1;
    }
    std::memcpy(copy, chunk->executable, chunk->size);
    munmap(copy, chunk->size);
    return fd;
}

// Maps the object `fd` over both views of the chunk, at the same addresses.
bool adoptSnapshot(Chunk* chunk, int fd) {
    return mmap(chunk->writable, chunk->size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                0) != MAP_FAILED &&
           mmap(const_cast<unsigned char*>(chunk->executable), chunk->size, PROT_READ | PROT_EXEC,
                MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
}

void unmapChunk(Chunk* chunk) {
    munmap(chunk->writable, chunk->size);
    munmap(const_cast<unsigned char*>(chunk->executable), chunk->size);
    delete chunk;
}

class Pool {
public:
    // Room for `size` bytes (a multiple of kGranule): the chunk and the offset,
    // or a null chunk.
    std::pair<Chunk*, std::size_t> allocate(std::size_t size) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (refused_) {
            return {nullptr, 0};
        }
        if (size > kChunkSize / 4) {
            Chunk* chunk =
                mapChunk(roundUp(size, static_cast<std::size_t>(sysconf(_SC_PAGESIZE))), true);
            if (chunk != nullptr) {
                try {
                    chunks_.push_back(chunk);
                } catch (...) {
                    unmapChunk(chunk);
                    return {nullptr, 0};
                }
            }
            return {chunk, 0};
        }
        for (Chunk* chunk : chunks_) {
            for (auto range = chunk->free.begin(); range != chunk->free.end(); ++range) {
                if (range->second >= size) {
                    return {chunk, take(chunk, range, size)};
                }
            }
        }
        Chunk* chunk = mapChunk(kChunkSize, false);
        if (chunk == nullptr) {
            return {nullptr, 0};
        }
        try {
            chunks_.push_back(chunk);
            chunk->free.emplace(0, kChunkSize);
        } catch (...) {
            unmapChunk(chunk);
            return {nullptr, 0};
        }
        return {chunk, take(chunk, chunk->free.begin(), size)};
    }

    void release(Chunk* chunk, std::size_t offset, std::size_t size) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (chunk->dedicated) {
            chunks_.erase(std::find(chunks_.begin(), chunks_.end(), chunk));
            unmapChunk(chunk);
            return;
        }
        std::memset(chunk->writable + offset, kTrap, size);
        auto& free = chunk->free;
        auto next = free.lower_bound(offset);
        if (next != free.end() && offset + size == next->first) {
            size += next->second;
            next = free.erase(next);
        }
        if (next != free.begin()) {
            const auto previous = std::prev(next);
            if (previous->first + previous->second == offset) {
                previous->second += size;
                return;
            }
        }
        try {
            free.emplace_hint(next, offset, size);
        } catch (...) {
            // Out of memory for the free list: the range stays unused.
        }
    }

    // fork() keeps the mappings shared with the parent, which would go on
    // writing new code over ranges that it has freed but the child still
    // runs, and the other way round. So before the fork, with the lock held
    // (code is written only under it), every chunk is copied into a new
    // memory object, which the child maps over its views at the same
    // addresses and the parent drops. A child without a copy of every chunk
    // places no new code (the interpreter runs). fork() takes longer by the
    // copy; posix_spawn, system and popen do not run these handlers.
    static void registerForkHandlers() {
        pthread_atfork(
            [] {
                Pool& self = pool();
                self.mutex_.lock();
                for (Chunk* chunk : self.chunks_) {
                    chunk->snapshot = snapshotChunk(chunk);
                }
            },
            [] {
                Pool& self = pool();
                for (Chunk* chunk : self.chunks_) {
                    if (chunk->snapshot >= 0) {
                        close(chunk->snapshot);
                    }
                    chunk->snapshot = -1;
                }
                self.mutex_.unlock();
            },
            [] {
                Pool& self = pool();
                for (Chunk* chunk : self.chunks_) {
                    if (chunk->snapshot < 0 || !adoptSnapshot(chunk, chunk->snapshot)) {
                        self.refused_ = true;
                    }
                    if (chunk->snapshot >= 0) {
                        close(chunk->snapshot);
                    }
                    chunk->snapshot = -1;
                }
                self.mutex_.unlock();
            });
    }

    static Pool& pool();

private:
    static std::size_t take(Chunk* chunk, std::map<std::size_t, std::size_t>::iterator range,
                            std::size_t size) {
        const std::size_t offset = range->first;
        const std::size_t rest = range->second - size;
        const auto hint = chunk->free.erase(range);
        if (rest > 0) {
            // Reuses the node just freed, so this does not allocate.
            chunk->free.emplace_hint(hint, offset + size, rest);
        }
        return offset;
    }

    std::mutex mutex_;
    std::vector<Chunk*> chunks_;  // shared chunks stay mapped for the process
    bool refused_ = false;        // no new code in this process
};

// Never destroyed, so that expressions destroyed during exit can still
// release their code.
Pool& Pool::pool() {
    static Pool* const instance = [] {
        auto* created = new Pool;
        registerForkHandlers();
        return created;
    }();
    return *instance;
}

Pool& pool() { return Pool::pool(); }

}  // namespace

CodeBlock::CodeBlock(void* chunk, std::size_t offset, std::size_t size, const void* executable)
    : chunk_(chunk), offset_(offset), size_(size), executable_(executable) {}

CodeBlock::~CodeBlock() { pool().release(static_cast<Chunk*>(chunk_), offset_, size_); }

std::unique_ptr<CodeBlock> CodeBlock::place(const void* code, std::size_t size) noexcept {
    const std::size_t rounded = roundUp(size == 0 ? 1 : size, kGranule);
    try {
        const auto [chunk, offset] = pool().allocate(rounded);
        if (chunk == nullptr) {
            return nullptr;
        }
        std::memcpy(chunk->writable + offset, code, size);
        std::memset(chunk->writable + offset + size, kTrap, rounded - size);
        std::unique_ptr<CodeBlock> block(
            new (std::nothrow) CodeBlock(chunk, offset, rounded, chunk->executable + offset));
        if (block == nullptr) {
            pool().release(chunk, offset, rounded);
        }
        return block;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace quorlin::detail
