// thread_annotations.h - what the platform stand-ins' locks protect, in a
// form the compiler checks: Clang's thread-safety analysis (-Wthread-safety)
// reports a guarded member touched without its mutex, a function that needs
// a lock called without it, and a lock taken twice. On other compilers the
// macros expand to nothing and the types are plain std::mutex wrappers.
//
// libstdc++'s std::mutex carries no annotations, hence the wrapper: Mutex is
// the capability, MutexLock holds it for a scope (like std::lock_guard),
// UniqueLock holds it for a scope in a form std::condition_variable can wait
// with, and MutexUnlock gives it up for a scope inside one that holds it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define GW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) GW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY GW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) GW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) GW_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) GW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) GW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) GW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) GW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) GW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) GW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS GW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    // Never by a thread that holds it already.
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    // For UniqueLock only: the analysis cannot follow a lock taken on it.
    std::mutex &native() { return mu_; }

private:
    std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &mu_;
};

// Held for the whole scope as far as the analysis is concerned. A
// condition_variable wait on native() gives the mutex up while it sleeps and
// holds it again when it returns, also while it runs the predicate; a
// predicate that reads guarded members says so with REQUIRES(mu).
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex &mu) ACQUIRE(mu) : lock_(mu.native()) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock &) = delete;
    UniqueLock &operator=(const UniqueLock &) = delete;

    std::unique_lock<std::mutex> &native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// Gives up a mutex the caller holds for the scope and takes it again at its
// end, also when the scope is left by an exception (the caller's lock then
// releases a mutex it holds, never one already released).
class SCOPED_CAPABILITY MutexUnlock {
public:
    explicit MutexUnlock(Mutex &mu) RELEASE(mu) : mu_(mu) { mu_.unlock(); }
    ~MutexUnlock() RELEASE() { mu_.lock(); }
    MutexUnlock(const MutexUnlock &) = delete;
    MutexUnlock &operator=(const MutexUnlock &) = delete;

private:
    Mutex &mu_;
};

}  // namespace platform
