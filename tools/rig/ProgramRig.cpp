#include "ProgramRig.h"

#include <fcntl.h>
#include <iconv.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "JuxPassRecord.h"
#include "Loopback.h"
#include "JuxWhiteList.h"

namespace rig {

namespace fs = std::filesystem;

namespace {

std::string ThreadNamespacePath() {
  return "/proc/self/task/" + std::to_string(static_cast<long>(::syscall(SYS_gettid))) + "/ns/net";
}

}  // namespace

// ---- NetNamespace -------------------------------------------------------------

std::unique_ptr<NetNamespace> NetNamespace::Create(std::string *error) {
  // A thread of its own makes the namespace, so the caller's threads stay
  // where they are; the descriptor keeps it alive after the thread ends.
  int fd = -1;
  std::string why;
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (!standin::LoopbackUp()) {
      why = std::string("loopback up: ") + std::strerror(errno);
      return;
    }
    fd = ::open(ThreadNamespacePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) why = std::string("open namespace: ") + std::strerror(errno);
  });
  maker.join();
  if (fd < 0) {
    if (error != nullptr) *error = why;
    return nullptr;
  }
  return std::unique_ptr<NetNamespace>(new NetNamespace(fd));
}

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) ::close(fd_);
}

InNamespace::InNamespace(const NetNamespace *ns) {
  if (ns == nullptr) return;
  home_ = ::open(ThreadNamespacePath().c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && ::setns(ns->fd(), CLONE_NEWNET) == 0;
}

InNamespace::~InNamespace() {
  if (home_ < 0) return;
  // Going home cannot fail for a namespace this thread came from.
  (void)::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

// ---- Process --------------------------------------------------------------------

Process::Process(ProcessOptions options) : options_(std::move(options)) {
  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> args = options_.args;
  args.insert(args.begin(), fs::path(options_.program).filename().string());
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = options_.dir.string();
  const std::string out = (options_.dir / options_.output).string();
  const int nsfd = options_.ns != nullptr ? options_.ns->fd() : -1;
  // The environment: ours with the chosen variables replaced.
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto &kv : options_.env) replaced = replaced || kv.first == name;
    if (!replaced) env.push_back(entry);
  }
  // A name given twice takes its last value.
  for (size_t i = 0; i < options_.env.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < options_.env.size(); ++j) later = later || options_.env[j].first == options_.env[i].first;
    if (!later) env.push_back(options_.env[i].first + "=" + options_.env[i].second);
  }
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ != 0) return;
  // Child. It ends with the thread that started it (a test, the demo
  // driver): nothing outlives a driver that was killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
  if (::chdir(dir.c_str()) != 0) _exit(126);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
  }
  // The test's blocked signals and ignored dispositions must not reach the
  // program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored disposition survives exec; a caught one is reset by it.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::signal(sig, SIG_DFL);
  }
  ::execve(options_.program.c_str(), argv.data(), envp.data());
  _exit(127);
}

Process::~Process() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void Process::Reaped(int waitStatus) {
  pid_ = -1;
  end_.ended = true;
  end_.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 1000 + WTERMSIG(waitStatus);
}

bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    Reaped(status);
    return false;
  }
  return r == 0;
}

bool Process::Signal(int signal) {
  // A program that has ended but is not reaped yet would take the signal
  // without effect, and its own end would pass for the rig's.
  if (!running()) return false;
  end_.lastSignal = signal;
  return ::kill(pid_, signal) == 0;
}

Process::End Process::end() {
  (void)running();
  return end_;
}

int Process::Stop(int signal, int limit_ms) {
  const auto begin = std::chrono::steady_clock::now();
  // One that ended before the signal, reaped or not: its own end, as a
  // wait would have found it (the signal is not written down).
  if (!Signal(signal)) return end_.ended ? end_.status : -1;
  const int result = WaitExit(limit_ms);
  if (result != -1)
    stop_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  return result;
}

int Process::WaitExit(int limit_ms) {
  // Reaped already (by a look that found it ended): its end, as a wait
  // would have found it.
  if (pid_ <= 0) return end_.ended ? end_.status : -1;
  int status = 0;
  if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit_ms)) return -1;
  Reaped(status);
  return end_.status;
}

std::string Process::Output() const { return ReadWhole(options_.dir / options_.output); }

