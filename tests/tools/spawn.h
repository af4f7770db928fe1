// Runs a program as a child of the test, with its output captured.
#pragma once

#include <string>
#include <vector>

namespace vendrake::test {

struct Finished {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

class Spawned {
 public:
  explicit Spawned(const std::vector<std::string>& argv);
  ~Spawned();  // kills the child if it still runs

  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  int Pid() const { return pid_; }
  // Reads the child's standard output up to the next line end (without it).
  std::string ReadLine();
  // Reads what is left of both outputs and waits for the end. Output stays open as long as any
  // process that inherited it runs, so commands started by the child must have ended.
  Finished Finish();

 private:
  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
};

// Runs argv to its end.
Finished RunToEnd(const std::vector<std::string>& argv);

}  // namespace vendrake::test
