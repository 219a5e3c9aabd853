// The supervisor's flags are plain ints shared between threads without locks (other programs and
// the device's tools know them as such). Reads and writes go through relaxed atomics so that every
// pass really looks at memory and the compiler cannot keep a stale copy in a register.
#ifndef STARTUP_FLAGS_H
#define STARTUP_FLAGS_H

namespace startup {

inline int LoadFlag(const int &flag) { return __atomic_load_n(&flag, __ATOMIC_RELAXED); }
inline void StoreFlag(int &flag, int value) { __atomic_store_n(&flag, value, __ATOMIC_RELAXED); }

}  // namespace startup

#endif
