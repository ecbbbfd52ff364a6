#include "WuvaMain.h"

#include "WuvaCleanImage.h"
#include "WuvaConfig.h"
#include "WuvaHandleImage.h"
#include "WuvaLog.h"
#include "WuvaReceiveImage.h"
#include "WuvaUpgrade.h"
#include "WuvaWeb.h"

#include <curl/curl.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

// Handlers only record what was asked; the main thread acts on it.
volatile std::sig_atomic_t g_quit = 0;
std::atomic<int> g_reload_requested{0};
std::atomic<int> g_order_requests{0};
static_assert(std::atomic<int>::is_always_lock_free, "handlers need a lock-free flag");

extern "C" void on_hangup(int) {}
extern "C" void on_quit(int signo) { g_quit = signo; }
extern "C" void on_reload(int) { g_reload_requested.store(1); }
extern "C" void on_order(int) { g_order_requests.fetch_add(1); }

// How often a pid file that found no room is tried again.
constexpr std::chrono::seconds kPidFileRetry{1};

void install(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait ends early so the loop sees the request
  sigaction(signo, &action, nullptr);
}

}  // namespace

long wuva_main_local_gmtoff() {
  time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

int wuva_main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Every handler is in place before anything else runs, so a lane
  // controller signal that arrives during start-up is only recorded.
  install(SIGHUP, on_hangup);
  install(SIGTERM, on_quit);
  install(SIGINT, on_quit);
  install(SIGUSR1, on_reload);
  install(SIGUSR2, on_order);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::printf("aos_http_io_initialize failed!\n");
    return -1;
  }

  if (wuva_config_init(argc, argv) != 0) {
    std::printf("wuva_config_init failed!\n");
    return -1;
  }
  std::printf("wuva_config_init success!\n");
  // No room for the pid file: the start goes on and makes room the way a
  // picture write that meets a full card does.
  if (wuva_config_pid_file_pending()) wuva_cleanimage_notify_working_directory_full();
  // From here on "jux.pid" (once written) names this process: a failed start removes it, so
  // the lane controller cannot signal whichever process gets the id next.
  // The modules already started are stopped again, newest first: a module
  // thread still running when the process exits would abort it.
  std::vector<void (*)()> started;
  auto fail = [&started](const char *line) {
    std::printf("%s", line);
    for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)();
    wuva_config_remove_pid_file();
    return -1;
  };
  if (wuva_handleimage_init(argc, argv) != 0) return fail("wuva_handleimage_init failed!\n");
  started.push_back(&wuva_handleimage_destroy);
  std::printf("wuva_handleimage_init success!\n");
  if (wuva_cleanimage_init(argc, argv) != 0) return fail("wuva_cleanimage_init failed!\n");
  started.push_back(&wuva_cleanimage_destroy);
  std::printf("wuva_cleanimage_init success!\n");
  if (wuva_web_init() != 0) return fail("wuva_web_init failed!\n");
  started.push_back(&wuva_web_destroy);
  std::printf("wuva_web_init success!\n");
  if (wuva_receiveimage_init() != 0) return fail("wuva_receiveimage_init failed!\n");
  started.push_back(&wuva_receiveimage_destroy);
  if (wuva_upgrade_init() != 0) return fail("wuva_upgrade_init failed!\n");
  std::printf("wuva_receiveimage_init success!\n");
  std::printf("wuva image inited!\n");

  auto pid_tried = std::chrono::steady_clock::now();
  while (g_quit == 0) {
    wuva_web_poll();
    // Until "jux.pid" is written the lane controller cannot signal this
    // process: it is tried again every second. A settings change the
    // lane controller wrote meanwhile could not be signalled, so the file
    // is read again once the pid file is there.
    if (wuva_config_pid_file_pending() && std::chrono::steady_clock::now() - pid_tried >= kPidFileRetry) {
      pid_tried = std::chrono::steady_clock::now();
      if (wuva_config_retry_pid_file()) g_reload_requested.store(1);
    }
    if (g_reload_requested.exchange(0) != 0) {
      std::printf("reload config\n");
      wuva_config_load();
    }
    // Each SIGUSR2 asks for one order attempt from "upgrade.conf", on a
    // thread of its own, so the web server keeps answering meanwhile.
    for (int n = g_order_requests.exchange(0); n > 0; --n) wuva_upgrade_start_attempt();
  }

  std::printf("wuva image destroy!\n");
  wuva_upgrade_destroy();
  std::printf("wuva upgrade destroy!\n");
  wuva_receiveimage_destroy();
  std::printf("receiveimage destroy!\n");
  wuva_web_destroy();
  std::printf("web destroy!\n");
  wuva_cleanimage_destroy();
  std::printf("clean image destroy!\n");
  wuva_handleimage_destroy();
  std::printf("handleimage destroy!\n");
  wuva_config_destroy();
  wuva_config_remove_pid_file();
  std::printf("config destroy!\n");
  curl_global_cleanup();
  std::printf("wuva image exit!\n");
  return 0;
}
