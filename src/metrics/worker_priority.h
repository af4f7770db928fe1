// The thread that writes metrics texts runs below the event loop's priority: on a busy machine the
// census exchange keeps the processor, and a scrape waits a little longer for its text.
#pragma once

namespace vendrake::metrics {

// The nice value of the writing thread, against the loop's 0: under contention it gets about a
// tenth of the loop's share of a processor (the kernel's weights for nice 10 and 0: 110 and 1024).
inline constexpr int kWorkerNice = 10;

// Lowers the calling thread to kWorkerNice, once per thread; harmless where it cannot.
void LowerThisThreadForWriting();

}  // namespace vendrake::metrics
