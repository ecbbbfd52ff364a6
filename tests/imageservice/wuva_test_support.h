// Helpers shared by the image service tests: a private temporary working
// directory per test, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>

namespace wuva_test {

// Each test runs inside a fresh directory under /tmp (short, so picture
// paths stay within their limits) and returns to the old one afterwards.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
  std::string old_cwd_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool exists(const std::string &path);
mode_t file_mode(const std::string &path);  // permission bits only

}  // namespace wuva_test
