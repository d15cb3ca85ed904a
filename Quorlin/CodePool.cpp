#include "CodePool.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace quorlin::detail {

namespace {

// Blocks start and end on this boundary, which the constant pools of the
// generated code rely on for their alignment.
constexpr std::size_t kGranule = 64;
// Shared chunks; a block of more than a quarter of this gets a chunk of its
// own, unmapped as soon as the block is released.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;
constexpr std::size_t kGranules = kChunkSize / kGranule;
constexpr std::size_t kWords = kGranules / 64;
// int3: released code traps instead of running on into stale bytes.
constexpr unsigned char kTrap = 0xCC;
// memfd_create's flag for an executable memory object, which kernels from
// 6.3 on want to be told (older ones refuse the unknown flag).
constexpr unsigned kMemfdExec = 0x0010U;

struct Traps {
    unsigned char bytes[4096];
};
constexpr Traps makeTraps() {
    Traps traps{};
    for (unsigned char& byte : traps.bytes) {
        byte = kTrap;
    }
    return traps;
}
constexpr Traps kTraps = makeTraps();

std::size_t roundUp(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// Whether a file may reach `end` bytes: past RLIMIT_FSIZE the kernel raises
// SIGXFSZ, which ends the process unless it is handled.
bool withinFileLimit(std::uint64_t end) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return false;
    }
    return limit.rlim_cur == RLIM_INFINITY || end <= limit.rlim_cur;
}

// pwrite() of all `size` bytes; the caller has checked the file size limit.
bool rawWrite(int fd, const void* data, std::size_t size, std::uint64_t at) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = pwrite(fd, bytes, size, static_cast<off_t>(at));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        const auto count = static_cast<std::size_t>(written);
        bytes += count;
        size -= count;
        at += count;
    }
    return true;
}

bool rawTraps(int fd, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const std::size_t part = std::min(size, sizeof kTraps.bytes);
        if (!rawWrite(fd, kTraps.bytes, part, at)) {
            return false;
        }
        size -= part;
        at += part;
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t size, std::uint64_t at) {
    return withinFileLimit(at + size) && rawWrite(fd, data, size, at);
}

// `size` bytes of code followed by traps up to `total` bytes, in one write
// where the block is small (a system call costs about as much as building a
// small expression).
bool writeBlock(int fd, const void* code, std::size_t size, std::size_t total, std::uint64_t at) {
    if (!withinFileLimit(at + total)) {
        return false;
    }
    if (total <= sizeof kTraps.bytes) {
        unsigned char staged[sizeof kTraps.bytes];
        std::memcpy(staged, code, size);
        std::memset(staged + size, kTrap, total - size);
        return rawWrite(fd, staged, total, at);
    }
    return rawWrite(fd, code, size, at) && rawTraps(fd, total - size, at + size);
}

