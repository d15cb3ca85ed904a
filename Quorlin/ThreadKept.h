// An object that each thread keeps between uses: the library's buffers and
// its code generator, so that one expression's serve the next too.
#ifndef QUORLIN_THREAD_KEPT_H
#define QUORLIN_THREAD_KEPT_H

namespace quorlin::detail {

/// The calling thread's one `Kept` (default-constructed on first use), or
/// null once it was destroyed. Expressions may be built in an atexit handler
/// or a static destructor that runs after the thread's thread_local objects
/// are gone; a destroyed object must not be touched then, and only a
/// trivially destructible thread_local (the flag here) may still be read.
/// Callers make an object of their own when they get null.
template <class Kept>
class ThreadKept {
public:
    static Kept* get() {
        if (gone_) {
            return nullptr;
        }
        thread_local ThreadKept holder;
        return &holder.kept_;
    }
    ThreadKept(const ThreadKept&) = delete;
    ThreadKept& operator=(const ThreadKept&) = delete;
    // The flag is set before the object goes, so that nothing its destructor
    // runs is handed the object.
    ~ThreadKept() { gone_ = true; }

private:
    ThreadKept() = default;
    Kept kept_;
    static thread_local bool gone_;
};
template <class Kept>
thread_local bool ThreadKept<Kept>::gone_ = false;

}  // namespace quorlin::detail

#endif  // QUORLIN_THREAD_KEPT_H