long Process::RssKiB() const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double Process::CpuSeconds() const {
  if (pid_ <= 0) return -1;
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid_) + "/stat");
  // Fields after the command name (which may hold blanks) in parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    const size_t end = stat.find(' ', at);
    fields.push_back(stat.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 here.
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

std::string BuiltProgram(const std::string &binary_dir, const std::string &relative) {
  return binary_dir + "/" + relative;
}

// ---- joining namespaces -------------------------------------------------------------

namespace {

std::string IpProgram() {
  for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// Runs `ip args...` inside a namespace; true when it succeeded.
bool Ip(const NetNamespace *ns, const fs::path &dir, std::vector<std::string> args, std::string *output) {
  ProcessOptions o;
  o.program = IpProgram();
  o.args = std::move(args);
  o.dir = dir;
  o.output = "ip.txt";
  o.ns = ns;
  Process ip(o);
  const int status = ip.WaitExit(10000);
  *output += ip.Output();
  return status == 0;
}

}  // namespace

bool CanLinkNamespaces() { return !IpProgram().empty(); }

bool LinkNamespaces(const NetNamespace *a, const NetNamespace *b, const std::string &nameA, const std::string &addrA,
                    const std::string &nameB, const std::string &addrB, const fs::path &dir, std::string *error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (!CanLinkNamespaces()) {
    *error = "no ip program to make the veth pair";
    return false;
  }
  // One end made in the first namespace, its peer put straight into the
  // second (named through our descriptor of it).
  const std::string second = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(b->fd());
  std::string out;
  const bool ok = Ip(a, dir, {"link", "add", nameA, "type", "veth", "peer", "name", nameB, "netns", second}, &out) &&
                  Ip(a, dir, {"addr", "add", addrA, "dev", nameA}, &out) && Ip(a, dir, {"link", "set", nameA, "up"}, &out) &&
                  Ip(b, dir, {"addr", "add", addrB, "dev", nameB}, &out) && Ip(b, dir, {"link", "set", nameB, "up"}, &out);
  if (!ok) *error = "ip: " + out;
  return ok;
}

// ---- files ------------------------------------------------------------------------

std::string ReadWhole(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const fs::path &p, const std::string &data, unsigned mode) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string LaneLogGbk(const fs::path &dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("WUV80XN.Log.", 0) == 0) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto &f : files) all += ReadWhole(f);
  return all;
}

std::string Utf8(const std::string &gbk) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
  std::string out;
  std::string in = gbk;
  char *src = in.data();
  size_t left = in.size();
  char buffer[4096];
  while (left > 0) {
    char *dst = buffer;
    size_t room = sizeof buffer;
    const size_t rc = ::iconv(cd, &src, &left, &dst, &room);
    out.append(buffer, static_cast<size_t>(dst - buffer));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte that is not GBK: shown, then skipped.
      char shown[8];
      std::snprintf(shown, sizeof shown, "<%02X>", static_cast<unsigned char>(*src));
      out += shown;
      ++src;
      --left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return out;
}

std::string Gbk(const std::string &utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  std::string in = utf8;
  std::string out(in.size() * 2 + 4, '\0');
  char *src = in.data();
  size_t left = in.size();
  char *dst = out.data();
  size_t room = out.size();
  const size_t rc = ::iconv(cd, &src, &left, &dst, &room);
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return utf8;
  out.resize(out.size() - room);
  return out;
}

// ---- tables -----------------------------------------------------------------------

namespace {

template <typename Row>
std::vector<Row> Query(const fs::path &file, const char *sql, Row (*read)(sqlite3_stmt *)) {
  std::vector<Row> rows;
  if (!fs::exists(file)) return rows;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) rows.push_back(read(st));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

std::string Column(sqlite3_stmt *st, int c) {
  const void *v = sqlite3_column_blob(st, c);
  if (v == nullptr) return {};
  return std::string(static_cast<const char *>(v), static_cast<size_t>(sqlite3_column_bytes(st, c)));
}

int ByteColumn(sqlite3_stmt *st, int c) {
  const std::string v = Column(st, c);
  return v.empty() ? -1 : static_cast<unsigned char>(v[0]);
}

}  // namespace

std::vector<PassRow> PassRecords(const fs::path &dir) {
  return Query<PassRow>(dir / "WUV80XN.Database.PassRecord",
                        "SELECT rowid, ucVehiclePlateNumber, ucRecordType, ucRemoteOperateFlag, ulDateTime "
                        "FROM Table_PassRecord ORDER BY rowid",
                        [](sqlite3_stmt *st) {
                          PassRow r;
                          r.rowid = sqlite3_column_int64(st, 0);
                          r.plate = Column(st, 1);
                          r.plate = r.plate.substr(0, r.plate.find('\0'));
                          r.recordType = ByteColumn(st, 2);
                          r.remote = ByteColumn(st, 3);
                          r.time = sqlite3_column_int64(st, 4);
                          return r;
                        });
}

