// A pool of threads that lives for one batch of independent work items.
#pragma once

#include <cstddef>
#include <functional>

namespace tovin {

// How many cores this process may run on (its CPU affinity), at least 1.
size_t usableCores();

// Calls work(index, worker) once for every index in [0, count), on at most `threads`
// threads: the calling one (worker 0) and helpers numbered 1 and up, each taking the
// next index as it is free. Returns when every call has returned, and no helper outlives
// it. Items are handed out in index order; results belong in a slot per index. With one
// thread (or one item) everything runs on the calling thread. A helper the system
// refuses to start leaves the work to the others. The first exception a call throws
// stops the handing out and is rethrown here once all threads are done.
void forEachIndex(size_t count, size_t threads,
                  const std::function<void(size_t index, size_t worker)>& work);

}  // namespace tovin
