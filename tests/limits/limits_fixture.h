// A registry file and a trace log of their own for each limits test, and the trace log read back
// as (level, text) entries.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/config.h"
#include "support/registry.h"
#include "support/trace.h"

namespace vendrake::limits_test {

struct TraceEntry {
  int level = -1;
  std::string text;
};

class LimitsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vendrake-limits-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    WriteRegistry("");
    SetRegistryFile(dir_ + "/vendrake.reg");
    ResetResTextsForTesting();
    TraceResetForTesting();
    TraceOpen("3.61.02", 4, dir_ + "/Vendrake_LOG.txt", "Vendrake");
  }
  void TearDown() override {
    TraceResetForTesting();
    ResetResTextsForTesting();
    SetRegistryFile(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The registry file: ResourceDir pointing at the shipped texts, then the given sections.
  void WriteRegistry(const std::string& sections) {
    std::ofstream(dir_ + "/vendrake.reg", std::ios::binary | std::ios::trunc)
        << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n"
        << "\"ResourceDir\"=\"" << VENDRAKE_SOURCE_RES_DIR << "\"\r\n\r\n"
        << sections;
  }
  // A Limits key with the given value lines, and LIMIT_ACTION when not empty.
  void WriteLimits(const std::string& valueLines, const std::string& action = "") {
    std::string licenses = "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n";
    if (!action.empty()) licenses += "\"LIMIT_ACTION\"=\"" + action + "\"\r\n";
    WriteRegistry(licenses + "\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\r\n" + valueLines);
  }

  // The entries after the log's three header lines.
  std::vector<TraceEntry> Entries() const {
    std::ifstream in(dir_ + "/Vendrake_LOG.txt", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<TraceEntry> entries;
    size_t start = 0;
    for (size_t end = bytes.find("\r\n"); end != std::string::npos; end = bytes.find("\r\n", start)) {
      std::string line = bytes.substr(start, end - start);
      start = end + 2;
      if (line.size() < 51) continue;
      entries.push_back({std::stoi(line.substr(28, 7)), line.substr(51)});
    }
    if (entries.size() >= 3) entries.erase(entries.begin(), entries.begin() + 3);
    return entries;
  }
  std::vector<std::string> TextsAt(int level) const {
    std::vector<std::string> texts;
    for (const TraceEntry& e : Entries())
      if (e.level == level) texts.push_back(e.text);
    return texts;
  }

  std::string dir_;
};

}  // namespace vendrake::limits_test
