#include "ctl/child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vendrake::ctl {

namespace {

// Signals that end the command: passed on to it, so that it ends its own way and vendrakectl can
// still take its instance out of the census afterwards.
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kSignals = std::size(kForwarded);

volatile sig_atomic_t g_child_pid = 0;
struct sigaction g_previous[kSignals];
bool g_installed[kSignals];

void Forward(int sig, siginfo_t* info, void*) {
  pid_t pid = g_child_pid;
  // A terminal sends its signals to the whole foreground process group, the child included.
  if (pid <= 0 || info->si_code == SI_KERNEL) return;
  int saved = errno;
  kill(pid, sig);
  errno = saved;
}

int CheckExecutable(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return errno == ENOTDIR ? ENOENT : errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (access(file.c_str(), X_OK) != 0) return errno;
  return 0;
}

sigset_t ForwardedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kForwarded) sigaddset(&set, sig);
  return set;
}

}  // namespace

std::string FindProgram(const std::string& name, const std::string& path, int& error) {
  if (name.empty()) {
    error = ENOENT;
    return {};
  }
  if (name.find('/') != std::string::npos) {
    error = CheckExecutable(name);
    return error == 0 ? name : std::string();
  }
  bool denied = false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    int r = CheckExecutable(candidate);
    if (r == 0) {
      error = 0;
      return candidate;
    }
    if (r != ENOENT) denied = true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  error = denied ? EACCES : ENOENT;
  return {};
}

int ShellStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

Child::Child(const std::string& program, const std::vector<std::string>& argv) {
  // Signals wait until the child's pid is known, so none is lost between fork and forwarding.
  sigset_t forwarded = ForwardedSet(), previous_mask;
  sigprocmask(SIG_BLOCK, &forwarded, &previous_mask);
  for (size_t i = 0; i < kSignals; ++i) {
    sigaction(kForwarded[i], nullptr, &g_previous[i]);
    // A signal ignored by whoever started us (nohup) stays ignored, for the child too.
    g_installed[i] = g_previous[i].sa_handler != SIG_IGN;
    if (!g_installed[i]) continue;
    struct sigaction action = {};
    action.sa_sigaction = Forward;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(kForwarded[i], &action, nullptr);
  }

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    exec_error_ = errno;
  } else if ((pid_ = fork()) < 0) {
    exec_error_ = errno;
    close(report[0]);
    close(report[1]);
  } else if (pid_ == 0) {
    close(report[0]);
    for (size_t i = 0; i < kSignals; ++i) {
      if (g_installed[i]) signal(kForwarded[i], SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    execv(program.c_str(), args.data());
    int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  } else {
    g_child_pid = pid_;
    close(report[1]);
    int error = 0;
    ssize_t n;
    while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
      exec_error_ = error == 0 ? ENOEXEC : error;
      Wait();
    }
  }
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}

Child::~Child() {
  for (size_t i = 0; i < kSignals; ++i) {
    if (g_installed[i]) sigaction(kForwarded[i], &g_previous[i], nullptr);
  }
}

int Child::Wait() {
  if (pid_ <= 0) return 127;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  g_child_pid = 0;
  pid_ = -1;
  return ShellStatus(status);
}

}  // namespace vendrake::ctl
