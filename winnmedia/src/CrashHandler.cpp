#include "winnmedia/src/CrashHandler.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {

namespace {

const char crashHandlerTag[] = "CrashHandler";

// "[YYYY-MM-DD]_[hh-mm-ss]": the part of a record's name made in the handler.
constexpr size_t crashTimeLength = 23;
constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Room for the handler's own frames while it runs on a thread's alternate
// stack after that thread's stack overflowed.
constexpr size_t crashAltStackSize = 64 * 1024;
constexpr int crashMaxFrames = 64;

// Everything of a record's name that does not depend on the moment of the
// crash, made at install so the handler neither allocates nor formats it.
struct CrashNaming {
  char prefix[PATH_MAX];  // the directory with its "/"
  char suffix[PATH_MAX];  // "_<executable>_a.b.c.d.dmp"
  int64_t utcOffsetSeconds;
};

// Two namings: an install fills the one the handler does not read and then
// publishes it, so a crash during a later install still sees a whole name.
CrashNaming crashNamings[2];
std::atomic<int> crashNamingInUse{-1};  // none prepared yet
std::mutex crashInstallMutex;           // installs one at a time
bool crashHandlersSet = false;          // under crashInstallMutex

// The first crashing thread writes the record; others wait for the end.
std::atomic<pid_t> crashingThread{0};

// The handler's buffers: one writer at a time (crashingThread).
char crashDumpPath[PATH_MAX];
char crashMapsChunk[4096];

// ---- Async-signal-safe formatting ---------------------------------------------------------------

// Appends to a fixed buffer; remembers that something did not fit.
struct CrashText {
  char* out;
  size_t capacity;
  size_t length = 0;
  bool overflow = false;

  void add(const char* text) {
    for (; *text != '\0'; ++text) addChar(*text);
  }
  void addChar(char c) {
    if (length + 1 < capacity) {
      out[length++] = c;
    } else {
      overflow = true;
    }
  }
  // Decimal, zero-padded to at least `width` digits.
  void addDecimal(int64_t value, int width = 1) {
    char digits[24];
    int count = 0;
    const bool negative = value < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) addChar('-');
    for (int i = count; i < width; ++i) addChar('0');
    while (count > 0) addChar(digits[--count]);
  }
  void addHex(uint64_t value) {
    static const char hexDigits[] = "0123456789abcdef";
    add("0x");
    for (int shift = 60; shift >= 0; shift -= 4) addChar(hexDigits[(value >> shift) & 0xF]);
  }
};

// Writes a record line by line through a small buffer.
class CrashRecordWriter {
 public:
  explicit CrashRecordWriter(int fd) : _fd(fd) {}
  ~CrashRecordWriter() { flush(); }
  CrashRecordWriter(const CrashRecordWriter&) = delete;
  CrashRecordWriter& operator=(const CrashRecordWriter&) = delete;

  CrashText& line() { return _text; }
  int fd() const { return _fd; }
  void flush() {
    writeAll(_fd, _buffer, _text.length);
    _text.length = 0;
  }
  // Flushes when less than a long line is left.
  void endLine() {
    _text.addChar('\n');
    if (_text.length + 256 > sizeof(_buffer)) flush();
  }

  static void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t written = write(fd, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      data += written;
      size -= static_cast<size_t>(written);
    }
  }

 private:
  int _fd;
  char _buffer[1024];
  CrashText _text{_buffer, sizeof(_buffer)};
};

const char* crashSignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// ---- The signal context ---------------------------------------------------------------------

struct CrashMachineState {
  uintptr_t pc = 0;
  uintptr_t sp = 0;
  uintptr_t fp = 0;
};

CrashMachineState crashMachineStateOf(const void* context) {
  CrashMachineState state;
  if (context == nullptr) return state;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  state.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  state.sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  state.fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  state.pc = uc->uc_mcontext.pc;
  state.sp = uc->uc_mcontext.sp;
  state.fp = uc->uc_mcontext.regs[29];
#else
  (void)uc;
#endif
  return state;
}

void writeRegisters(CrashRecordWriter& out, const void* context) {
  out.line().add("registers:");
  out.endLine();
  if (context == nullptr) {
    out.line().add("  none");
    out.endLine();
    return;
  }
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  struct Named {
    const char* name;
    int index;
  };
  static const Named registers[] = {
      {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX},       {"rdx", REG_RDX}, {"rsi", REG_RSI},
      {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},       {"r8", REG_R8},   {"r9", REG_R9},
      {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12},       {"r13", REG_R13}, {"r14", REG_R14},
      {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL},    {"err", REG_ERR}, {"trapno", REG_TRAPNO},
      {"cr2", REG_CR2}, {"csgsfs", REG_CSGSFS}, {"oldmask", REG_OLDMASK}};
  for (const Named& reg : registers) {
    out.line().add("  ");
    out.line().add(reg.name);
    out.line().add(" ");
    out.line().addHex(static_cast<uint64_t>(uc->uc_mcontext.gregs[reg.index]));
    out.endLine();
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    out.line().add("  x");
    out.line().addDecimal(i);
    out.line().add(" ");
    out.line().addHex(uc->uc_mcontext.regs[i]);
    out.endLine();
  }
  out.line().add("  sp ");
  out.line().addHex(uc->uc_mcontext.sp);
  out.endLine();
  out.line().add("  pc ");
  out.line().addHex(uc->uc_mcontext.pc);
  out.endLine();
#else
  (void)uc;
  out.line().add("  not recorded on this architecture");
  out.endLine();
#endif
}

