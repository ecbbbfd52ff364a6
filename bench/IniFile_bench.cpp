// INI read and rewrite on a parameter file filled to the 64 KiB limit: the
// worst case of every parameter change the server sends.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "BfIniFile.h"
#include "JuxParameter.h"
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

// A first start's dynamic file (93 keys and 40 rule keys): built in memory and
// written once, against the same keys written one rewrite each.
void BM_CreateDynamicDefaults(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  for (auto _ : state) {
    unlink(Parameter_DeviceParameterDynamicFileName);
    Parameter_SetDeviceDynamicParameter();
  }
}
BENCHMARK(BM_CreateDynamicDefaults)->Unit(benchmark::kMillisecond);

void BM_CreateDynamicKeyByKey(benchmark::State &state) {
  jux::test::TempWorkDir dir;
  for (auto _ : state) {
    unlink("keys.ini");
    for (int i = 0; i < 133; ++i) {
      char key[32];
      snprintf(key, sizeof key, "ParaKey_%03d", i);
      BF_IniWriteProfileString(i < 93 ? "DeviceParameterDynamic" : "ParaBusiness_AutoPassVehicle", key, "value",
                               "keys.ini");
    }
  }
}
BENCHMARK(BM_CreateDynamicKeyByKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
