// Faults injected around the machine code: resource limits, refused system
// calls, allocation failures, fork with and without a copy of the code, small
// stacks, static initialisation and exit. Each case runs in a child process
// that reports back, so that a crash or a hang is a failed case and not a
// dead test run. After each, the values must be Rpn::evaluate's and
// /proc/self/maps must show no writable view of code and nothing writable
// and executable.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/userfaultfd.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cfenv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Analysis.h"
#ifdef QUORLIN_TEST_CODE_POOL
#include "CodePool.h"
#endif
#include "Expression.h"
#include "Jit.h"
#include "Quorlin.h"
#include "code_mappings.h"
#include "programs.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORLIN_SANITIZED 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORLIN_SANITIZED 1
#endif
#endif

// Allocation failure on demand: the K-th allocation after arming fails once
// (operator new throws, the nothrow form gives null); disarmed, every
// allocation succeeds. The bytes held through operator new are counted.
namespace {
std::atomic<long> allocationsToFailure{0};
std::atomic<long long> heldBytes{0};

void* allocate(std::size_t size) {
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory != nullptr) {
        heldBytes.fetch_add(static_cast<long long>(malloc_usable_size(memory)),
                            std::memory_order_relaxed);
    }
    return memory;
}

void release(void* memory) {
    if (memory != nullptr) {
        heldBytes.fetch_sub(static_cast<long long>(malloc_usable_size(memory)),
                            std::memory_order_relaxed);
    }
    std::free(memory);
}

bool failThisAllocation() {
    if (allocationsToFailure.load(std::memory_order_relaxed) <= 0) {
        return false;
    }
    return allocationsToFailure.fetch_sub(1, std::memory_order_relaxed) == 1;
}
}  // namespace