// ---- /proc/self/maps --------------------------------------------------------------------------

// Calls `onChunk` with the file's bytes, chunk by chunk.
template <class OnChunk>
bool readOwnMaps(OnChunk onChunk) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  for (;;) {
    const ssize_t got = read(fd, crashMapsChunk, sizeof(crashMapsChunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    onChunk(crashMapsChunk, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

// The mapping that holds `address` ([low, high)), read from the "low-high"
// at the start of each line; false when none does.
bool findOwnMapping(uintptr_t address, uintptr_t* low, uintptr_t* high) {
  enum class Field { start, end, rest };
  Field field = Field::start;
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool found = false;
  readOwnMaps([&](const char* data, size_t size) {
    for (size_t i = 0; i < size && !found; ++i) {
      const char c = data[i];
      if (c == '\n') {
        field = Field::start;
        start = end = 0;
        continue;
      }
      if (field == Field::rest) continue;
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (field == Field::start) {
        if (digit >= 0) {
          start = start * 16 + static_cast<uintptr_t>(digit);
        } else {
          field = c == '-' ? Field::end : Field::rest;
        }
      } else if (digit >= 0) {
        end = end * 16 + static_cast<uintptr_t>(digit);
      } else {
        field = Field::rest;
        if (address >= start && address < end) {
          *low = start;
          *high = end;
          found = true;
        }
      }
    }
  });
  return found;
}

// The frame-pointer chain from the faulting frame, kept inside the stack's
// own mapping so a frame built without a frame pointer ends the walk instead
// of faulting in the handler. Frames the sanitizers poison are read all the
// same: they are only words on a stack here.
__attribute__((no_sanitize_address)) void writeStackTrace(CrashRecordWriter& out, const CrashMachineState& state) {
  out.line().add("stack:");
  out.endLine();
  out.line().add("  #0 ");
  out.line().addHex(state.pc);
  out.endLine();
  uintptr_t low = 0;
  uintptr_t high = 0;
  if (state.sp == 0 || !findOwnMapping(state.sp, &low, &high)) return;
  uintptr_t fp = state.fp;
  for (int frame = 1; frame < crashMaxFrames; ++frame) {
    if (fp < low || fp % sizeof(uintptr_t) != 0 || fp > high - 2 * sizeof(uintptr_t)) break;
    const auto* words = reinterpret_cast<const uintptr_t*>(fp);
    const uintptr_t next = words[0];
    const uintptr_t returnAddress = words[1];
    if (returnAddress == 0) break;
    out.line().add("  #");
    out.line().addDecimal(frame);
    out.line().add(" ");
    out.line().addHex(returnAddress);
    out.endLine();
    if (next <= fp) break;
    fp = next;
  }
}

void copyMaps(CrashRecordWriter& out) {
  out.line().add("maps:");
  out.endLine();
  out.flush();
  readOwnMaps([&](const char* data, size_t size) { out.writeAll(out.fd(), data, size); });
}

// ---- The handler -------------------------------------------------------------------------------

void restoreDefaultAndRaise(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Blocked while the handler runs: delivered as it returns, or at once
  // for a signal that was not blocked. A fault re-runs its instruction on
  // return and ends the process the same way.
  raise(signal);
}

void crashSignalHandler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto self = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t first = 0;
  if (crashingThread.compare_exchange_strong(first, self)) {
    WriteCrashDump(signal, info, context);
  } else if (first != self) {
    // Another thread is writing the record and will end the process.
    for (;;) pause();
  }
  restoreDefaultAndRaise(signal);
  errno = savedErrno;
}

// Gives the calling thread an alternate signal stack when it has none. The
// stack stays for the life of the process (a thread that ends leaves its
// stack behind; each thread gets at most one).
void ensureAlternateStack() {
  stack_t current;
  std::memset(&current, 0, sizeof(current));
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = mmap(nullptr, crashAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                      -1, 0);
  if (memory == MAP_FAILED) {
    WriteLog(1, crashHandlerTag, "InstallCrashHandler: no alternate signal stack (errno %d)", errno);
    return;
  }
  stack_t stack;
  std::memset(&stack, 0, sizeof(stack));
  stack.ss_sp = memory;
  stack.ss_size = crashAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    WriteLog(1, crashHandlerTag, "InstallCrashHandler: no alternate signal stack (errno %d)", errno);
    munmap(memory, crashAltStackSize);
  }
}

void setCrashHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = crashSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A fault inside the handler then ends the process instead of entering it
  // again on a thread that would wait for itself.
  sigemptyset(&action.sa_mask);
  for (int signal : crashSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : crashSignals) {
    if (sigaction(signal, &action, nullptr) != 0) {
      WriteLog(0, crashHandlerTag, "InstallCrashHandler: sigaction(%d) failed (errno %d)", signal, errno);
    }
  }
}

std::string crashExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return std::string();
  return std::string(path, static_cast<size_t>(length));
}

}  // namespace

