#include "metrics/worker_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace vendrake::metrics {

void LowerThisThreadForWriting() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // On Linux the nice value belongs to the thread named by its id.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
}

}  // namespace vendrake::metrics