// A new memory object of `size` bytes, or -1.
int makeMemory(std::uint64_t size) {
    if (!withinFileLimit(size)) {
        return -1;
    }
    static std::atomic<bool> withoutExecFlag{false};
    int fd = -1;
    if (!withoutExecFlag.load(std::memory_order_relaxed)) {
        fd = memfd_create("quorlin-code", MFD_CLOEXEC | kMemfdExec);
        if (fd < 0 && errno == EINVAL) {
            withoutExecFlag.store(true, std::memory_order_relaxed);
        }
    }
    if (fd < 0 && withoutExecFlag.load(std::memory_order_relaxed)) {
        fd = memfd_create("quorlin-code", MFD_CLOEXEC);
    }
    if (fd < 0) {
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::uintptr_t randomBits() {
    std::uintptr_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
        return value;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uintptr_t>(now.tv_nsec) * 0x9E3779B97F4A7C15U ^
           reinterpret_cast<std::uintptr_t>(&now);
}

// Where the next executable view should go. An indirect call is predicted as
// fast as a call into the program's own code when its target lies within a
// few GB of the call; into memory where mmap puts new mappings, beside the
// shared libraries and far from the program, some processors (AMD Zen) spend
// a cycle or more on every call. So each view goes at a random page of the
// gigabyte below the gigabyte under the program's code, so that one address
// of the program does not give away where the code is; the system may place
// it elsewhere when that room is taken, which works as well, only slower to
// call.
void* executableHint(std::size_t size) {
    constexpr std::uintptr_t gap = std::uintptr_t{1} << 30;
    constexpr std::uintptr_t page = 4096;
    const std::uintptr_t program = getauxval(AT_PHDR);
    if (program < 3 * gap || size >= gap) {
        return nullptr;  // a program loaded low: no room below it
    }
    const std::uintptr_t window = (program & ~(gap - 1)) - 2 * gap;
    const std::uintptr_t pages = (gap - size) / page;
    // An address for mmap to try, never dereferenced here.
    return reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
        window + randomBits() % pages * page);
}

struct Chunk {
    const unsigned char* executable = nullptr;
    std::size_t size = 0;
    std::uint64_t offset = 0;  // in the pool's memory object
    bool dedicated = false;
    bool frozen = false;  // shared with a forked process: never written again
    std::size_t freeGranules = 0;
    std::size_t staleGranules = 0;
    std::uint64_t used[kWords] = {};   // one bit per granule
    std::uint64_t stale[kWords] = {};  // released, not yet overwritten with traps
};

bool bitOf(const std::uint64_t* bits, std::size_t index) {
    return ((bits[index / 64] >> (index % 64)) & 1U) != 0;
}

// Sets or clears `count` bits from `first`; the number of bits changed.
std::size_t setBits(std::uint64_t* bits, std::size_t first, std::size_t count, bool value) {
    std::size_t changed = 0;
    for (std::size_t index = first; index < first + count; ++index) {
        const std::uint64_t bit = std::uint64_t{1} << (index % 64);
        std::uint64_t& word = bits[index / 64];
        if (((word & bit) != 0) != value) {
            word ^= bit;
            ++changed;
        }
    }
    return changed;
}

// The first granule of `count` free ones in a row, or kGranules.
std::size_t findRun(const Chunk& chunk, std::size_t count) {
    std::size_t run = 0;
    std::size_t start = 0;
    for (std::size_t word = 0; word < kWords; ++word) {
        const std::uint64_t used = chunk.used[word];
        if (used == 0) {
            if (run == 0) {
                start = word * 64;
            }
            run += 64;
            if (run >= count) {
                return start;
            }
            continue;
        }
        if (used == ~std::uint64_t{0}) {
            run = 0;
            continue;
        }
        for (std::size_t bit = 0; bit < 64; ++bit) {
            if (((used >> bit) & 1U) != 0) {
                run = 0;
            } else {
                if (run == 0) {
                    start = word * 64 + bit;
                }
                if (++run >= count) {
                    return start;
                }
            }
        }
    }
    return kGranules;
}

// Released code is overwritten with traps by the write of the next block
// placed at or just before it; past this many such granules in a chunk, they
// are all overwritten at once.
constexpr std::size_t kStaleLimit = 256;

// The process-wide pool. Shared chunks are consecutive ranges of one memory
// object, which stays open so that code is written with pwrite(); a large
// block gets a memory object of its own, written before it is mapped and
// closed at once. Code is written and overwritten only under the lock. The
// pool's own bookkeeping allocates nothing when a block is released, so
// running out of memory can lose no range.
class Pool {
public:
    struct Placed {
        Chunk* chunk = nullptr;
        std::size_t offset = 0;
    };

    Placed place(const void* code, std::size_t size, std::size_t rounded) noexcept {
        if (orphaned_.load(std::memory_order_acquire)) {
            return {};
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        applyPendingFreeze();
        if (refused_) {
            return {};
        }
        try {
            chunks_.reserve(chunks_.size() + 1);
        } catch (...) {
            return {};
        }
        if (rounded > kChunkSize / 4) {
            return placeDedicated(code, size, rounded);
        }
        const std::size_t granules = rounded / kGranule;
        Chunk* chosen = nullptr;
        std::size_t first = kGranules;
        for (Chunk* chunk : chunks_) {
            if (!chunk->dedicated && !chunk->frozen && chunk->freeGranules >= granules) {
                first = findRun(*chunk, granules);
                if (first != kGranules) {
                    chosen = chunk;
                    break;
                }
            }
        }
        if (chosen == nullptr) {
            chosen = addChunk();
            if (chosen == nullptr) {
                return {};
            }
            first = 0;
        }
        // Released code right behind the block is overwritten with traps by
        // the same write.
        std::size_t end = first + granules;
        while (end < kGranules && bitOf(chosen->stale, end)) {
            ++end;
        }
        const std::size_t offset = first * kGranule;
        if (!writeBlock(fd_, code, size, (end - first) * kGranule, chosen->offset + offset)) {
            return {};  // the range stays free; nothing runs its bytes
        }
        chosen->staleGranules -= setBits(chosen->stale, first, end - first, false);
        chosen->freeGranules -= setBits(chosen->used, first, granules, true);
        return {chosen, offset};
    }

    void release(Chunk* chunk, std::size_t offset, std::size_t size) noexcept {
        if (orphaned_.load(std::memory_order_acquire)) {
            return;  // the lock may be held for ever: the code is left in place
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        applyPendingFreeze();
        if (chunk->dedicated) {
            chunks_.erase(std::find(chunks_.begin(), chunks_.end(), chunk));
            munmap(const_cast<unsigned char*>(chunk->executable), chunk->size);
            delete chunk;
            return;
        }
        if (chunk->frozen) {
            return;  // another process may still run it
        }
        const std::size_t first = offset / kGranule;
        const std::size_t granules = size / kGranule;
        chunk->freeGranules += setBits(chunk->used, first, granules, false);
        chunk->staleGranules += setBits(chunk->stale, first, granules, true);
        if (chunk->staleGranules > kStaleLimit) {
            clearStale(*chunk);
        }
    }

    // fork() keeps the mappings shared with the parent, which would go on
    // writing new code over ranges that it has freed but the child still
    // runs, and the other way round. So before the fork, with the lock held,
    // the shared chunks are copied into one new memory object, which the
    // child maps over its views at the same addresses and the parent drops.
    // When the copy cannot be made (no descriptor, no memory, a file size
    // limit), both processes freeze the chunks they share: neither writes
    // into them again nor reuses their free ranges, and new code goes into
    // new chunks of each process's own. A fork that cannot take the lock
    // (from a signal handler, say, while another thread places code) gives a
    // child that makes no code at all, and the parent freezes the chunks as
    // soon as it next holds the lock. fork() takes longer by the copy;
    // posix_spawn, system and popen do not run these handlers.
    static bool registerForkHandlers() {
        return pthread_atfork([] { pool().prepareFork(); }, [] { pool().afterForkInParent(); },
                              [] { pool().afterForkInChild(); }) == 0;
    }

    static Pool& pool();

private:
    Placed placeDedicated(const void* code, std::size_t size, std::size_t rounded) {
        const std::size_t bytes = roundUp(rounded, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
        const int fd = makeMemory(bytes);
        if (fd < 0) {
            return {};
        }
        void* executable = MAP_FAILED;
        if (writeBlock(fd, code, size, rounded, 0)) {
            executable =
                mmap(executableHint(bytes), bytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        }
        close(fd);  // the mapping keeps the object alive
        if (executable == MAP_FAILED) {
            return {};
        }
        auto* chunk = new (std::nothrow) Chunk;
        if (chunk == nullptr) {
            munmap(executable, bytes);
            return {};
        }
        chunk->executable = static_cast<const unsigned char*>(executable);
        chunk->size = bytes;
        chunk->dedicated = true;
        chunks_.push_back(chunk);  // room was reserved
        return {chunk, 0};
    }

    // A new shared chunk at the end of the memory object (room in chunks_
    // was reserved), or null.
    Chunk* addChunk() {
        if (fd_ < 0) {
            fd_ = makeMemory(0);
            fileSize_ = 0;
            if (fd_ < 0) {
                return nullptr;
            }
        }
        const std::uint64_t offset = fileSize_;
        if (!withinFileLimit(offset + kChunkSize) ||
            ftruncate(fd_, static_cast<off_t>(offset + kChunkSize)) != 0) {
            return nullptr;
        }
        void* executable = mmap(executableHint(kChunkSize), kChunkSize, PROT_READ | PROT_EXEC,
                                MAP_SHARED, fd_, static_cast<off_t>(offset));
        auto* chunk = executable == MAP_FAILED ? nullptr : new (std::nothrow) Chunk;
        if (chunk == nullptr) {
            if (executable != MAP_FAILED) {
                munmap(executable, kChunkSize);
            }
            if (ftruncate(fd_, static_cast<off_t>(offset)) != 0) {
                // Left longer: the next chunk takes the same range.
            }
            return nullptr;
        }
        fileSize_ = offset + kChunkSize;
        chunk->executable = static_cast<const unsigned char*>(executable);
        chunk->size = kChunkSize;
        chunk->offset = offset;
        chunk->freeGranules = kGranules;
        chunks_.push_back(chunk);
        return chunk;
    }

    // Overwrites every released range of the chunk with traps.
    void clearStale(Chunk& chunk) const {
        if (!withinFileLimit(chunk.offset + chunk.size)) {
            return;
        }
        for (std::size_t first = 0; first < kGranules;) {
            if (!bitOf(chunk.stale, first)) {
                ++first;
                continue;
            }
            std::size_t end = first;
            while (end < kGranules && bitOf(chunk.stale, end)) {
                ++end;
            }
            if (rawTraps(fd_, (end - first) * kGranule, chunk.offset + first * kGranule)) {
                chunk.staleGranules -= setBits(chunk.stale, first, end - first, false);
            }
            first = end;
        }
    }

    bool sharedWithChild(const Chunk* chunk) const { return !chunk->dedicated && !chunk->frozen; }

    void freezeShared() {
        for (Chunk* chunk : chunks_) {
            chunk->frozen = true;  // dedicated chunks are never written again anyway
        }
    }

    void applyPendingFreeze() {
        if (freezePending_.load(std::memory_order_relaxed) &&
            freezePending_.exchange(false, std::memory_order_acquire)) {
            freezeShared();
        }
    }

    // The lock, tried for up to a second: a fork from a signal handler may
    // have interrupted the thread that holds it.
    bool lockForFork() {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (mutex_.try_lock()) {
                return true;
            }
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long long waited =
                (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
            if (waited > 1000000000LL) {
                return false;
            }
            const timespec pause{0, 50000};
            nanosleep(&pause, nullptr);
        }
    }

    // A copy of every chunk shared with the child, at the same offsets, or -1.
    int makeSnapshot() const {
        if (std::none_of(chunks_.begin(), chunks_.end(),
                         [this](const Chunk* chunk) { return sharedWithChild(chunk); })) {
            return -1;
        }
        const int fd = makeMemory(fileSize_);
        if (fd < 0) {
            return -1;
        }
        for (const Chunk* chunk : chunks_) {
            if (sharedWithChild(chunk) &&
                !writeAll(fd, chunk->executable, chunk->size, chunk->offset)) {
                close(fd);
                return -1;
            }
        }
        return fd;
    }

    void prepareFork() {
        forkLocked_ = lockForFork();
        snapshot_ = -1;
        if (!forkLocked_) {
            return;
        }
        applyPendingFreeze();
        snapshot_ = makeSnapshot();
        if (snapshot_ < 0) {
            freezeShared();
        }
    }

    void afterForkInParent() {
        if (!forkLocked_) {
            freezePending_.store(true, std::memory_order_release);
            return;
        }
        if (snapshot_ >= 0) {
            close(snapshot_);
        }
        snapshot_ = -1;
        mutex_.unlock();
    }

    void afterForkInChild() {
        if (!forkLocked_) {
            orphaned_.store(true, std::memory_order_release);
            return;
        }
        if (fd_ >= 0) {
            close(fd_);  // the parent's: never written from here
        }
        fd_ = -1;
        if (snapshot_ < 0) {
            fileSize_ = 0;  // every shared chunk is frozen; new ones go into a new object
        } else {
            for (Chunk* chunk : chunks_) {
                if (sharedWithChild(chunk) &&
                    mmap(const_cast<unsigned char*>(chunk->executable), chunk->size,
                         PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, snapshot_,
                         static_cast<off_t>(chunk->offset)) == MAP_FAILED) {
                    chunk->frozen = true;
                }
            }
            fd_ = snapshot_;  // of the parent's size, with the same offsets
        }
        snapshot_ = -1;
        mutex_.unlock();
    }

    std::mutex mutex_;
    std::vector<Chunk*> chunks_;  // shared chunks stay mapped for the process
    int fd_ = -1;                 // the shared chunks' memory object
    std::uint64_t fileSize_ = 0;
    bool refused_ = false;  // no new code in this process
    // State of the fork under way on this thread (a child's only thread is
    // a copy of it), so that forks on two threads at once keep theirs apart.
    static thread_local bool forkLocked_;
    static thread_local int snapshot_;
    std::atomic<bool> freezePending_{false};
    std::atomic<bool> orphaned_{false};  // a child forked without the lock
};

thread_local bool Pool::forkLocked_ = false;
thread_local int Pool::snapshot_ = -1;

// Made on first use and never destroyed, so that expressions built or
// destroyed during static initialisation or exit can still place and release
// code. Without fork handlers no code is made, since a child would share
// every chunk with its parent.
Pool& Pool::pool() {
    static Pool* const instance = [] {
        auto* created = new Pool;
        created->refused_ = !registerForkHandlers();
        return created;
    }();
    return *instance;
}

}  // namespace

CodeBlock::CodeBlock(void* chunk, std::size_t offset, std::size_t size, const void* executable)
    : chunk_(chunk), offset_(offset), size_(size), executable_(executable) {}

CodeBlock::~CodeBlock() { Pool::pool().release(static_cast<Chunk*>(chunk_), offset_, size_); }

std::unique_ptr<CodeBlock> CodeBlock::place(const void* code, std::size_t size) noexcept {
    if (size > (std::size_t{1} << 40)) {
        return nullptr;
    }
    const std::size_t rounded = roundUp(size == 0 ? 1 : size, kGranule);
    Pool* pool = nullptr;
    try {
        pool = &Pool::pool();
    } catch (...) {
        return nullptr;
    }
    const Pool::Placed placed = pool->place(code, size, rounded);
    if (placed.chunk == nullptr) {
        return nullptr;
    }
    std::unique_ptr<CodeBlock> block(new (std::nothrow) CodeBlock(
        placed.chunk, placed.offset, rounded, placed.chunk->executable + placed.offset));
    if (block == nullptr) {
        pool->release(placed.chunk, placed.offset, rounded);
    }
    return block;
}

}  // namespace quorlin::detail
