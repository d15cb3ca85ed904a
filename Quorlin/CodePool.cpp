#include "CodePool.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
// How far a release measures the free run it joins, each way.
constexpr std::size_t kRunScan = 512;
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
// The limit is read on every construction, by getrlimit's own system call
// where the system has it: it costs half of prlimit64, which the C library's
// getrlimit() makes, and keeps the identity check below within the cost of a
// construction.
bool withinFileLimit(std::uint64_t end) {
    rlimit limit{};
#ifdef SYS_getrlimit
    if (syscall(SYS_getrlimit, RLIMIT_FSIZE, &limit) != 0 && getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return false;
    }
#else
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return false;
    }
#endif
    return limit.rlim_cur == RLIM_INFINITY || end <= limit.rlim_cur;
}

// Holds off thread cancellation while the pool's lock is held or its state
// is half changed: pwrite, close and nanosleep are cancellation points, and
// unwinding out of them would leave the lock held (and end the program, from
// the noexcept functions below).
class NoCancellation {
public:
    NoCancellation() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved_); }
    ~NoCancellation() {
        int ignored = 0;
        pthread_setcancelstate(saved_, &ignored);
    }
    NoCancellation(const NoCancellation&) = delete;
    NoCancellation& operator=(const NoCancellation&) = delete;

private:
    int saved_ = PTHREAD_CANCEL_ENABLE;
};