// ---- Public --------------------------------------------------------------------------------------

std::string CrashDumpNameSuffix(const std::string& executablePath, const unsigned version[4]) {
  const size_t slash = executablePath.rfind('/');
  std::string suffix = "_";
  suffix += slash == std::string::npos ? std::string("NULL") : executablePath.substr(slash + 1);
  suffix += "_";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) suffix += ".";
    suffix += std::to_string(version[i]);
  }
  suffix += ".dmp";
  return suffix;
}

size_t FormatCrashDumpPath(char* out, size_t capacity, const char* prefix, int64_t localSeconds,
                           const char* suffix) {
  // Civil date of a day count since 1970-01-01 (proleptic Gregorian).
  int64_t days = localSeconds / 86400;
  int64_t secondOfDay = localSeconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    days -= 1;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  CrashText text{out, capacity};
  text.add(prefix);
  text.addChar('[');
  text.addDecimal(year, 4);
  text.addChar('-');
  text.addDecimal(month, 2);
  text.addChar('-');
  text.addDecimal(day, 2);
  text.add("]_[");
  text.addDecimal(secondOfDay / 3600, 2);
  text.addChar('-');
  text.addDecimal(secondOfDay / 60 % 60, 2);
  text.addChar('-');
  text.addDecimal(secondOfDay % 60, 2);
  text.addChar(']');
  text.add(suffix);
  if (capacity == 0) return 0;
  if (text.overflow) {
    out[0] = '\0';
    return 0;
  }
  out[text.length] = '\0';
  return text.length;
}

void WriteCrashDump(int signal, const siginfo_t* info, const void* context) {
  const int slot = crashNamingInUse.load(std::memory_order_acquire);
  if (slot < 0) return;
  const CrashNaming& naming = crashNamings[slot];
  struct timespec now;
  std::memset(&now, 0, sizeof(now));
  clock_gettime(CLOCK_REALTIME, &now);
  if (FormatCrashDumpPath(crashDumpPath, sizeof(crashDumpPath), naming.prefix,
                          static_cast<int64_t>(now.tv_sec) + naming.utcOffsetSeconds, naming.suffix) == 0) {
    return;
  }
  const int fd = open(crashDumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  {
    CrashRecordWriter out(fd);
    out.line().add("crash record");
    out.endLine();
    out.line().add("signal: ");
    out.line().addDecimal(signal);
    out.line().add(" ");
    out.line().add(crashSignalName(signal));
    out.endLine();
    out.line().add("code: ");
    out.line().addDecimal(info != nullptr ? info->si_code : 0);
    out.endLine();
    out.line().add("fault address: ");
    out.line().addHex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    out.endLine();
    out.line().add("process: ");
    out.line().addDecimal(getpid());
    out.endLine();
    out.line().add("thread: ");
    out.line().addDecimal(static_cast<int64_t>(syscall(SYS_gettid)));
    out.endLine();
    writeRegisters(out, context);
    writeStackTrace(out, crashMachineStateOf(context));
    copyMaps(out);
  }
  close(fd);
}

void InstallCrashHandler(const wchar_t* dumpDirectory) {
  std::string directory =
      dumpDirectory != nullptr && *dumpDirectory != L'\0' ? WideToUtf8(dumpDirectory) : std::string(".");
  if (directory.back() != '/') directory += '/';
  static const unsigned noVersion[4] = {0, 0, 0, 0};  // an ELF executable carries no version resource
  const std::string suffix = CrashDumpNameSuffix(crashExecutablePath(), noVersion);
  if (directory.size() + crashTimeLength + suffix.size() + 1 > PATH_MAX) {
    WriteLog(0, crashHandlerTag,
             "InstallCrashHandler: a dump directory of %zu bytes leaves no room for a record's name, refused",
             directory.size());
    return;
  }

  std::lock_guard<std::mutex> lock(crashInstallMutex);
  tzset();
  const time_t now = time(nullptr);
  struct tm local;
  std::memset(&local, 0, sizeof(local));
  localtime_r(&now, &local);

  const int slot = crashNamingInUse.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  CrashNaming& naming = crashNamings[slot];
  std::memcpy(naming.prefix, directory.c_str(), directory.size() + 1);
  std::memcpy(naming.suffix, suffix.c_str(), suffix.size() + 1);
  naming.utcOffsetSeconds = local.tm_gmtoff;
  crashNamingInUse.store(slot, std::memory_order_release);

  ensureAlternateStack();
  if (!crashHandlersSet) {
    setCrashHandlers();
    crashHandlersSet = true;
  }
}

}  // namespace WinNMedia
