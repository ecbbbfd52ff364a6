// INI read and rewrite on a parameter file filled to the 64 KiB limit: the
// worst case of every parameter change the server sends.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "BfIniFile.h"
#include "JuxTestDir.h"

namespace {

// A full file: many keys in one section, the key searched for at the end.
std::string FullFile() {
  std::string text = "[DeviceParameterDynamic]\n";
  int i = 0;
  while (text.size() < kBfIniFileMaxSize - 200) text += "ParaKey_" + std::to_string(i++) + "=value of the key\n";
  text += "ParaLog_InformationGrade=4\n";
  return text;
}

void BM_IniReadLastKeyOfFullFile(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  jux::test::WriteFile("full.ini", FullFile());
  char value[32];
  for (auto _ : state) {
    BF_IniReadProfileString("DeviceParameterDynamic", "ParaLog_InformationGrade", value, sizeof value, "4",
                            "full.ini");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_IniReadLastKeyOfFullFile);

void BM_IniRewriteLastKeyOfFullFile(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  jux::test::WriteFile("full.ini", FullFile());
  int n = 0;
  for (auto _ : state) {
    // Alternate values of the same length so the file stays full.
    BF_IniWriteProfileString("DeviceParameterDynamic", "ParaLog_InformationGrade", (n++ & 1) ? "3" : "4",
                             "full.ini");
  }
}
BENCHMARK(BM_IniRewriteLastKeyOfFullFile);

}  // namespace

BENCHMARK_MAIN();