// pwrite() of all `size` bytes; the caller has checked the file size limit.
// A write cut short is not continued: it may have stopped at a limit lowered
// since the check, and a write past that limit raises SIGXFSZ.
bool rawWrite(int fd, const void* data, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const ssize_t written = pwrite(fd, data, size, static_cast<off_t>(at));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        return written == static_cast<ssize_t>(size);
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

std::uintptr_t randomBits();

// A new memory object of `size` bytes, or -1. Its mode is 0, so that no other
// process can open it through /proc/PID/fd (the pool writes through the
// descriptor it has, which the mode does not restrict). Its file position,
// which nothing here moves, is set to `tag`: a descriptor whose position is
// not the tag is not this object's.
int makeMemory(std::uint64_t size, std::uint64_t* tag = nullptr) {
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
    const std::uint64_t position = (randomBits() >> 2) | (std::uint64_t{1} << 40);
    if (fchmod(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        (tag != nullptr &&
         lseek(fd, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(position))) {
        close(fd);
        return -1;
    }
    if (tag != nullptr) {
        *tag = position;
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
    bool frozen = false;  // shared with another process: never written again
    std::size_t freeGranules = 0;
    std::size_t staleGranules = 0;
    // No run of free granules is longer than this: lowered when a search
    // fails, raised to the run a release makes, so that a chunk without room
    // is passed over without a search.
    std::size_t longestFree = 0;
    std::uint64_t used[kWords] = {};   // one bit per granule
    std::uint64_t stale[kWords] = {};  // released, not yet overwritten with traps
};

std::size_t lowZeros(std::uint64_t word) { return static_cast<std::size_t>(__builtin_ctzll(word)); }
std::size_t highZeros(std::uint64_t word) {
    return static_cast<std::size_t>(__builtin_clzll(word));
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

// How many bits equal to `value` follow in a row from `index` on, and end in
// a row just before `index`, a word at a time; a count of `limit` or more
// means at least that many (the scan stops there).
std::size_t runFrom(const std::uint64_t* bits, std::size_t index, bool value,
                    std::size_t limit = kGranules) {
    const std::uint64_t flip = value ? ~std::uint64_t{0} : 0;
    std::size_t count = 0;
    while (index < kGranules && count < limit) {
        const std::uint64_t other = (bits[index / 64] ^ flip) >> (index % 64);
        if (other != 0) {
            return count + lowZeros(other);
        }
        count += 64 - index % 64;
        index += 64 - index % 64;
    }
    return count;
}

std::size_t runBefore(const std::uint64_t* bits, std::size_t index, bool value,
                      std::size_t limit = kGranules) {
    const std::uint64_t flip = value ? ~std::uint64_t{0} : 0;
    std::size_t count = 0;
    while (index > 0 && count < limit) {
        const std::size_t last = (index - 1) % 64;
        const std::uint64_t other = (bits[(index - 1) / 64] ^ flip) << (63 - last);
        if (other != 0) {
            return count + highZeros(other);
        }
        count += last + 1;
        index -= last + 1;
    }
    return count;
}

// The first granule of `count` free ones in a row, or kGranules; a word at a
// time: a run across words is carried from the free granules at the top of
// one word to those at the bottom of the next, and a shorter run inside a
// word is found by shifting the word's free bits onto themselves (after
// which bit i is set where granules i to i+count-1 are all free).
std::size_t findRun(const Chunk& chunk, std::size_t count) {
    std::size_t run = 0;  // free granules just below the current word
    std::size_t start = 0;
    for (std::size_t word = 0; word < kWords; ++word) {
        const std::uint64_t used = chunk.used[word];
        const std::size_t base = word * 64;
        if (used == 0) {
            if (run == 0) {
                start = base;
            }
            run += 64;
            if (run >= count) {
                return start;
            }
            continue;
        }
        if (run + lowZeros(used) >= count) {
            return run == 0 ? base : start;
        }
        if (count < 64) {
            std::uint64_t free = ~used;
            for (std::size_t length = 1; length < count && free != 0;) {
                const std::size_t shift = std::min(length, count - length);
                free &= free >> shift;
                length += shift;
            }
            if (free != 0) {
                return base + lowZeros(free);
            }
        }
        run = highZeros(used);
        start = base + 64 - run;
    }
    return kGranules;
}

// Released code is overwritten with traps by the write of the next block
// placed at or just before it; past this many such granules in a chunk, they
// are all overwritten at once.
constexpr std::size_t kStaleLimit = 256;

// A word that fork() clears in the child, whatever makes the child (fork,
// _Fork, clone without CLONE_VM): while it is set, this process is the one
// that made the pool's shared chunks, or was given copies of them by the fork
// handlers. Reading it costs no system call, where getpid() would cost a
// construction a tenth of its time. Without MADV_WIPEONFORK (kernels before
// 4.14) the process id is compared instead.
class OwnerMark {
public:
    OwnerMark() noexcept {
#ifdef MADV_WIPEONFORK
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* memory =
            mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED && madvise(memory, page, MADV_WIPEONFORK) != 0) {
            munmap(memory, page);
            memory = MAP_FAILED;
        }
        if (memory != MAP_FAILED) {
            word_ = new (memory) std::atomic<std::uint64_t>(0);
        }
#endif
        take();
    }

    bool held() const noexcept {
        return word_ != nullptr ? word_->load(std::memory_order_relaxed) == kHeld
                                : pid_ == getpid();
    }

    void take() noexcept {
        if (word_ != nullptr) {
            word_->store(kHeld, std::memory_order_relaxed);
        } else {
            pid_ = getpid();
        }
    }

private:
    static constexpr std::uint64_t kHeld = 0x51C0DE;
    std::atomic<std::uint64_t>* word_ = nullptr;
    pid_t pid_ = 0;
};

// The process-wide pool. Shared chunks are consecutive ranges of one memory
// object, which stays open so that code is written with pwrite(); a large
// block gets a memory object of its own, written before it is mapped and
// closed at once. Code is written and overwritten only under the lock, only
// by the process that owns the chunks, and only through a descriptor that
// still is the object's. The pool's own bookkeeping allocates nothing when a
// block is released, so running out of memory can lose no range.
class Pool {
public:
    struct Placed {
        Chunk* chunk = nullptr;
        std::size_t offset = 0;
    };

    Placed place(const void* code, std::size_t size, std::size_t rounded) noexcept {
        if (!enter()) {
            return {};
        }
        const std::lock_guard<std::mutex> lock(mutex_, std::adopt_lock);
        if (refused_) {
            return {};
        }
        if (fd_ >= 0 && !descriptorIsOurs()) {
            abandon();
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
            if (!chunk->dedicated && !chunk->frozen && chunk->freeGranules >= granules &&
                chunk->longestFree >= granules) {
                first = findRun(*chunk, granules);
                if (first != kGranules) {
                    chosen = chunk;
                    break;
                }
                chunk->longestFree = granules - 1;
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
        const std::size_t end = first + granules + runFrom(chosen->stale, first + granules, true);
        const std::size_t offset = first * kGranule;
        if (!writeBlock(fd_, code, size, (end - first) * kGranule, chosen->offset + offset)) {
            return {};  // the range stays free; nothing runs its bytes
        }
        chosen->staleGranules -= setBits(chosen->stale, first, end - first, false);
        chosen->freeGranules -= setBits(chosen->used, first, granules, true);
        return {chosen, offset};
    }

    void release(Chunk* chunk, std::size_t offset, std::size_t size) noexcept {
        if (!enter()) {
            return;  // the lock may be held for ever: the code is left in place
        }
        const std::lock_guard<std::mutex> lock(mutex_, std::adopt_lock);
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
        // The bound grows by the free run the range joins. Its length is
        // counted up to kRunScan granules each way; a longer run is bounded by
        // the chunk's free granules instead, so that releasing into a mostly
        // empty chunk does not walk the whole chunk.
        const std::size_t before = runBefore(chunk->used, first, false, kRunScan);
        const std::size_t after = runFrom(chunk->used, first, false, kRunScan);
        const std::size_t joined =
            before >= kRunScan || after >= kRunScan ? chunk->freeGranules : before + after;
        chunk->longestFree = std::max(chunk->longestFree, joined);
        if (chunk->staleGranules > kStaleLimit) {
            if (fd_ >= 0 && descriptorIsOurs()) {
                const NoCancellation guard;  // the only cancellation point here is pwrite
                clearStale(*chunk);
            } else {
                abandon();
            }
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
    // new chunks of each process's own; so does a child that cannot map the
    // copy. A fork that cannot take the lock (from a signal handler, say,
    // while another thread places code) gives a child that makes no code at
    // all, and the parent freezes the chunks as soon as it next holds the
    // lock. fork() takes longer by the copy; posix_spawn, system and popen
    // do not run these handlers. A child made without them (_Fork, clone)
    // finds that it does not own the chunks and freezes them itself.
    static bool registerForkHandlers() {
        return pthread_atfork([] { pool().prepareFork(); }, [] { pool().afterForkInParent(); },
                              [] { pool().afterForkInChild(); }) == 0;
    }

    static Pool& pool();

private:
    // Takes the lock (false: not taken, no code now). A process that does not
    // own the chunks, a child made without the fork handlers, takes it only
    // if it is free (its copy may be held for ever by a thread that exists
    // only in the parent) and gives up every chunk it shares with the parent.
    bool enter() noexcept {
        if (orphaned_.load(std::memory_order_acquire)) {
            return false;
        }
        if (owner_.held()) {
            mutex_.lock();
        } else if (mutex_.try_lock()) {
            disown();
        } else {
            return false;
        }
        applyPendingFreeze();
        return true;
    }

    // Whether fd_ still is the shared chunks' object: the program may have
    // closed it and opened another file under its number.
    bool descriptorIsOurs() const { return lseek(fd_, 0, SEEK_CUR) == static_cast<off_t>(fdTag_); }

    // The chunks' descriptor is no longer theirs: it is never used again (nor
    // closed: the number is the program's now), the chunks are never written
    // again, and no more code is made in this process.
    void abandon() {
        freezeShared();
        fd_ = -1;
        fileSize_ = 0;
        refused_ = true;
    }

    // The chunks are the parent's: never written here, nor their descriptor
    // closed (it may be in a descriptor table shared with the parent). New
    // chunks go into a new object of this process's own.
    void disown() {
        freezeShared();
        fd_ = -1;
        fileSize_ = 0;
        owner_.take();
    }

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
            fd_ = makeMemory(0, &fdTag_);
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
        chunk->longestFree = kGranules;
        chunks_.push_back(chunk);
        return chunk;
    }

    // Overwrites every released range of the chunk with traps.
    void clearStale(Chunk& chunk) const {
        if (!withinFileLimit(chunk.offset + chunk.size)) {
            return;
        }
        for (std::size_t first = runFrom(chunk.stale, 0, false); first < kGranules;) {
            const std::size_t end = first + runFrom(chunk.stale, first, true);
            if (rawTraps(fd_, (end - first) * kGranule, chunk.offset + first * kGranule)) {
                chunk.staleGranules -= setBits(chunk.stale, first, end - first, false);
            }
            first = end + runFrom(chunk.stale, end, false);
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
        const int fd = makeMemory(fileSize_, &snapshotTag_);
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
        const NoCancellation guard;
        forkLocked_ = false;
        snapshot_ = -1;
        // A process forked without the lock can never take it: its children
        // make no code either, and nothing waits for it.
        if (orphaned_.load(std::memory_order_acquire)) {
            return;
        }
        if (owner_.held()) {
            forkLocked_ = lockForFork();
        } else if (mutex_.try_lock()) {
            disown();
            forkLocked_ = true;
        }
        if (!forkLocked_) {
            return;
        }
        applyPendingFreeze();
        if (fd_ >= 0 && !descriptorIsOurs()) {
            abandon();
        }
        snapshot_ = makeSnapshot();
        if (snapshot_ < 0) {
            freezeShared();
        }
    }

    void afterForkInParent() {
        const NoCancellation guard;
        if (!forkLocked_) {
            if (!orphaned_.load(std::memory_order_relaxed)) {
                freezePending_.store(true, std::memory_order_release);
            }
            return;
        }
        if (snapshot_ >= 0) {
            close(snapshot_);
        }
        snapshot_ = -1;
        mutex_.unlock();
    }

    void afterForkInChild() {
        const NoCancellation guard;
        if (!forkLocked_) {
            orphaned_.store(true, std::memory_order_release);
            return;
        }
        owner_.take();  // fork cleared the mark
        if (fd_ >= 0) {
            close(fd_);  // the parent's (checked before the fork): never written from here
        }
        fd_ = -1;
        const std::uint64_t parentSize = fileSize_;
        fileSize_ = 0;
        if (snapshot_ >= 0) {
            // Every shared chunk onto the copy; if any of them cannot be
            // mapped, this process has no shared chunks: all of them stay
            // frozen, and new code goes into a new object.
            bool mapped = true;
            for (Chunk* chunk : chunks_) {
                if (mapped && sharedWithChild(chunk) &&
                    mmap(const_cast<unsigned char*>(chunk->executable), chunk->size,
                         PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, snapshot_,
                         static_cast<off_t>(chunk->offset)) == MAP_FAILED) {
                    mapped = false;
                }
            }
            if (mapped) {
                fd_ = snapshot_;  // of the parent's size, with the same offsets
                fdTag_ = snapshotTag_;
                fileSize_ = parentSize;
            } else {
                freezeShared();
                close(snapshot_);
            }
        }
        snapshot_ = -1;
        mutex_.unlock();
    }

    std::mutex mutex_;
    std::vector<Chunk*> chunks_;  // shared chunks stay mapped for the process
    int fd_ = -1;                 // the shared chunks' memory object
    std::uint64_t fdTag_ = 0;     // its file position
    std::uint64_t fileSize_ = 0;
    bool refused_ = false;  // no new code in this process
    OwnerMark owner_;
    // State of the fork under way on this thread (a child's only thread is
    // a copy of it), so that forks on two threads at once keep theirs apart.
    static thread_local bool forkLocked_;
    static thread_local int snapshot_;
    static thread_local std::uint64_t snapshotTag_;
    std::atomic<bool> freezePending_{false};
    std::atomic<bool> orphaned_{false};  // a child forked without the lock
};

thread_local bool Pool::forkLocked_ = false;
thread_local int Pool::snapshot_ = -1;
thread_local std::uint64_t Pool::snapshotTag_ = 0;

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
    const NoCancellation guard;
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
