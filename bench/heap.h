// Heap accounting for one benchmark program: every operator new and
// delete of the program (libraries included) is counted by the size the
// allocator really gave, so a benchmark can report the peak of extra
// memory a call needed. Linking heap.cpp into a program replaces its
// global operator new and delete.
//
// Thread safety: the counters are atomic; measure() is meant for one
// thread while no other allocates.
#pragma once

#include <cstddef>
#include <functional>

namespace collector::bench {

// The highest number of heap bytes in use during `call`, beyond those in
// use when it began.
size_t peakExtraBytes(const std::function<void()>& call);

}  // namespace collector::bench
