#include "core/core_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

namespace pavrin {

CoreProcess::CoreProcess(CoreProcess&& other) noexcept
    : pid_(other.pid_), status_(std::exchange(other.status_, 0)), watch_(std::move(other.watch_)) {}

CoreProcess& CoreProcess::operator=(CoreProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = other.pid_;
    status_ = std::exchange(other.status_, 0);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

CoreProcess::~CoreProcess() {
  kill_and_wait();
}

std::optional<bool> CoreProcess::has_exited() const {
  if (status_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child to be collected later.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return info.si_pid != 0;
}

std::optional<bool> CoreProcess::said_port_taken() const {
  if (!watch_) return false;
  if (watch_->address_in_use) return true;
  if (watch_->pipes_ended < 2) return std::nullopt;
  return watch_->address_in_use.load();  // the last line may have come with the end
}

bool CoreProcess::output_ended() const {
  return !watch_ || watch_->pipes_ended >= 2;
}

std::string CoreProcess::last_output_line() const {
  return watch_ ? watch_->last_line() : std::string();
}

void CoreProcess::kill_and_wait() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Collected, or not ours to collect (ECHILD): either way never signalled again.
  status_ = r == pid_ ? status : -1;
}

void stop_core(CoreProcess& core) {
  core.kill_and_wait();
}

void kill_and_reap_core(CoreProcess core) {
  core.kill_and_wait();
}

}  // namespace pavrin
