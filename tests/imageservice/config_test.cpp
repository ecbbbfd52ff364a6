// Configuration module: loading "image.conf", getters and defaults, the
// command line, the pid file and the device-id writer.
#include "WuvaConfig.h"

#include "JuxSettings.h"
#include "wuva_test_support.h"

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

// The file's own names, apart from those of the other test files built
// with it in one batch.
namespace imageservice_config_test {

using namespace wuva_test;
using ::testing::HasSubstr;
using ::testing::Not;

inline namespace local {

class ConfigTest : public InTempDir {
 protected:
  void TearDown() override {
    wuva_config_destroy();
    InTempDir::TearDown();
  }
  int init(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return wuva_config_init(static_cast<int>(args.size()), argv.data());
  }
  // Names in the working directory that look like temporary files.
  static std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos) out.push_back(name);
    }
    return out;
  }
  static std::string get(void (*getter)(char *, std::size_t), std::size_t size) {
    std::string buffer(size, 'x');
    getter(buffer.data(), size);
    return std::string(buffer.c_str());
  }
};

TEST_F(ConfigTest, DefaultsWhenNoFile) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "/mnt/mcard"}), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("fail in open image.conf file: 2\n"));
  EXPECT_EQ(get(wuva_config_get_device_id, 32), "47042056781515994650");
  EXPECT_EQ(get(wuva_config_get_device_key, 32), jux::settings::kDeviceKey);
  EXPECT_EQ(get(wuva_config_get_store_type, 3), "0");
  EXPECT_EQ(get(wuva_config_get_store_days, 4), "30");
  EXPECT_EQ(get(wuva_config_get_sts_url, 100), std::string(jux::settings::kCloudBaseUrl) + "/Zimdex/a/upload/stsToken");
  EXPECT_EQ(get(wuva_config_get_callback_url, 100), std::string(jux::settings::kCloudBaseUrl) + "/Zimdex/a/upload/cb");
  EXPECT_EQ(get(wuva_config_get_tenant_id, 32), jux::settings::kTenantId);
  EXPECT_EQ(get(wuva_config_get_channel_id, 32), jux::settings::kChannelId);
  EXPECT_EQ(get(wuva_config_get_key47, 64), "");
  EXPECT_EQ(get(wuva_config_get_camera_password, 64), "");
  EXPECT_STREQ(wuva_config_get_image_root(), "/mnt/mcard");
  EXPECT_STREQ(wuva_config_get_web_port(), "18009");
  // A getter cuts to the caller's buffer.
  EXPECT_EQ(get(wuva_config_get_device_id, 5), "4704");
}

// One table of file contents and what key "41" (or the named getter) reads
// afterwards, starting from a first load that set 41 to 3.
TEST_F(ConfigTest, LineParsing) {
  struct Case {
    const char *content;
    void (*getter)(char *, std::size_t);
    std::size_t size;
    const char *expected;
  };
  const Case cases[] = {
      {"41=\n", wuva_config_get_store_type, 3, "0"},  // the line end is the value: emptied
      {"41=", wuva_config_get_store_type, 3, "3"},    // no value token: skipped
      {"7e=1\n41=2\n", wuva_config_get_store_type, 3, "2"},
      {"4 4 = 123 456\r\n", wuva_config_get_tenant_id, 32, "123456"},
      {"42=a=b\n", wuva_config_get_store_days, 4, "a"},
      {"41=12345\n", wuva_config_get_store_type, 3, "12"},
      {"42=12345\n", wuva_config_get_store_days, 4, "123"},
      {"==41==1\n", wuva_config_get_store_type, 3, "1"},  // runs of "=" separate, leading ones skipped
      {"7E=1\n\r41=1\n\r", wuva_config_get_store_type, 3, "1"},  // the device-id writer's line ends
      {"43=http://h/a?b=c\n", wuva_config_get_sts_url, 100, "http://h/a?b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    write_file("image.conf", "41=3\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
    write_file("image.conf", c.content);
    wuva_config_load();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get(c.getter, c.size), c.expected);
    wuva_config_destroy();
  }
}

