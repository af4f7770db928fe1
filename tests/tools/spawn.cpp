/*
 * Starts a program as a child with its standard output and error on two pipes, lets the test read
 * output line by line, then drains both pipes and reaps the child. ReadLine keeps bytes past the
 * line end in out_text_, and Finish hands those over first, so nothing read early is lost. The
 * destructor kills a child still running and calls Finish to reap it.
 */
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace vendrake::test {

Spawned::Spawned(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves the copies on 1 and 2 without O_CLOEXEC, so only these survive exec while the
    // pipe ends close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(args[0], args.data());
    _exit(126);
  }
  // Closing the parent's write ends lets reads see end of file once every holder of the child's
  // ends has closed them.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

Spawned::~Spawned() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Finish();
  }
}

std::string Spawned::ReadLine() {
  for (;;) {
    size_t end = out_text_.find('\n');
    if (end != std::string::npos) {
      std::string line = out_text_.substr(0, end);
      out_text_.erase(0, end + 1);
      return line;
    }
    char buffer[256];
    ssize_t n = read(out_, buffer, sizeof buffer);
    // At end of file or on error, returns what is left without a line end, which is empty when
    // nothing is left.
    if (n <= 0) return std::exchange(out_text_, {});
    out_text_.append(buffer, static_cast<size_t>(n));
  }
}

Finished Spawned::Finish() {
  Finished result;
  result.out = std::exchange(out_text_, {});
  struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[1024];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  out_ = err_ = -1;
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
    // A child killed by SIGKILL gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_ = -1;
  return result;
}

Finished RunToEnd(const std::vector<std::string>& argv) { return Spawned(argv).Finish(); }

}  // namespace vendrake::test