void* operator new(std::size_t size) {
    void* memory = failThisAllocation() ? nullptr : allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return failThisAllocation() ? nullptr : allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
// Not inlined, so that the compiler does not pair malloc with delete itself.
__attribute__((noinline)) void operator delete(void* memory) noexcept { release(memory); }
__attribute__((noinline)) void operator delete[](void* memory) noexcept { release(memory); }
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept {
    release(memory);
}
__attribute__((noinline)) void operator delete[](void* memory, std::size_t) noexcept {
    release(memory);
}

extern std::map<std::string, FunctionDescriptor> functions;

namespace {

using quorlin::Backend;
using quorlin::Expression;
using quorlin::FunctionTable;

// What a child process reported: its exit status or the signal that ended
// it, and the text it wrote.
struct ChildOutcome {
    bool exited = false;
    int status = -1;
    int signal = 0;
    std::string report;
};

std::string describe(const ChildOutcome& outcome) {
    std::string text = outcome.exited ? "exited with " + std::to_string(outcome.status)
                                      : "ended by signal " + std::to_string(outcome.signal);
    return text + "; report:\n" + outcome.report;
}

// Runs `body` in a child process, which ends with status 0 when the body
// returns true; what the body writes into its string comes back. The child
// is ended by SIGALRM if it hangs.
ChildOutcome inChild(const std::function<bool(std::string&)>& body) {
    ChildOutcome outcome;
    int channel[2];
    if (pipe(channel) != 0) {
        outcome.report = "no pipe";
        return outcome;
    }
    const pid_t child = fork();
    if (child < 0) {
        outcome.report = "no fork";
        return outcome;
    }
    if (child == 0) {
        close(channel[0]);
        alarm(120);
        std::string report;
        bool ok = false;
        try {
            ok = body(report);
        } catch (const std::exception& error) {
            report += std::string("exception: ") + error.what() + "\n";
        }
        std::size_t written = 0;
        while (written < report.size()) {
            const ssize_t part =
                write(channel[1], report.data() + written, report.size() - written);
            if (part <= 0) {
                break;
            }
            written += static_cast<std::size_t>(part);
        }
        _exit(ok ? 0 : 1);
    }
    close(channel[1]);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
        outcome.report.append(buffer, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child) {
        outcome.exited = WIFEXITED(status);
        outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
        outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return outcome;
}

// "x*y+x*y-..." of `terms` terms: with calls, long enough for kilobytes of
// code.
std::string chain(const std::string& term, int terms) {
    std::string line = term;
    for (int i = 1; i < terms; ++i) {
        line += i % 2 == 0 ? "+" : "-";
        line += term;
    }
    return line;
}

// Small lines, one with calls, and one whose code needs memory of its own.
const std::vector<std::string>& lines() {
    static const std::vector<std::string> all = {
        "x*y+3-x/7",
        "sin(x)*cos(y)+x*2.5-y/3",
        chain("sin(x)*y", 3000),
    };
    return all;
}

// Single-point and batch values against Rpn::evaluate (which reads the
// global table, so the expressions bind the global table too).
bool valuesRight(const Expression& e, std::string& report) {
    const std::vector<double> xs = inputs(37, 5);
    const std::vector<double> ys = inputs(37, 6);
    std::vector<double> results(xs.size());
    e.evaluate(xs.data(), ys.data(), results.data(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double expected = e.program().evaluate(xs[i], ys[i]);
        if (!same(e(xs[i], ys[i]), expected) || !same(results[i], expected)) {
            report += "wrong value at point " + std::to_string(i) + "\n";
            return false;
        }
    }
    return true;
}

bool mappingsClean(std::string& report) {
    const std::string problems = codeMappingProblems();
    report += problems;
    return problems.empty();
}

enum class Expect { Jit, Interpreter, Either };

// Builds every line, checks its backend and values; false on any fault.
bool buildAndCheck(Expect expect, std::string& report, std::vector<Expression>* kept = nullptr) {
    bool ok = true;
    for (const std::string& line : lines()) {
        const Expression e(line, FunctionTable::global(), Backend::Jit);
        const bool jit = e.backend() == Backend::Jit;
        if ((expect == Expect::Jit && !jit && quorlin::detail::machineCodeBuilt()) ||
            (expect == Expect::Interpreter && jit)) {
            report += "unexpected backend for a line of " + std::to_string(line.size()) +
                      " bytes: " + (jit ? "machine code" : "interpreter") + "\n";
            ok = false;
        }
        ok = valuesRight(e, report) && ok;
        if (kept != nullptr) {
            kept->push_back(e);
        }
    }
    return ok;
}

bool setLimit(int resource, rlim_t value) {
    rlimit limit{};
    getrlimit(resource, &limit);
    limit.rlim_cur = value;
    return setrlimit(resource, &limit) == 0;
}

// The lowest descriptor number free now: a soft limit of this many leaves
// the process without a new descriptor.
rlim_t descriptorsInUse() {
    const int probe = dup(0);
    if (probe < 0) {
        return 3;
    }
    close(probe);
    return static_cast<rlim_t>(probe);
}

// Virtual memory of the process now, from /proc/self/statm.
rlim_t addressSpaceInUse() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%lu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(statm);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// A seccomp filter that makes system call `number` fail with `error`; with
// a `mask`, only when argument `argument` has one of its bits set (mmap's
// protection PROT_EXEC, memfd_create's flag MFD_EXEC).
bool refuseSystemCall(unsigned number, unsigned argument = 0, unsigned mask = 0,
                      unsigned error = EPERM) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    if (mask != 0) {
        // The low half of the argument (little-endian).
        const auto offset =
            static_cast<unsigned>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * argument);
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 1, 0));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// One fault set up in a fresh child before anything is built there, the
// backend expected while it holds, and whether it can be lifted again
// (resource limits can; a seccomp filter cannot), after which machine code
// must be made again.
struct Fault {
    const char* name;
    std::function<bool()> inject;
    Expect whileInjected;
    bool liftable;
    bool underSanitizers;
    // What else must hold once the lines were built under the fault.
    std::function<bool(std::string&)> verify = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Fault& fault) { return out << fault.name; }

class Faults : public ::testing::TestWithParam<Fault> {};

// The descriptors of this process that hold generated code (the pool's
// memory object), from /proc/self/fd.
std::vector<int> codeDescriptors(const std::string& process = "self") {
    std::vector<int> found;
    const std::string directory = "/proc/" + process + "/fd";
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(listing)) {
        char target[256] = {};
        const std::string link = directory + "/" + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::strstr(target, "quorlin-code") != nullptr) {
            found.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(listing);
    return found;
}

// A program that closes the code pool's descriptor under it, and files of its
// own that then get that number: expressions built before stay right, and the
// pool never writes into those files, neither when it builds nor when it
// releases code nor in a forked child. The files hold a known pattern.
struct ForeignFiles {
    std::vector<Expression> built;  // before the descriptor was taken
    std::vector<int> files;
    static constexpr std::size_t kBytes = 8192;

    static ForeignFiles& get() {
        static ForeignFiles* const instance = new ForeignFiles;
        return *instance;
    }

    static unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(i * 7 + 1); }

    // Builds the expressions and returns the pool's descriptor, or -1.
    int buildFirst() {
        for (int i = 0; i < 300; ++i) {
            built.emplace_back("x*y+" + std::to_string(i), FunctionTable::global(), Backend::Jit);
        }
        const std::vector<int> pool = codeDescriptors();
        return built.front().backend() == Backend::Jit && pool.size() == 1 ? pool.front() : -1;
    }

    // A new file holding the pattern, at the lowest free number.
    bool open() {
        const int fd = memfd_create("log", 0);
        std::vector<unsigned char> bytes(kBytes);
        for (std::size_t i = 0; i < kBytes; ++i) {
            bytes[i] = pattern(i);
        }
        if (fd < 0 || pwrite(fd, bytes.data(), kBytes, 0) != static_cast<ssize_t>(kBytes)) {
            return false;
        }
        files.push_back(fd);
        return true;
    }

    bool unchanged(std::string& report) const {
        for (const int fd : files) {
            struct stat status {};
            std::vector<unsigned char> bytes(kBytes + 1);
            if (fstat(fd, &status) != 0 || status.st_size != static_cast<off_t>(kBytes) ||
                pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(kBytes)) {
                report += "file " + std::to_string(fd) + " was resized or closed\n";
                return false;
            }
            for (std::size_t i = 0; i < kBytes; ++i) {
                if (bytes[i] != pattern(i)) {
                    report += "file " + std::to_string(fd) + " was written at byte " +
                              std::to_string(i) + "\n";
                    return false;
                }
            }
        }
        return true;
    }

    // The earlier expressions' values, their release (which overwrites
    // released code with traps), and a fork, whose child holds its files.
    static bool verify(std::string& report) {
        ForeignFiles& self = get();
        bool ok = self.unchanged(report);
        for (const Expression& e : self.built) {
            if (!valuesRight(e, report)) {
                ok = false;
                break;
            }
        }
        self.built.clear();
        ok = buildAndCheck(Expect::Interpreter, report) && self.unchanged(report) && ok;
        const pid_t child = fork();
        if (child == 0) {
            std::string late;
            _exit(buildAndCheck(Expect::Interpreter, late) && self.unchanged(late) ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            report += "the forked child lost or changed the files\n";
            ok = false;
        }
        return self.unchanged(report) && ok;
    }
};

const Fault faults[] = {
    // The large line's memory of its own fits under it.
    {"file size limit below a chunk", [] { return setLimit(RLIMIT_FSIZE, rlim_t{512} << 10); },
     Expect::Either, true, true},
    {"file size limit of zero", [] { return setLimit(RLIMIT_FSIZE, 0); }, Expect::Interpreter, true,
     true},
    // The sanitizers check memory through a pipe of their own.
    {"no descriptor left", [] { return setLimit(RLIMIT_NOFILE, descriptorsInUse()); },
     Expect::Interpreter, true, false},
    {"address space limit", [] { return setLimit(RLIMIT_AS, addressSpaceInUse() + (4U << 20)); },
     Expect::Either, true, false},
    {"memfd_create refused", [] { return refuseSystemCall(SYS_memfd_create); }, Expect::Interpreter,
     false, true},
    {"executable mmap refused", [] { return refuseSystemCall(SYS_mmap, 2, PROT_EXEC); },
     Expect::Interpreter, false, true},
    // A kernel older than 6.3 refuses the flag: the memory is made without it.
    {"kernel without MFD_EXEC",
     [] { return refuseSystemCall(SYS_memfd_create, 1, 0x0010U, EINVAL); }, Expect::Jit, false,
     true},
    // After machine code was built: its descriptor closed, and the number
    // taken by a file of the program's; closed and left closed; every
    // descriptor from 3 up closed (as daemons do) and files opened until one
    // has the pool's old number.
    {"code descriptor taken by another file",
     [] {
         ForeignFiles& files = ForeignFiles::get();
         const int pool = files.buildFirst();
         return pool >= 0 && close(pool) == 0 && files.open() && files.files.back() == pool;
     },
     Expect::Interpreter, false, true, ForeignFiles::verify},
    {"code descriptor closed",
     [] {
         const int pool = ForeignFiles::get().buildFirst();
         return pool >= 0 && close(pool) == 0;
     },
     Expect::Interpreter, false, true, ForeignFiles::verify},
    {"every descriptor from 3 up closed",
     [] {
         ForeignFiles& files = ForeignFiles::get();
         const int pool = files.buildFirst();
         if (pool < 0 || syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
             return false;
         }
         while (files.open()) {
             if (files.files.back() >= pool) {
                 return files.files.back() == pool;
             }
         }
         return false;
     },
     Expect::Interpreter, false, true, ForeignFiles::verify},
};

// While the fault holds, every line is built (a std::bad_alloc from the
// constructor is allowed under an address space limit) and right; once it is
// lifted, machine code comes back; the mappings stay clean throughout.
TEST_P(Faults, InterpreterRunsAndNothingBreaks) {
    const Fault& fault = GetParam();
#ifdef QUORLIN_SANITIZED
    if (!fault.underSanitizers) {
        GTEST_SKIP() << "the sanitizers' own work does not fit under this limit";
    }
#endif
#ifdef QUORLIN_TEST_EMULATED
    if (std::string(fault.name) == "file size limit of zero") {
        GTEST_SKIP() << "the emulator writes a file of its own to answer /proc/self/maps";
    }
#endif
#ifndef QUORLIN_TEST_CODE_POOL
    // The filters refuse system calls of the code pool, which this build
    // lacks (and user-mode emulators refuse seccomp filters).
    if (!fault.liftable) {
        GTEST_SKIP() << "built without the code generator: no system call of its to refuse";
    }
#endif
    const ChildOutcome outcome = inChild([&fault](std::string& report) {
        rlimit saved[3];
        const int resources[3] = {RLIMIT_FSIZE, RLIMIT_NOFILE, RLIMIT_AS};
        for (int i = 0; i < 3; ++i) {
            getrlimit(resources[i], &saved[i]);
        }
        if (!fault.inject()) {
            report += "the fault could not be set up\n";
            return false;
        }
        bool ok = true;
        try {
            ok = buildAndCheck(fault.whileInjected, report);
        } catch (const std::bad_alloc&) {
            ok = fault.whileInjected == Expect::Either;
            report += ok ? "" : "std::bad_alloc\n";
        }
        if (fault.verify) {
            ok = fault.verify(report) && ok;
        }
        for (int i = 0; i < 3; ++i) {
            setrlimit(resources[i], &saved[i]);
        }
        ok = mappingsClean(report) && ok;
        if (fault.liftable) {
            ok = buildAndCheck(Expect::Jit, report) && ok;
        }
        return ok && mappingsClean(report);
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

INSTANTIATE_TEST_SUITE_P(Injected, Faults, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// A way to make the copy of the code for a forked child fail, set up in the
// parent just before fork and lifted in both processes right after.
struct ForkFault {
    const char* name;
    int resource;  // -1: none, the copy is made
    std::function<rlim_t()> limit;
};

std::ostream& operator<<(std::ostream& out, const ForkFault& fault) { return out << fault.name; }

class ForkFaults : public ::testing::TestWithParam<ForkFault> {};

const ForkFault forkFaults[] = {
    {"copy made", -1, [] { return rlim_t{0}; }},
    {"no descriptor for the copy", RLIMIT_NOFILE, [] { return descriptorsInUse(); }},
    {"file size limit below the copy", RLIMIT_FSIZE, [] { return rlim_t{4096}; }},
};

// Parent and child share every chunk of code at fork. Afterwards the parent
// releases half of its expressions and builds new ones (which may take their
// place) while the child still runs its copies of all of them, then builds
// code of its own; both must keep their values, and both make machine code
// again once the limit is lifted.
TEST_P(ForkFaults, ParentAndChildKeepTheirCode) {
    const ForkFault& fault = GetParam();
    const ChildOutcome outcome = inChild([&fault](std::string& report) {
        // Several chunks' worth of code.
        std::vector<Expression> expressions;
        for (int i = 0; i < 12; ++i) {
            expressions.emplace_back(chain("sin(x)*y+" + std::to_string(i), 900),
                                     FunctionTable::global(), Backend::Jit);
        }
        int go[2];
        int done[2];
        if (pipe(go) != 0 || pipe(done) != 0) {
            report += "no pipe\n";
            return false;
        }
        rlimit saved{};
        if (fault.resource >= 0) {
            getrlimit(fault.resource, &saved);
            setLimit(fault.resource, fault.limit());
        }
        const pid_t child = fork();
        if (fault.resource >= 0) {
            setrlimit(fault.resource, &saved);
        }
        if (child < 0) {
            report += "no fork\n";
            return false;
        }
        if (child == 0) {
            char byte = 0;
            bool ok = read(go[0], &byte, 1) == 1;
            for (const Expression& e : expressions) {
                ok = valuesRight(e, report) && ok;
            }
            ok = buildAndCheck(Expect::Jit, report) && ok;
            for (const Expression& e : expressions) {
                ok = valuesRight(e, report) && ok;
            }
            ok = mappingsClean(report) && ok;
            _exit(ok ? 0 : 1);
        }
        bool ok = true;
        for (std::size_t i = 0; i < expressions.size(); i += 2) {
            expressions[i] = Expression("x", FunctionTable::global(), Backend::Interpreter);
        }
        std::vector<Expression> newer;
        ok = buildAndCheck(Expect::Jit, report, &newer) && ok;
        ok = buildAndCheck(Expect::Jit, report, &newer) && ok;
        if (write(go[1], "g", 1) != 1) {
            ok = false;
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            report += "the forked child failed: status " + std::to_string(status) + "\n";
            ok = false;
        }
        for (const Expression& e : expressions) {
            ok = valuesRight(e, report) && ok;
        }
        for (const Expression& e : newer) {
            ok = valuesRight(e, report) && ok;
        }
        return mappingsClean(report) && ok;
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

INSTANTIATE_TEST_SUITE_P(Snapshot, ForkFaults, ::testing::ValuesIn(forkFaults),
                         [](const ::testing::TestParamInfo<ForkFault>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// Allocation failure at the K-th allocation of one construction, for every
// K: the constructor either succeeds with right values or throws
// std::bad_alloc, and the pool stays sound: expressions built afterwards get
// machine code and right values, and releasing them breaks nothing.
TEST(AllocationFailure, AtEveryAllocationOfOneConstruction) {
    const std::string line = "sin(x)*cos(y)+x*2.5-y/3";
    long first = 1;
    for (long k = 1; k < 20000; ++k) {
        const ChildOutcome outcome = inChild([k, &line](std::string& report) {
            bool ok = true;
            allocationsToFailure.store(k);
            try {
                const Expression e(line, FunctionTable::global(), Backend::Jit);
                const bool injected = allocationsToFailure.load() <= 0;
                allocationsToFailure.store(0);
                ok = valuesRight(e, report);
                if (!injected) {
                    report += "no failure injected\n";
                    ok = false;  // the last K: reported as status 1 with this text
                }
            } catch (const std::bad_alloc&) {
                allocationsToFailure.store(0);
            }
            std::vector<Expression> kept;
            ok = buildAndCheck(Expect::Jit, report, &kept) && ok;
            kept.erase(kept.begin());
            ok = buildAndCheck(Expect::Jit, report, &kept) && ok;
            kept.clear();
            ok = buildAndCheck(Expect::Jit, report) && ok;
            return mappingsClean(report) && ok;
        });
        if (!outcome.exited || outcome.status != 0) {
            if (outcome.exited && outcome.report == "no failure injected\n") {
                EXPECT_GT(k, first) << "no allocation was made at all";
                return;
            }
            ADD_FAILURE() << "allocation " << k << " failing: " << describe(outcome);
            return;
        }
    }
    ADD_FAILURE() << "the construction never ended without an injected failure";
}

// A program with 8000 values alive at once needs a frame larger than a small
// thread's whole stack; on such a thread it runs on the interpreter, point by
// point and in batches, with the same values.
TEST(SmallStack, DeepProgramOnA128KThread) {
    const ChildOutcome outcome = inChild([](std::string& report) {
        Rpn rpn;
        for (int i = 0; i < 8000; ++i) {
            rpn.insert(rpn.end(), {X, Y, op(Token::MUL)});
        }
        for (int i = 1; i < 8000; ++i) {
            rpn.push_back(op(i % 2 == 0 ? Token::PLUS : Token::MINUS));
        }
        struct Work {
            explicit Work(const Rpn& program)
                : expression(program, FunctionTable::global(), Backend::Jit) {}
            Expression expression;
            std::vector<double> xs = inputs(64, 7);
            std::vector<double> ys = inputs(64, 8);
            std::vector<double> points;
            std::vector<double> batch;
        } work(rpn);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, std::size_t{128} << 10);
        pthread_t thread;
        const auto run = [](void* argument) -> void* {
            auto& w = *static_cast<Work*>(argument);
            for (std::size_t i = 0; i < w.xs.size(); ++i) {
                w.points.push_back(w.expression(w.xs[i], w.ys[i]));
            }
            w.batch.resize(w.xs.size());
            w.expression.evaluate(w.xs.data(), w.ys.data(), w.batch.data(), w.xs.size());
            return nullptr;
        };
        work.points.reserve(work.xs.size());
        if (pthread_create(&thread, &attributes, run, &work) != 0) {
            report += "no thread\n";
            return false;
        }
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attributes);
        bool ok = true;
        for (std::size_t i = 0; i < work.xs.size(); ++i) {
            const double expected = rpn.evaluate(work.xs[i], work.ys[i]);
            if (!same(work.points[i], expected) || !same(work.batch[i], expected)) {
                report += "wrong value at point " + std::to_string(i) + "\n";
                ok = false;
                break;
            }
        }
        // On the main thread's stack the machine code runs.
        return valuesRight(work.expression, report) && ok;
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

using quorlin::detail::VectorCode;

// `terms` products x*y all on the stack at once, then summed: a frame of
// about 8 bytes a value in the single point and 16 to 64 (by the vector
// width) in the batch.
Rpn allProductsAlive(int terms) {
    Rpn rpn;
    for (int i = 0; i < terms; ++i) {
        rpn.insert(rpn.end(), {X, Y, op(Token::MUL)});
    }
    for (int i = 1; i < terms; ++i) {
        rpn.push_back(op(Token::PLUS));
    }
    return rpn;
}

// A standard line over three named variables that keeps `terms` products
// alive at once, nested to the right.
std::string namedProductsAlive(int terms) {
    const char* products[] = {"a*b", "b*c", "c*a"};
    std::string line;
    for (int i = 0; i < terms - 1; ++i) {
        line += std::string(products[i % 3]) + "+(";
    }
    line += "a/c";
    line.append(static_cast<std::size_t>(terms - 1), ')');
    return line;
}

// Expressions whose frames span the checks: a single point just under the
// 2 KB that run unchecked and one just over, one with calls (whose batch
// runs over columns of a block), a single point of 15.9 KB and a batch of up
// to 320 KB; and lines of three named variables, whose machine code takes
// them by pointer, with frames around the same bounds. Every result array is
// allocated beforehand, so that run() allocates nothing of its own where the
// stack is small (a signal handler, a ucontext).
struct StackWork {
    StackWork() {
        const FunctionTable table = FunctionTable::global();
        for (const int terms : {250, 300, 2000, 5000}) {
            expressions.emplace_back(allProductsAlive(terms), table, Backend::Jit);
        }
        expressions.emplace_back("x*y+3-x/7", table, Backend::Jit);
        expressions.emplace_back(chain("sin(x)*y", 40), table, Backend::Jit);
        points.assign(expressions.size(), std::vector<double>(xs.size()));
        batches.assign(expressions.size(), std::vector<double>(xs.size()));
        const FunctionTable standard = FunctionTable::standard();
        quorlin::Options options;
        options.syntax = quorlin::Syntax::Standard;
        options.variables = {"a", "b", "c"};
        for (const std::string& line :
             {namedProductsAlive(250), namedProductsAlive(300), namedProductsAlive(900),
              std::string("a*b - c/3 + sin(a)*c")}) {
            options.backend = Backend::Jit;
            named.emplace_back(line, standard, options);
            options.backend = Backend::Interpreter;
            namedReference.emplace_back(line, standard, options);
        }
        namedPoints.assign(named.size(), std::vector<double>(xs.size()));
        namedBatches.assign(named.size(), std::vector<double>(xs.size()));
        for (std::size_t i = 0; i < xs.size(); ++i) {
            rows.push_back({xs[i], ys[i], xs[(i + 7) % xs.size()]});
            cs.push_back(rows.back()[2]);
        }
    }

    void run() noexcept {
        for (std::size_t k = 0; k < expressions.size(); ++k) {
            for (std::size_t i = 0; i < xs.size(); ++i) {
                points[k][i] = expressions[k](xs[i], ys[i]);
            }
            expressions[k].evaluate(xs.data(), ys.data(), batches[k].data(), xs.size());
        }
        const double* columns[] = {xs.data(), ys.data(), cs.data()};
        for (std::size_t k = 0; k < named.size(); ++k) {
            for (std::size_t i = 0; i < xs.size(); ++i) {
                namedPoints[k][i] = named[k](rows[i].data());
            }
            named[k].evaluate(columns, namedBatches[k].data(), xs.size());
        }
        ran = true;
    }

    bool check(std::string& report) const {
        if (!ran) {
            report += "the work did not run\n";
            return false;
        }
        for (std::size_t k = 0; k < expressions.size(); ++k) {
            for (std::size_t i = 0; i < xs.size(); ++i) {
                const double expected = expressions[k].program().evaluate(xs[i], ys[i]);
                if (!same(points[k][i], expected) || !same(batches[k][i], expected)) {
                    report += "expression " + std::to_string(k) + ": wrong value at point " +
                              std::to_string(i) + "\n";
                    return false;
                }
            }
        }
        for (std::size_t k = 0; k < named.size(); ++k) {
            for (std::size_t i = 0; i < xs.size(); ++i) {
                const double expected = namedReference[k](rows[i].data());
                if (!same(namedPoints[k][i], expected) || !same(namedBatches[k][i], expected)) {
                    report += "named expression " + std::to_string(k) + ": wrong value at point " +
                              std::to_string(i) + "\n";
                    return false;
                }
            }
        }
        return true;
    }

    std::vector<Expression> expressions;
    std::vector<double> xs = inputs(40, 21);
    std::vector<double> ys = inputs(40, 22);
    std::vector<std::vector<double>> points;
    std::vector<std::vector<double>> batches;
    std::vector<Expression> named;
    std::vector<Expression> namedReference;  // the same lines on the interpreter
    std::vector<std::array<double, 3>> rows;
    std::vector<double> cs;
    std::vector<std::vector<double>> namedPoints;
    std::vector<std::vector<double>> namedBatches;
    bool ran = false;
};

// A stack of `bytes` in memory of its own with an inaccessible page below,
// so that running past its end is a crash, never a quiet overwrite.
class GuardedStack {
public:
    explicit GuardedStack(std::size_t bytes)
        : bytes_(bytes), page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* memory = mmap(nullptr, bytes_ + page_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED && mprotect(memory, page_, PROT_NONE) == 0) {
            memory_ = static_cast<char*>(memory);
        }
    }
    GuardedStack(const GuardedStack&) = delete;
    GuardedStack& operator=(const GuardedStack&) = delete;
    ~GuardedStack() {
        if (memory_ != nullptr) {
            munmap(memory_, bytes_ + page_);
        }
    }
    bool valid() const { return memory_ != nullptr; }
    void* base() const { return memory_ + page_; }
    std::size_t size() const { return bytes_; }

private:
    std::size_t bytes_;
    std::size_t page_;
    char* memory_ = nullptr;
};

StackWork* pendingWork = nullptr;
ucontext_t callerContext;
ucontext_t workContext;

void runPendingWork() { pendingWork->run(); }
void runPendingWorkOnSignal(int) { pendingWork->run(); }

// The work in a handler of SIGUSR1 on an alternate signal stack of `bytes`.
bool onAlternateSignalStack(std::size_t bytes, StackWork& work, std::string& report) {
    const GuardedStack stack(bytes);
    stack_t alternate{};
    alternate.ss_sp = stack.base();
    alternate.ss_size = stack.size();
    if (!stack.valid() || sigaltstack(&alternate, nullptr) != 0) {
        report += std::string("no alternate signal stack: ") + std::strerror(errno) + "\n";
        return false;
    }
    struct sigaction action {};
    action.sa_handler = runPendingWorkOnSignal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    pendingWork = &work;
    raise(SIGUSR1);
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    return true;
}

// The work on a ucontext stack of `bytes` (makecontext and swapcontext).
bool onContextStack(std::size_t bytes, StackWork& work, std::string& report) {
    const GuardedStack stack(bytes);
    if (!stack.valid() || getcontext(&workContext) != 0) {
        report += "no context\n";
        return false;
    }
    workContext.uc_stack.ss_sp = stack.base();
    workContext.uc_stack.ss_size = stack.size();
    workContext.uc_link = &callerContext;
    makecontext(&workContext, runPendingWork, 0);
    pendingWork = &work;
    return swapcontext(&callerContext, &workContext) == 0;
}

// The top of the main thread's stack, from /proc/self/maps.
std::uintptr_t mainStackTop() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("[stack]") != std::string::npos) {
            return std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
        }
    }
    return 0;
}

// On the main thread: a checked call first (the batch of a 128 KB frame at
// the widest vectors), then RLIMIT_STACK lowered to the stack in use and
// 64 KB more, too little for the larger frames that follow.
bool underALoweredStackLimit(StackWork& work, std::string& report) {
    const Expression first(allProductsAlive(2000), FunctionTable::global(), Backend::Jit);
    std::vector<double> results(work.xs.size());
    first.evaluate(work.xs.data(), work.ys.data(), results.data(), results.size());
    const std::uintptr_t top = mainStackTop();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (top == 0 || here >= top) {
        report += "the main thread's stack is not in /proc/self/maps\n";
        return false;
    }
    if (!setLimit(RLIMIT_STACK,
                  (top - here + (std::uintptr_t{64} << 10)) & ~std::uintptr_t{4095})) {
        report += "RLIMIT_STACK could not be lowered\n";
        return false;
    }
    work.run();
    return true;
}

// What the hardening suite runs a case under, beside the injected faults:
// small stacks of every kind, floating-point traps. Each row runs in a child
// that reports back, with the values and the mappings checked after it.
struct Setting {
    const char* name;
    std::function<bool(std::string&)> run;
    bool underSanitizers;  // the sanitizers' frames do not fit the smallest stacks
};

std::ostream& operator<<(std::ostream& out, const Setting& setting) { return out << setting.name; }

bool stackCase(const std::function<bool(StackWork&, std::string&)>& place, std::string& report) {
    StackWork work;
    return place(work, report) && work.check(report);
}

// Points where the interpreter raises no exception of `trapped` for the
// program: the ones that the machine code must run with those trapped.
std::vector<std::pair<double, double>> quietPoints(const Rpn& rpn, int trapped) {
    const double values[] = {1.0,   -1.0,   0.0,   -0.0,    inf,      -inf, qnan,
                             -qnan, 5e-324, 1e300, -1e-310, 2.5e-308, 0.5};
    std::vector<std::pair<double, double>> points;
    for (const double x : values) {
        for (const double y : values) {
            std::feclearexcept(FE_ALL_EXCEPT);
            static_cast<void>(rpn.evaluate(x, y));
            if (std::fetestexcept(trapped) == 0) {
                points.emplace_back(x, y);
            }
        }
    }
    return points;
}

// min and max (and the arithmetic around them) with invalid, division by
// zero and overflow trapped, through Expression and at every width of the
// vector code that the processor has: where Rpn::evaluate raises none of
// them, the machine code raises none either (one raised would end the child
// with SIGFPE).
bool trappedExceptions(std::string& report) {
    ::functions = FunctionTable::standard().entries();
    const int trapped = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
    const char* const lines[] = {
        "min(x,y)",
        "max(x,y)",
        "min(y,x)",
        "max(1,y)",
        "x-max(abs(y),min(x,y))",
        "x*y+x*y+x*y+x*y+x*y+x*y+x*y+x*y+x*y+min(x,y)",
        "min(x*2,max(y,x*3)+min(sqrt(abs(y)),floor(x)))",
    };
    const VectorCode widths[] = {VectorCode::Sse2, VectorCode::Avx, VectorCode::Avx512};
    bool ok = true;
    for (const char* line : lines) {
        const Expression e(line, FunctionTable::standard(), Backend::Jit);
        const auto points = quietPoints(e.program(), trapped);
        std::vector<double> xs;
        std::vector<double> ys;
        for (const auto& [x, y] : points) {
            xs.push_back(x);
            ys.push_back(y);
        }
        std::vector<double> results(xs.size());
        quorlin::detail::Analysis analysis;
        std::vector<quorlin::detail::Operand> stack;
        quorlin::detail::analyse(e.program(), FunctionTable::standard().entries(), analysis, stack);
        feenableexcept(trapped);
        // The interpreter that a build without the code generator runs is
        // not held to this here: clang++ computes some of its operations
        // ahead of the step that needs them.
        if (e.backend() == Backend::Jit) {
            for (std::size_t i = 0; i < xs.size(); ++i) {
                results[i] = e(xs[i], ys[i]);
            }
            e.evaluate(xs.data(), ys.data(), results.data(), xs.size());
        }
        for (const VectorCode width : widths) {
            const auto code = quorlin::detail::generateMachineCode(analysis, width);
            if (code == nullptr) {
                continue;
            }
            for (std::size_t i = 0; i < xs.size(); ++i) {
                results[i] = code->point()(nullptr, xs[i], ys[i]);
            }
            code->batch()(xs.data(), ys.data(), results.data(), xs.size());
        }
        fedisableexcept(FE_ALL_EXCEPT);
        ok = valuesRight(e, report) && ok;
    }
    return ok;
}

const Setting settings[] = {
    {"single point and batch in a handler on a 16 KB alternate signal stack",
     [](std::string& report) {
         return stackCase(
             [](StackWork& work, std::string& r) { return onAlternateSignalStack(16384, work, r); },
             report);
     },
     false},
    {"single point and batch in a handler on an 8 KB alternate signal stack",
     [](std::string& report) {
         return stackCase(
             [](StackWork& work, std::string& r) { return onAlternateSignalStack(8192, work, r); },
             report);
     },
     false},
    {"single point and batch on a 12 KB ucontext stack",
     [](std::string& report) {
         return stackCase(
             [](StackWork& work, std::string& r) { return onContextStack(12288, work, r); },
             report);
     },
     false},
    {"single point and batch on an 8 KB ucontext stack",
     [](std::string& report) {
         return stackCase(
             [](StackWork& work, std::string& r) { return onContextStack(8192, work, r); }, report);
     },
     false},
    {"RLIMIT_STACK lowered after a checked call",
     [](std::string& report) { return stackCase(underALoweredStackLimit, report); }, true},
    {"min and max with floating-point exceptions trapped", trappedExceptions, true},
};

class Settings : public ::testing::TestWithParam<Setting> {};

TEST_P(Settings, ValuesRightAndNothingBreaks) {
    const Setting& setting = GetParam();
#ifdef QUORLIN_SANITIZED
    if (!setting.underSanitizers) {
        GTEST_SKIP() << "the sanitizers' own frames do not fit stacks this small";
    }
#endif
    const ChildOutcome outcome = inChild([&setting](std::string& report) {
        const bool ok = setting.run(report);
        return mappingsClean(report) && ok;
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

INSTANTIATE_TEST_SUITE_P(Where, Settings, ::testing::ValuesIn(settings),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// Expressions built in an atexit handler that runs after the thread's own
// objects (the parser's and the generator's buffers) were destroyed.
TEST(Exit, BuildingInAnAtexitHandler) {
    const ChildOutcome outcome = inChild([](std::string& report) {
        if (!buildAndCheck(Expect::Jit, report)) {
            return false;
        }
        static int channel = -1;
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            return false;
        }
        channel = pipeEnds[1];
        std::atexit([] {
            std::string late;
            const bool ok = buildAndCheck(Expect::Either, late) && mappingsClean(late);
            if (write(channel, late.data(), late.size()) < 0) {
                _exit(3);
            }
            _exit(ok ? 0 : 2);
        });
        exit(0);
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

// A client whose objects at namespace scope build expressions before and
// after the library's, linked against each library of the build.
class StaticOrder : public ::testing::TestWithParam<const char*> {};

TEST_P(StaticOrder, ClientBuildsAtStaticInitialisationAndExit) {
    const char* program = GetParam();
    const ChildOutcome outcome = inChild([program](std::string&) {
        execl(program, program, static_cast<char*>(nullptr));
        return false;
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << program << ": " << describe(outcome);
}

const char* const clients[] = {
    QUORLIN_STATIC_CLIENT,
#ifdef QUORLIN_SHARED_CLIENT
    QUORLIN_SHARED_CLIENT,
#endif
};

INSTANTIATE_TEST_SUITE_P(Clients, StaticOrder, ::testing::ValuesIn(clients),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? "StaticLibrary" : "SharedLibrary";
                         });

// Where pthread_atfork fails, no machine code is made.
TEST(ForkHandlers, NoMachineCodeWithoutThem) {
    const ChildOutcome outcome = inChild([](std::string&) {
        execl(QUORLIN_NO_ATFORK_CLIENT, QUORLIN_NO_ATFORK_CLIENT, static_cast<char*>(nullptr));
        return false;
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

// The executable views lie at a random address, different in two processes
// forked from one, and within the reach that keeps indirect calls fast (a
// few GB from the program's code).
TEST(ExecutableMemory, AddressIsRandomAndNearTheProgram) {
    if (!quorlin::detail::machineCodeBuilt()) {
        GTEST_SKIP() << "built without the code generator";
    }
    std::vector<std::uintptr_t> addresses;
    for (int i = 0; i < 2; ++i) {
        const ChildOutcome outcome = inChild([](std::string& report) {
            const Expression e("x*y+1", FunctionTable::global(), Backend::Jit);
            quorlin::detail::Analysis analysis;
            std::vector<quorlin::detail::Operand> stack;
            quorlin::detail::analyse(e.program(), FunctionTable::global().entries(), analysis,
                                     stack);
            const auto code = quorlin::detail::generateMachineCode(analysis);
            if (code == nullptr) {
                return false;
            }
            std::uintptr_t address = 0;
            const auto point = code->point();
            std::memcpy(&address, &point, sizeof address);
            report = std::to_string(address);
            return true;
        });
        ASSERT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
        addresses.push_back(std::stoull(outcome.report));
    }
    EXPECT_NE(addresses[0], addresses[1]);
    const std::uintptr_t program = getauxval(AT_PHDR);
    for (const std::uintptr_t address : addresses) {
        const std::uintptr_t distance = address > program ? address - program : program - address;
        EXPECT_LT(distance, std::uintptr_t{4} << 30) << std::hex << address << " " << program;
    }
}

}  // namespace

namespace {

// Released code is overwritten with int3, by the write of the next block
// placed at or just before it, or all at once when more than 16 KB of it
// waits in a chunk: of 200 released functions, at most that much still
// starts with anything but int3.
TEST(ExecutableMemory, ReleasedCodeBecomesTraps) {
    if (!quorlin::detail::machineCodeBuilt()) {
        GTEST_SKIP() << "built without the code generator";
    }
    const ChildOutcome outcome = inChild([](std::string& report) {
        std::vector<std::unique_ptr<quorlin::detail::MachineCode>> codes;
        std::vector<const unsigned char*> starts;
        quorlin::detail::Analysis analysis;
        std::vector<quorlin::detail::Operand> stack;
        const FunctionTable table = FunctionTable::global();
        for (int i = 0; i < 200; ++i) {
            Parser parser;
            std::string message;
            const std::string line = "x*y+" + std::to_string(i) + "-sin(x)";
            parser.init(line.c_str());
            if (!parser.parse(message)) {
                return false;
            }
            quorlin::detail::analyse(parser.rpn, table.entries(), analysis, stack);
            codes.push_back(quorlin::detail::generateMachineCode(analysis));
            if (codes.back() == nullptr) {
                return false;
            }
            const auto point = codes.back()->point();
            const unsigned char* start = nullptr;
            std::memcpy(&start, &point, sizeof start);
            starts.push_back(start);
        }
        std::size_t untrapped = 0;
        const std::size_t bytes = codes.front()->codeSize();
        codes.clear();
        for (const unsigned char* start : starts) {
            untrapped += *start == 0xCC ? 0 : bytes;
        }
        report += std::to_string(untrapped) + " bytes of released code not trapped\n";
        return untrapped <= 16384 + bytes;
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

}  // namespace

#ifdef QUORLIN_TEST_CODE_POOL
namespace {

// fork() while another thread is inside the code pool, as when fork is
// called from a signal handler that interrupted that thread: the thread is
// held in the middle of writing a block (its code lies in memory whose page
// fault a userfaultfd holds back). fork must not wait for it for ever; the
// child runs on the interpreter, and the parent makes machine code again
// once the thread is let go.
TEST(ForkHandlers, ForkWhileAnotherThreadIsInsideThePool) {
    if (!quorlin::detail::machineCodeBuilt()) {
        GTEST_SKIP() << "built without the code generator";
    }
    constexpr int skipped = 77;
    const ChildOutcome outcome = inChild([](std::string& report) {
        std::vector<Expression> before;
        if (!buildAndCheck(Expect::Jit, report, &before)) {
            return false;
        }
        const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
        uffdio_api api{};
        api.api = UFFD_API;
        if (uffd < 0 || ioctl(uffd, UFFDIO_API, &api) != 0) {
            _exit(skipped);
        }
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* area =
            mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        uffdio_register registration{};
        registration.range.start = reinterpret_cast<std::uintptr_t>(area);
        registration.range.len = page;
        registration.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (area == MAP_FAILED || ioctl(uffd, UFFDIO_REGISTER, &registration) != 0) {
            _exit(skipped);
        }
        std::unique_ptr<quorlin::detail::CodeBlock> held;
        std::thread placer([&] { held = quorlin::detail::CodeBlock::place(area, 128); });
        uffd_msg message{};
        if (read(uffd, &message, sizeof message) != static_cast<ssize_t>(sizeof message) ||
            message.event != UFFD_EVENT_PAGEFAULT) {
            report += "no page fault seen\n";
            return false;
        }
        // The placer now holds the pool's lock.
        const pid_t child = fork();
        if (child == 0) {
            std::string late;
            const bool ok = buildAndCheck(Expect::Interpreter, late) && mappingsClean(late);
            for (const Expression& e : before) {
                if (!valuesRight(e, late)) {
                    _exit(2);
                }
            }
            _exit(ok ? 0 : 1);
        }
        std::vector<unsigned char> code(page, 0xC3);
        uffdio_copy copy{};
        copy.dst = reinterpret_cast<std::uintptr_t>(area);
        copy.src = reinterpret_cast<std::uintptr_t>(code.data());
        copy.len = page;
        const bool resolved = ioctl(uffd, UFFDIO_COPY, &copy) == 0;
        placer.join();
        int status = 0;
        bool ok = resolved && child > 0 && waitpid(child, &status, 0) == child &&
                  WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok) {
            report += "the forked child failed: status " + std::to_string(status) + "\n";
        }
        held.reset();
        for (const Expression& e : before) {
            ok = valuesRight(e, report) && ok;
        }
        ok = buildAndCheck(Expect::Jit, report) && ok;
        return mappingsClean(report) && ok;
    });
    if (outcome.exited && outcome.status == skipped) {
        GTEST_SKIP() << "no userfaultfd here";
    }
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

}  // namespace
#endif  // QUORLIN_TEST_CODE_POOL

namespace {

// A long line gets an assembler buffer of about its size at once; once its
// code is placed, the thread keeps no buffer of that size for the next
// program, however small the code came out (a chain of x and y: a few bytes
// per step against the 64 that the buffer is sized for).
TEST(Generator, ThreadKeepsNoLargeBuffer) {
    const ChildOutcome outcome = inChild([](std::string& report) {
        bool ok = buildAndCheck(Expect::Jit, report);
        const long long before = heldBytes.load();
        {
            const Expression e(chain("x", 40000) + "-y", FunctionTable::global(), Backend::Jit);
            ok = valuesRight(e, report) && ok;
            if (e.backend() != Backend::Jit && quorlin::detail::machineCodeBuilt()) {
                report += "the long line got no machine code\n";
                ok = false;
            }
        }
        const long long kept = heldBytes.load() - before;
        report += std::to_string(kept) + " bytes more held after the long line\n";
        return ok && kept < (1LL << 20);
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

}  // namespace

namespace {

// Children made without the fork handlers, and one whose copy of the code
// cannot be mapped over the parent's: whatever such a child builds or
// releases, the parent's code stays as it was (the child must never write
// into memory that it shares with the parent).
struct RawFork {
    const char* name;
    std::function<pid_t()> spawn;
    bool underSanitizers;
};

std::ostream& operator<<(std::ostream& out, const RawFork& fork) { return out << fork.name; }

class RawForks : public ::testing::TestWithParam<RawFork> {};

const RawFork rawForks[] = {
    {"_Fork", [] { return _Fork(); }, true},
    {"clone without CLONE_VM",
     [] { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0)); },
     true},
    // The child's remap of the copy (an mmap with MAP_FIXED) fails, as it
    // does at vm.max_map_count; the sanitizers map with MAP_FIXED themselves.
    {"remap of the copy refused",
     [] { return refuseSystemCall(SYS_mmap, 3, MAP_FIXED, ENOMEM) ? fork() : pid_t{-1}; }, false},
};

TEST_P(RawForks, ChildNeverWritesIntoTheParentsCode) {
    const RawFork& way = GetParam();
#ifdef QUORLIN_TEST_EMULATED
    if (std::string(way.name) == "remap of the copy refused") {
        GTEST_SKIP() << "user-mode emulators refuse seccomp filters";
    }
#endif
#ifdef QUORLIN_SANITIZED
    if (!way.underSanitizers) {
        GTEST_SKIP() << "the sanitizers' run time does not survive this kind of child";
    }
#endif
    const ChildOutcome outcome = inChild([&way](std::string& report) {
        std::vector<Expression> expressions;
        for (int i = 0; i < 6; ++i) {
            expressions.emplace_back(chain("sin(x)*y+" + std::to_string(i), 900),
                                     FunctionTable::global(), Backend::Jit);
            expressions.emplace_back("x*y+" + std::to_string(i), FunctionTable::global(),
                                     Backend::Jit);
        }
        const pid_t child = way.spawn();
        if (child < 0) {
            report += "no child\n";
            return false;
        }
        if (child == 0) {
            std::string late;
            bool ok = true;
            for (std::size_t i = 0; i < expressions.size(); i += 2) {
                expressions[i] = Expression("x", FunctionTable::global(), Backend::Interpreter);
            }
            std::vector<Expression> newer;
            for (int round = 0; round < 3; ++round) {
                ok = buildAndCheck(Expect::Either, late, &newer) && ok;
            }
            newer.clear();
            for (const Expression& e : expressions) {
                ok = valuesRight(e, late) && ok;
            }
            ok = buildAndCheck(Expect::Either, late) && mappingsClean(late) && ok;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        bool ok = true;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            report += "the child failed: status " + std::to_string(status) + "\n";
            ok = false;
        }
        for (const Expression& e : expressions) {
            ok = valuesRight(e, report) && ok;
        }
        ok = buildAndCheck(Expect::Jit, report) && ok;
        for (const Expression& e : expressions) {
            ok = valuesRight(e, report) && ok;
        }
        return mappingsClean(report) && ok;
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

INSTANTIATE_TEST_SUITE_P(Children, RawForks, ::testing::ValuesIn(rawForks),
                         [](const ::testing::TestParamInfo<RawFork>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// Threads cancelled while they build expressions (a cancellation request
// acts at the pool's system calls unless the pool holds it off): the process
// survives every one, and builds machine code afterwards.
TEST(Cancellation, ThreadsCancelledWhileBuilding) {
    const ChildOutcome outcome = inChild([](std::string& report) {
        std::atomic<int> built{0};
        const auto work = [](void* argument) -> void* {
            auto& count = *static_cast<std::atomic<int>*>(argument);
            for (int i = 0;; ++i) {
                const Expression e("x*y+" + std::to_string(i % 50) + "-sin(x)",
                                   FunctionTable::global(), Backend::Jit);
                count.fetch_add(e(1, 2) > -1e300 ? 1 : 0);
                pthread_testcancel();
            }
            return nullptr;
        };
        bool ok = true;
        for (int i = 0; i < 20; ++i) {
            pthread_t thread;
            if (pthread_create(&thread, nullptr, work, &built) != 0) {
                report += "no thread\n";
                return false;
            }
            const int before = built.load();
            while (built.load() < before + 1 + i) {
                std::this_thread::yield();
            }
            pthread_cancel(thread);
            void* result = nullptr;
            pthread_join(thread, &result);
            if (result != PTHREAD_CANCELED) {
                report += "a thread was not cancelled\n";
                ok = false;
            }
        }
        ok = buildAndCheck(Expect::Jit, report) && ok;
        return mappingsClean(report) && ok;
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

}  // namespace

#ifdef QUORLIN_TEST_CODE_POOL
namespace {

// Another process of the same user opens the code's memory object through
// /proc/PID/fd for writing (or reading): refused, and the process keeps
// building machine code afterwards. Run as root, both processes first become
// an unprivileged user, since privilege overrides the object's mode.
TEST(OtherProcess, CannotOpenTheCodeObject) {
    if (!quorlin::detail::machineCodeBuilt()) {
        GTEST_SKIP() << "built without the code generator";
    }
    constexpr int skipped = 77;
    const ChildOutcome outcome = inChild([](std::string& report) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0)) {
            _exit(skipped);
        }
        // A change of user makes the process undumpable, which alone would
        // close /proc/PID/fd to others.
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        int go[2];
        if (pipe(go) != 0) {
            return false;
        }
        const pid_t victim = getpid();
        const pid_t other = fork();
        if (other == 0) {
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) {
                _exit(3);
            }
            const std::vector<int> found = codeDescriptors(std::to_string(victim));
            if (found.empty()) {
                _exit(2);
            }
            for (const int fd : found) {
                const std::string path =
                    "/proc/" + std::to_string(victim) + "/fd/" + std::to_string(fd);
                for (const int mode : {O_RDWR, O_WRONLY, O_RDONLY}) {
                    const int opened = open(path.c_str(), mode | O_CLOEXEC);
                    if (opened >= 0) {
                        _exit(1);
                    }
                }
            }
            _exit(0);
        }
        std::vector<Expression> kept;
        bool ok = buildAndCheck(Expect::Jit, report, &kept);
        int status = 0;
        if (other < 0 || write(go[1], "g", 1) != 1 || waitpid(other, &status, 0) != other ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            report += "the other process: status " + std::to_string(status) +
                      " (1: opened the code object, 2: found none)\n";
            ok = false;
        }
        ok = buildAndCheck(Expect::Jit, report, &kept) && ok;
        for (const Expression& e : kept) {
            ok = valuesRight(e, report) && ok;
        }
        return mappingsClean(report) && ok;
    });
    if (outcome.exited && outcome.status == skipped) {
        GTEST_SKIP() << "cannot change to an unprivileged user here";
    }
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

// A process that forked while another thread was inside the pool cannot take
// the pool's lock again: it makes no machine code, and its own forks do not
// wait for that lock (any sleep there ends it, by a seccomp filter that traps
// the sleeping system calls); their children run on the interpreter.
TEST(ForkHandlers, ChildForkedWithoutTheLockForksWithoutWaiting) {
    if (!quorlin::detail::machineCodeBuilt()) {
        GTEST_SKIP() << "built without the code generator";
    }
    constexpr int skipped = 77;
    const ChildOutcome outcome = inChild([](std::string& report) {
        const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
        uffdio_api api{};
        api.api = UFFD_API;
        if (uffd < 0 || ioctl(uffd, UFFDIO_API, &api) != 0) {
            _exit(skipped);
        }
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* area =
            mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        uffdio_register registration{};
        registration.range.start = reinterpret_cast<std::uintptr_t>(area);
        registration.range.len = page;
        registration.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (area == MAP_FAILED || ioctl(uffd, UFFDIO_REGISTER, &registration) != 0) {
            _exit(skipped);
        }
        std::unique_ptr<quorlin::detail::CodeBlock> held;
        std::thread placer([&] { held = quorlin::detail::CodeBlock::place(area, 128); });
        uffd_msg message{};
        if (read(uffd, &message, sizeof message) != static_cast<ssize_t>(sizeof message)) {
            report += "no page fault seen\n";
            return false;
        }
        const pid_t orphan = fork();
        if (orphan == 0) {
            const std::vector<sock_filter> filter = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_nanosleep, 2, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_nanosleep, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            };
            sock_fprog program{static_cast<unsigned short>(filter.size()),
                               const_cast<sock_filter*>(filter.data())};
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
                _exit(4);
            }
            for (int i = 0; i < 3; ++i) {
                const pid_t grandchild = fork();
                if (grandchild == 0) {
                    std::string late;
                    _exit(buildAndCheck(Expect::Interpreter, late) && mappingsClean(late) ? 0 : 1);
                }
                int status = 0;
                if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild ||
                    !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    _exit(2);
                }
            }
            std::string late;
            _exit(buildAndCheck(Expect::Interpreter, late) ? 0 : 3);
        }
        std::vector<unsigned char> code(page, 0xC3);
        uffdio_copy copy{};
        copy.dst = reinterpret_cast<std::uintptr_t>(area);
        copy.src = reinterpret_cast<std::uintptr_t>(code.data());
        copy.len = page;
        const bool resolved = ioctl(uffd, UFFDIO_COPY, &copy) == 0;
        placer.join();
        int status = 0;
        const bool ok = resolved && orphan > 0 && waitpid(orphan, &status, 0) == orphan &&
                        WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok) {
            report += "the orphaned child failed: status " + std::to_string(status) + "\n";
        }
        held.reset();
        return buildAndCheck(Expect::Jit, report) && mappingsClean(report) && ok;
    });
    if (outcome.exited && outcome.status == skipped) {
        GTEST_SKIP() << "no userfaultfd here";
    }
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

// Blocks of several sizes placed and every other one released, then more
// placed into the gaps: no two live blocks overlap (each still holds its own
// bytes), and a block that fits a gap goes into one rather than into new
// memory.
TEST(CodePool, FreeRangesAreReusedWithoutOverlap) {
    if (!quorlin::detail::machineCodeBuilt()) {
        GTEST_SKIP() << "built without the code generator";
    }
    const ChildOutcome outcome = inChild([](std::string& report) {
        using quorlin::detail::CodeBlock;
        struct Live {
            std::unique_ptr<CodeBlock> block;
            std::size_t bytes;
            unsigned char fill;
        };
        std::vector<Live> live;
        const auto place = [&live](std::size_t bytes, unsigned char fill) {
            const std::vector<unsigned char> code(bytes, fill);
            live.push_back({CodeBlock::place(code.data(), bytes), bytes, fill});
            return live.back().block != nullptr;
        };
        for (std::size_t i = 0; i < 6000; ++i) {
            if (!place(64 * (1 + i % 5) - i % 3, static_cast<unsigned char>(i % 251))) {
                report += "no block\n";
                return false;
            }
        }
        std::vector<std::pair<const unsigned char*, const unsigned char*>> gaps;
        for (std::size_t i = 0; i < live.size(); i += 2) {
            const auto* start = static_cast<const unsigned char*>(live[i].block->executable());
            gaps.emplace_back(start, start + live[i].block->size());
            live[i].block.reset();
        }
        const auto inGap = [&gaps](const void* address) {
            const auto* byte = static_cast<const unsigned char*>(address);
            return std::any_of(gaps.begin(), gaps.end(), [byte](const auto& gap) {
                return gap.first <= byte && byte < gap.second;
            });
        };
        std::size_t intoGaps = 0;
        for (std::size_t i = 0; i < 3000; ++i) {
            if (!place(i % 7 == 0 ? 64 : 64 * (1 + i % 9), static_cast<unsigned char>(i % 13))) {
                report += "no block\n";
                return false;
            }
            intoGaps += i % 7 == 0 && inGap(live.back().block->executable()) ? 1 : 0;
        }
        std::vector<std::pair<const unsigned char*, const unsigned char*>> ranges;
        for (const Live& entry : live) {
            if (entry.block == nullptr) {
                continue;
            }
            const auto* start = static_cast<const unsigned char*>(entry.block->executable());
            for (std::size_t i = 0; i < entry.bytes; ++i) {
                if (start[i] != entry.fill) {
                    report += "a live block was overwritten\n";
                    return false;
                }
            }
            ranges.emplace_back(start, start + entry.block->size());
        }
        std::sort(ranges.begin(), ranges.end());
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            if (ranges[i].first < ranges[i - 1].second) {
                report += "two live blocks overlap\n";
                return false;
            }
        }
        report += std::to_string(intoGaps) + " of 429 one-granule blocks went into gaps\n";
        return intoGaps == 429;
    });
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << describe(outcome);
}

}  // namespace
#endif  // QUORLIN_TEST_CODE_POOL