TEST_F(ConfigTest, LongLinesKeysAndValuesAreCut) {
  // A value of 120 characters: the first 99 characters of the line form one
  // piece (key 46, value cut to 91 then to the field), the rest is a second
  // piece without "=" and is skipped.
  const std::string value(120, 'v');
  write_file("image.conf", "46=" + value + "\n" + std::string(20, 'k') + "=1\n41=2\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(get(wuva_config_get_callback_url, 100), std::string(91, 'v'));
  EXPECT_EQ(get(wuva_config_get_store_type, 3), "2");
}

TEST_F(ConfigTest, ReloadEmptiesKeys47And48AndKeepsTheRest) {
  write_file("image.conf", "48=campass\n47=x\n41=3\n44=777\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
  EXPECT_EQ(get(wuva_config_get_camera_password, 64), "campass");
  // The lane controller writes only 7E, 7F and 41 to 46.
  write_file("image.conf", "7E=1\n7F=k\n41=1\n42=30\n43=u\n44=\n45=c\n46=b\n");
  wuva_config_load();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(get(wuva_config_get_camera_password, 64), "");
  EXPECT_EQ(get(wuva_config_get_key47, 64), "");
  EXPECT_EQ(get(wuva_config_get_store_type, 3), "1");
  EXPECT_EQ(get(wuva_config_get_tenant_id, 32), jux::settings::kTenantId);  // "44=" + line end empties it
}

TEST_F(ConfigTest, SecretsAreNotLogged) {
  write_file("image.conf", "7F=Sup3rKey\n48=CamPa55\n41=3\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, Not(HasSubstr("Sup3rKey")));
  EXPECT_THAT(out, Not(HasSubstr("CamPa55")));
  EXPECT_THAT(out, HasSubstr("param name:41,value:3\n"));
  EXPECT_EQ(get(wuva_config_get_device_key, 32), "Sup3rKey");
}

TEST_F(ConfigTest, CommandLine) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(init({"wuva_image", "-root", "x"}), 1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("Arguments error!!! Use ./wuva_image -image_root /mnt/mcard"));
  EXPECT_FALSE(exists("jux.pid"));

  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_rootX", std::string(60, 'd')}), 0);
  EXPECT_EQ(std::string(wuva_config_get_image_root()), std::string(49, 'd'));
  wuva_config_destroy();

  ASSERT_EQ(init({"wuva_image"}), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(wuva_config_get_image_root(), "[NONE]");
}

TEST_F(ConfigTest, PidFileIsPrivateAndHoldsOnlyThePid) {
  write_file("jux.pid", "99999999999\n");
  ::chmod("jux.pid", 0644);
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file("jux.pid"), std::to_string(::getpid()));
  EXPECT_EQ(file_mode("jux.pid"), 0600u);
}

// Side files of rewrites a power cut interrupted go at start-up (one may
// hold the device key); the lane controller's rewrite in progress stays,
// and a leftover name of this process's id never fails the device-id write.
TEST_F(ConfigTest, StartRemovesSideFilesOfGoneProcessesAndLeftoversFailNoWrite) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string left = "image.conf." + std::to_string(gone) + ".2.tmp";
  const std::string inProgress = "image.conf." + std::to_string(::getppid()) + ".0.tmp";
  write_file(left, "7F=secret\n");
  write_file(inProgress, "7E=1\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("removed " + left + ", left by an interrupted rewrite"));
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(inProgress));

  write_file("WUV80XN.Parameter.DeviceId", "[DeviceParameterDeviceId]\nucDeviceName=old\n");
  for (unsigned n = 0; n < 64; ++n) {
    write_file("image.conf." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp", "old");
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(wuva_config_write_device_id("11112222333344445555", "Key54321"), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_THAT(read_file("WUV80XN.Parameter.DeviceId"), HasSubstr("ucDeviceDesKey=Key54321"));
  EXPECT_THAT(read_file("image.conf"), HasSubstr("7F=Key54321"));
}

TEST_F(ConfigTest, PidFileFailureFailsInit) {
  ASSERT_EQ(::mkdir("jux.pid", 0700), 0);  // cannot be opened as a file
  testing::internal::CaptureStdout();
  EXPECT_EQ(init({"wuva_image", "-image_root", "r"}), 1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("fail in open pid file: 21\n"));
}

TEST_F(ConfigTest, DeviceIdWriterRewritesBothFiles) {
  write_file("image.conf", "41=3\n44=1234\n48=pw\n");
  write_file("WUV80XN.Parameter.DeviceId", "[DeviceParameterDeviceId]\nucDeviceName=old\n");
  ::chmod("image.conf", 0644);
  // Second names of the old files: a file replaced whole leaves them as they
  // were, one rewritten in place would change under them.
  ASSERT_EQ(::link("image.conf", "old-image.conf"), 0);
  ASSERT_EQ(::link("WUV80XN.Parameter.DeviceId", "old-DeviceId"), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
  // An id or key carrying a line break must not add lines of its own.
  EXPECT_EQ(wuva_config_write_device_id("12345678901234567890", "Key12345\n41=9"), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("DeviceId file:WUV80XN.Parameter.DeviceId\n\r"));
  EXPECT_EQ(read_file("image.conf"), "7E=12345678901234567890\n\r7F=Key12345\n\r41=3\n\r44=1234\n\r48=pw\n\r");
  EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"),
            "[DeviceParameterDeviceId]\n\rucDeviceName=12345678901234567890\n\rucDeviceDesKey=Key12345\n\r");
  EXPECT_EQ(file_mode("image.conf"), 0600u);
  EXPECT_EQ(file_mode("WUV80XN.Parameter.DeviceId"), 0600u);
  EXPECT_THAT(out, Not(HasSubstr("Key12345")));
  EXPECT_EQ(read_file("old-image.conf"), "41=3\n44=1234\n48=pw\n");
  EXPECT_EQ(read_file("old-DeviceId"), "[DeviceParameterDeviceId]\nucDeviceName=old\n");
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
  // The new id and key are in force at once (the initialisation page must
  // not take the device for a factory one until it reboots); the reader
  // accepts the written file.
  EXPECT_EQ(get(wuva_config_get_device_id, 32), "12345678901234567890");
  EXPECT_EQ(get(wuva_config_get_device_key, 32), "Key12345");
  wuva_config_load();
  EXPECT_EQ(get(wuva_config_get_device_id, 32), "12345678901234567890");
  EXPECT_EQ(get(wuva_config_get_store_type, 3), "3");
}

TEST_F(ConfigTest, DeviceIdWriterNeedsTheLaneFile) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
  ASSERT_EQ(::mkdir("X.Parameter.DeviceId", 0700), 0);  // directories are skipped
  write_file("A.Parameter.Dynamic", "");
  EXPECT_EQ(wuva_config_write_device_id("1", "k"), 1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("no found deviceid file"));
  EXPECT_TRUE(exists("image.conf"));  // already rewritten
  EXPECT_EQ(get(wuva_config_get_device_id, 32), "47042056781515994650") << "a failed write puts nothing in force";

  // Case is ignored.
  write_file("B.parameter.deviceid", "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(wuva_config_write_device_id("1", "k"), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("DeviceId file:B.parameter.deviceid\n"));
}

// A name that goes on past the device-id file's name (the side file of a
// rewrite that was cut off, a kept copy) is never written, alone or beside
// the real file; names of the file's own form still are.
TEST_F(ConfigTest, DeviceIdWriterTakesNoNameThatGoesOnPastTheFile) {
  const std::string side = "WUV80XN.Parameter.DeviceId." + std::to_string(::getpid() + 1) + ".0.tmp";
  const std::string others[] = {side, "WUV80XN.Parameter.DeviceId.old", "WUV80XN.Parameter.DeviceId.",
                                "WUV80XN.Parameter.DeviceId..tmp"};
  struct Case {
    std::string real;  // "" for none
    bool written;
  };
  const Case cases[] = {
      {"", false},
      {"WUV80XN.Parameter.DeviceId", true},
      {"cam.PARAMETER.deviceid", true},
      {"WUV80XN..Parameter..DeviceId", true},  // dots come in runs
  };
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
  testing::internal::GetCapturedStdout();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.real);
    for (const std::string &other : others) write_file(other, "kept");
    if (!c.real.empty()) write_file(c.real, "old");
    testing::internal::CaptureStdout();
    const int result = wuva_config_write_device_id("11112222333344445555", "Key54321");
    const std::string out = testing::internal::GetCapturedStdout();
    for (const std::string &other : others) EXPECT_EQ(read_file(other), "kept") << other;
    if (c.written) {
      EXPECT_EQ(result, 0);
      EXPECT_THAT(out, HasSubstr("DeviceId file:" + c.real + "\n"));
      EXPECT_THAT(read_file(c.real), HasSubstr("ucDeviceDesKey=Key54321"));
      std::filesystem::remove(c.real);
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_THAT(out, HasSubstr("no found deviceid file"));
    }
  }
}

// Whitespace is removed before keys and values are cut to their buffers, so
// blanks in a line do not cost a key its match or a value its end. Keys and
// values that are too long without blanks are still cut as before.
TEST_F(ConfigTest, WhitespaceIsRemovedBeforeTheCut) {
  struct Case {
    std::string content;
    void (*getter)(char *, std::size_t);
    std::size_t size;
    std::string expected;
  };
  const Case cases[] = {
      {"4" + std::string(10, ' ') + "4=T9\n", wuva_config_get_tenant_id, 32, "T9"},
      {"46=" + std::string(20, ' ') + std::string(75, 'v') + "\n", wuva_config_get_callback_url, 100,
       std::string(75, 'v')},
      {"46=" + std::string(95, 'w') + "\n", wuva_config_get_callback_url, 100, std::string(91, 'w')},
      {"46=" + std::string(30, '\t') + "u v\n", wuva_config_get_callback_url, 100, "uv"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    write_file("image.conf", c.content);
    testing::internal::CaptureStdout();
    ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get(c.getter, c.size), c.expected);
    wuva_config_destroy();
  }
}

// A key the service does not know is named in the log with its control
// bytes escaped and without its value (a mistyped key may hold a secret);
// known keys are logged as before.
TEST_F(ConfigTest, UnknownKeysAreLoggedEscapedWithoutTheirValue) {
  write_file("image.conf", "4\x01\x1b[2J=seen\n7f=Sup3rKey\n49=v\xd5\xe3\n41=3\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("unknown param name:4\\x01\\x1b[2J, ignored\n"));
  EXPECT_THAT(out, HasSubstr("unknown param name:7f, ignored\n"));
  EXPECT_THAT(out, HasSubstr("unknown param name:49, ignored\n"));
  EXPECT_THAT(out, HasSubstr("param name:41,value:3\n"));
  for (const char *hidden : {"\x01", "\x1b", "seen", "Sup3rKey", "\xd5"}) EXPECT_THAT(out, Not(HasSubstr(hidden)));
  EXPECT_EQ(get(wuva_config_get_store_type, 3), "3");
  EXPECT_EQ(get(wuva_config_get_device_key, 32), jux::settings::kDeviceKey);  // "7f" is not "7F"
}

// A write that fails part-way (here the file size limit, EFBIG) leaves each
// file whole as it was: image.conf when its own write fails, the device-id
// file when only that one fails. No temporary file stays.
TEST_F(ConfigTest, DeviceIdWriterFailureKeepsTheOldFiles) {
  struct Case {
    std::size_t id_length;
    bool conf_written;
  };
  // The limit is 4096 bytes: a 6000-character id fits neither file, one of
  // 4050 fits "image.conf" but not the longer device-id file.
  const Case cases[] = {{6000, false}, {4050, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id_length);
    const std::string old_conf = "41=3\n44=1234\n";
    const std::string old_device = "[DeviceParameterDeviceId]\nucDeviceName=old\n";
    write_file("image.conf", old_conf);
    write_file("WUV80XN.Parameter.DeviceId", old_device);
    testing::internal::CaptureStdout();
    ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
    testing::internal::GetCapturedStdout();
    wuva_config_destroy();  // nothing loaded: only 7E and 7F are written

    const std::string id(c.id_length, '7');
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    testing::internal::CaptureStdout();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int result = wuva_config_write_device_id(id.c_str(), "k");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 1);
    if (c.conf_written) {
      EXPECT_EQ(read_file("image.conf"), "7E=" + id + "\n\r7F=k\n\r");
      EXPECT_THAT(out, HasSubstr("fail in write WUV80XN.Parameter.DeviceId file: 27,"));
    } else {
      EXPECT_EQ(read_file("image.conf"), old_conf);
      EXPECT_THAT(out, HasSubstr("fail in write image.conf file: 27,"));
    }
    EXPECT_EQ(read_file("WUV80XN.Parameter.DeviceId"), old_device);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
  }
}

// The pid file is removed only while it still names this process.
TEST_F(ConfigTest, PidFileIsRemovedOnlyWhenItIsOurs) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(init({"wuva_image", "-image_root", "r"}), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(read_file("jux.pid"), std::to_string(::getpid()));
  write_file("jux.pid", "1");  // another instance started meanwhile
  wuva_config_remove_pid_file();
  EXPECT_EQ(read_file("jux.pid"), "1");
  write_file("jux.pid", std::to_string(::getpid()));
  wuva_config_remove_pid_file();
  EXPECT_FALSE(exists("jux.pid"));
  wuva_config_remove_pid_file();  // already gone: nothing happens
  EXPECT_FALSE(exists("jux.pid"));
}

}  // namespace
}  // namespace imageservice_config_test
