// Runs the command of `vendrakectl run` as a child process: finds it like a shell does, starts it,
// forwards SIGINT, SIGTERM and SIGHUP to it, and waits for its end.
#pragma once

#include <string>
#include <vector>

namespace vendrake::ctl {

// Finds the program that `name` names: a name with a "/" as it is, any other along path (a list
// separated by ":", an empty entry being the current directory). Returns the path, or an empty
// string with error set to ENOENT (found nowhere) or EACCES (found, but not executable).
std::string FindProgram(const std::string& name, const std::string& path, int& error);

// Exit status of the child as a shell reports it: its exit code, or 128 plus the signal that ended it.
int ShellStatus(int wait_status);

class Child {
 public:
  // Starts program with argv (argv[0] included). When the program cannot be executed, Started()
  // is false and ExecError() tells why.
  Child(const std::string& program, const std::vector<std::string>& argv);
  ~Child();  // restores the signal dispositions

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return exec_error_ == 0; }
  int ExecError() const { return exec_error_; }
  int Pid() const { return pid_; }

  // Waits for the child's end and returns its ShellStatus.
  int Wait();

 private:
  int pid_ = -1;
  int exec_error_ = 0;
};

}  // namespace vendrake::ctl
