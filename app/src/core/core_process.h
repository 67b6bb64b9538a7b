#pragma once
// One running proxy core child process. The handle owns the child until its exit status is
// collected and never signals a process id after that, so a recycled id is never hit.
// Owned by one place at a time; not for use from two threads at once.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "core/core_output.h"

namespace pavrin {

class CoreProcess {
 public:
  // Takes a child of this process whose status nobody else collects.
  explicit CoreProcess(pid_t pid) : pid_(pid) {}
  CoreProcess(CoreProcess&& other) noexcept;
  CoreProcess& operator=(CoreProcess&& other) noexcept;
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  // A core still owned here is killed and reaped: no child outlives its handle unnoticed.
  ~CoreProcess();

  // The child's process id, also after it has been reaped.
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool reaped() const { return status_.has_value(); }

  // Whether the core has ended. Its status is not collected here, so its id stays reserved
  // for SIGKILLs sent by id until the core is stopped. None when the state cannot be read.
  [[nodiscard]] std::optional<bool> has_exited() const;

  // SIGKILL (only while not yet reaped), then waits for the exit; errors are ignored.
  void kill_and_wait();

  // The wait status once reaped.
  [[nodiscard]] std::optional<int> wait_status() const { return status_; }

  // What the core's reader threads see of its output.
  void watch_output(std::shared_ptr<CoreOutputWatch> watch) { watch_ = std::move(watch); }
  // Whether the core said a port it was to listen on is taken; none while that is not known
  // yet (its output not read to the end).
  [[nodiscard]] std::optional<bool> said_port_taken() const;
  // Whether both output pipes have been read to their ends (true when none is watched).
  [[nodiscard]] bool output_ended() const;
  // The last line the core wrote; empty when it wrote none or its output is not watched.
  [[nodiscard]] std::string last_output_line() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped (or when there is nothing to reap)
  std::shared_ptr<CoreOutputWatch> watch_;
};

// SIGKILL and wait; errors of either step are ignored; a collected core is not signalled.
void stop_core(CoreProcess& core);
// stop_core, then the handle is gone.
void kill_and_reap_core(CoreProcess core);

}  // namespace pavrin
