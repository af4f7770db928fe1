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
  ~Spawned();

  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  int Pid() const { return pid_; }
  // Reads the child's standard output up to the next line end (without it).
  std::string ReadLine();
  // Reads what is left of both outputs and waits for the end.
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
