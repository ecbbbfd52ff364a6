// Running the real programs (WUV80XN, wuva_image) against the stand-ins:
// child processes in a working directory of their own, optionally inside a
// private network namespace (the programs always open their camera at
// 127.0.0.1, so two lanes at once need one namespace each), and readers of
// what the programs left in their working directory (log, pass records,
// picture index). Used by the black-box tests (tests/support), the whole-lane
// demo, the soak run and the benchmarks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rig {

// A private network namespace with its loopback up, held open by a
// descriptor for the life of the object.
class NetNamespace {
 public:
  // nullptr (and the reason in *error) when the process may not create one
  // (creating a network namespace needs CAP_SYS_ADMIN).
  static std::unique_ptr<NetNamespace> Create(std::string *error);
  ~NetNamespace();
  NetNamespace(const NetNamespace &) = delete;
  NetNamespace &operator=(const NetNamespace &) = delete;
  int fd() const { return fd_; }

 private:
  explicit NetNamespace(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Moves the calling thread into a namespace for the guard's lifetime and
// back afterwards. Sockets (and threads) created meanwhile stay in it, so
// stand-ins started under the guard serve that namespace's loopback. A null
// namespace leaves the thread where it is.
class InNamespace {
 public:
  explicit InNamespace(const NetNamespace *ns);
  ~InNamespace();
  InNamespace(const InNamespace &) = delete;
  InNamespace &operator=(const InNamespace &) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = true;
};

struct ProcessOptions {
  std::string program;                 // path of the executable
  std::vector<std::string> args;       // after argv[0]
  std::filesystem::path dir;           // working directory
  std::string output = "console.txt";  // standard output and error, in dir
  std::vector<std::pair<std::string, std::string>> env;  // set in the child; the last of a name counts
  const NetNamespace *ns = nullptr;    // runs there when set
};

// One child program; killed (SIGKILL) and reaped when the object goes. It
// is also killed when the thread that made it ends (PR_SET_PDEATHSIG), so
// make it on a thread that lives as long as it should: a killed test or
// demo leaves no program behind.
//
// Every signal the rig sends a program goes through Signal (Stop uses it)
// and is written down: an end that follows one is the rig's own doing (a
// stop, a kill a test or the soak made on purpose), an end that follows
// none is the program's own (a crash, an exit). The day's stop check tells
// them apart by End::lastSignal.
class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends the signal and writes it down; false when the program has ended
  // already (nothing is sent then).
  bool Signal(int signal);
  // Signal, then waits up to limit_ms for the end: the exit status, 1000 +
  // signal for a program ended by a signal, -1 when it did not end.
  int Stop(int signal, int limit_ms);
  // Waits up to limit_ms for the end without a signal (same results; a
  // program reaped already gives its end at once).
  int WaitExit(int limit_ms);
  // How the program ended, as the rig saw it. Kept once it has been
  // reaped, whoever reaped it (running, Stop, WaitExit).
  struct End {
    bool ended = false;  // ended and reaped
    int status = -1;     // as Stop returns it: exit status, or 1000 + signal
    int lastSignal = 0;  // the last signal the rig sent before the end; 0: none
  };
  // Reaps a program that has ended (without waiting) and says how.
  End end();
  // Milliseconds from the signal to the end of the last Stop.
  long stop_ms() const { return stop_ms_; }
  // What the program wrote to standard output and error.
  std::string Output() const;
  // Resident memory (KiB) and CPU time used (user + system, seconds), read
  // from /proc while it runs; -1 when unknown.
  long RssKiB() const;
  double CpuSeconds() const;

 private:
  // Keeps how a reaped program ended.
  void Reaped(int waitStatus);

  ProcessOptions options_;
  pid_t pid_ = -1;
  long stop_ms_ = -1;
  End end_;
};

// Joins two namespaces by a veth pair, `nameA` with addrA (a.b.c.d/len) in
// the first and `nameB` with addrB in the second, both up (the "ip" program,
// run in `dir`). Lanes in namespaces of their own reach each other there,
// e.g. two controllers that are peers. false with the reason in *error
// (no "ip" program, or the pair could not be made).
bool LinkNamespaces(const NetNamespace *a, const NetNamespace *b, const std::string &nameA, const std::string &addrA,
                    const std::string &nameB, const std::string &addrB, const std::filesystem::path &dir,
                    std::string *error);
// Whether the "ip" program LinkNamespaces needs is there.
bool CanLinkNamespaces();

// Path of a built program: JUX_BINARY_DIR/<relative>.
std::string BuiltProgram(const std::string &binary_dir, const std::string &relative);

// Polls every 10 ms until the condition holds or limit_ms have passed.
template <typename Condition>
bool Eventually(Condition condition, int limit_ms);

// ---- what the programs leave in their working directory -------------------

std::string ReadWhole(const std::filesystem::path &p);
void WriteWhole(const std::filesystem::path &p, const std::string &data, unsigned mode = 0644);
// The lane controller's daily logs, oldest first, as one text (GBK bytes).
std::string LaneLogGbk(const std::filesystem::path &dir);
// GBK bytes as UTF-8 (unknown bytes shown as <XX>).
std::string Utf8(const std::string &gbk);
// UTF-8 text as GBK bytes (the text itself when it has no GBK form).
std::string Gbk(const std::string &utf8);

// One stored pass record (table Table_PassRecord of
// WUV80XN.Database.PassRecord), the plate cut at its terminator.
struct PassRow {
  long long rowid = 0;
  std::string plate;    // GBK
  int recordType = -1;  // ucRecordType
  int remote = -1;      // ucRemoteOperateFlag
  long long time = 0;   // ulDateTime, device clock
};
std::vector<PassRow> PassRecords(const std::filesystem::path &dir);

// One stored deduction record (table Table_PayByCardRecord of
// WUV80XN.Database.PayByCardRecord), as a device payment left it.
struct DeductionRow {
  long long rowid = 0;
  std::string plate;   // GBK, cut at its terminator
  long long time = 0;  // ulDateTime, device clock
  int minutes = 0;
  int realFee = 0;     // 0.1 yuan
  int deductType = 0;  // 1 transport card, 2 ETC road-side unit, 3 ETC HTTP unit
  bool uploaded = false;  // UploadJUXFlag: the server acknowledged it
};
std::vector<DeductionRow> DeductionRecords(const std::filesystem::path &dir);

// One index row of the image service's jux.db (table image).
struct ImageRow {
  std::string snaptime, plate, filename, md5;
};
std::vector<ImageRow> ImageRows(const std::filesystem::path &dir);

}  // namespace rig

#include "ProgramRig.inl"

namespace rig {

// Runs `work` on a thread whose working directory (its own) is dir and
// waits for it: the record tables' code opens its files relative to the
// working directory. The white-list and pass-record connections it opens
// are closed when it returns (the test's own are put back). True when work
// returned true.
bool RunInDirectory(const std::filesystem::path &dir, bool (*work)(const void *), const void *arg);

// White-list entries as the server's list download leaves them: long-term
// vehicles valid from 2000 to 2169 (plates in GBK).
bool SeedWhiteList(const std::filesystem::path &dir, const std::vector<std::string> &platesGbk);
// Pass records waiting for their upload: one per plate, record type 1,
// captured at the given device-clock second (one more per record).
bool SeedPassRecords(const std::filesystem::path &dir, const std::vector<std::string> &platesGbk,
                     unsigned long firstTime);

}  // namespace rig