std::vector<DeductionRow> DeductionRecords(const fs::path &dir) {
  return Query<DeductionRow>(dir / "WUV80XN.Database.PayByCardRecord",
                             "SELECT rowid, ucVehiclePlateNumber, ulDateTime, Minutes, RealFee, DeductType, UploadJUXFlag "
                             "FROM Table_PayByCardRecord ORDER BY rowid",
                             [](sqlite3_stmt *st) {
                               DeductionRow r;
                               r.rowid = sqlite3_column_int64(st, 0);
                               r.plate = Column(st, 1);
                               r.plate = r.plate.substr(0, r.plate.find('\0'));
                               r.time = sqlite3_column_int64(st, 2);
                               r.minutes = sqlite3_column_int(st, 3);
                               r.realFee = sqlite3_column_int(st, 4);
                               r.deductType = sqlite3_column_int(st, 5);
                               r.uploaded = sqlite3_column_int(st, 6) != 0;
                               return r;
                             });
}

std::vector<ImageRow> ImageRows(const fs::path &dir) {
  return Query<ImageRow>(dir / "jux.db", "SELECT snaptime, plate, filename, md5 FROM image ORDER BY snaptime",
                         [](sqlite3_stmt *st) {
                           return ImageRow{Column(st, 0), Column(st, 1), Column(st, 2), Column(st, 3)};
                         });
}

}  // namespace rig

// ---- seeding the record tables -------------------------------------------------

namespace rig {

bool RunInDirectory(const fs::path &dir, bool (*work)(const void *), const void *arg) {
  // Not a fork: a child of this process, whose stand-in threads may hold an
  // allocator's lock at that moment (the sanitizers' does), could wait on it
  // for ever. A thread with a working directory of its own instead, and the
  // tables' connections of the test set aside meanwhile: the work's are
  // closed afterwards, so that tables of another directory never reuse them.
  RecordDatabase whiteList, passRecords;
  std::swap(whiteList, WhiteList_DatabaseConnect);
  std::swap(passRecords, PassRecord_DatabaseConnect);
  bool ok = false;
  std::thread([&] {
    if (::unshare(CLONE_FS) == 0 && ::chdir(dir.c_str()) == 0) ok = work(arg);
  }).join();
  WhiteList_DatabaseConnect = std::move(whiteList);
  PassRecord_DatabaseConnect = std::move(passRecords);
  return ok;
}

namespace {

struct Seed {
  const std::vector<std::string> *plates;
  unsigned long firstTime;
};

bool WhiteListWork(const void *arg) {
  const auto &plates = *static_cast<const Seed *>(arg)->plates;
  if (WhiteList_Initialize() != 0) return false;
  std::vector<PlateListItem> items(plates.size());
  for (size_t i = 0; i < plates.size(); ++i) {
    std::memcpy(items[i].ucVehiclePlateNumber, plates[i].data(),
                std::min(plates[i].size(), sizeof items[i].ucVehiclePlateNumber));
    items[i].tWhiteList.usStartDay = 0;
    items[i].tWhiteList.usEndDay = 62000;
    items[i].tWhiteList.ucLongType = 1;
  }
  // A refresh takes at most a frame's worth of items at a time.
  for (size_t at = 0; at < items.size(); at += 64) {
    const size_t n = std::min<size_t>(64, items.size() - at);
    if (WhiteList_Refresh(reinterpret_cast<const unsigned char *>(&items[at]),
                          static_cast<unsigned short>(n * sizeof(PlateListItem))) != 0)
      return false;
  }
  return true;
}

bool PassRecordWork(const void *arg) {
  const Seed &seed = *static_cast<const Seed *>(arg);
  // Initialize makes the table; the count opens it for the inserts.
  if (PassRecord_Initialize() != 0 || PassRecord_GetCount() != 0) return false;
  unsigned long t = seed.firstTime;
  for (const std::string &plate : *seed.plates) {
    PassRecordEntry e{};
    std::memcpy(e.ucVehiclePlateNumber, plate.data(), std::min(plate.size(), sizeof e.ucVehiclePlateNumber));
    e.ucRecordType = 1;
    e.ulDateTime = static_cast<decltype(e.ulDateTime)>(t++);
    if (PassRecord_AddRecord(&e) != 0) return false;
  }
  return true;
}

}  // namespace

bool SeedWhiteList(const fs::path &dir, const std::vector<std::string> &platesGbk) {
  Seed seed{&platesGbk, 0};
  return RunInDirectory(dir, &WhiteListWork, &seed);
}

bool SeedPassRecords(const fs::path &dir, const std::vector<std::string> &platesGbk, unsigned long firstTime) {
  Seed seed{&platesGbk, firstTime};
  return RunInDirectory(dir, &PassRecordWork, &seed);
}

}  // namespace rig
