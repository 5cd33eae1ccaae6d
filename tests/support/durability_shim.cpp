// The durability shim: a library preloaded (LD_PRELOAD) into a process under test that numbers,
// records, kills at or fails the calls that make file-system state durable. It is C-level on
// purpose: it runs inside the process under test, before and beside everything else, so it keeps
// to raw system calls for its own output and never allocates on the recorded path.
// The variables it reads are described in durability_record.hpp.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace {

// join and fd_path write into buffers of this size without being told it, so a path buffer handed
// to them must be at least this large.
constexpr std::size_t kMaxPath = PATH_MAX + 64;

// Filled once by load_settings and not changed afterwards, so readers take no lock. The texts sit
// in fixed arrays, so holding them needs no allocation, and an empty one stands for a setting not
// given.
struct Settings {
  bool active = false;
  int record_fd = -1;
  unsigned long kill_at = 0;  // 0: never
  unsigned long fail_at = 0;  // 0: never
  unsigned long stop_at = 0;  // 0: never
  char fail_path[kMaxPath] = {};
  char fail_calls[256] = {};
  int fail_errno = EIO;
  char scope[kMaxPath] = {};
  int keep_fd = -1;  // the directory that keeps what each flush made durable
};

// Starts inactive, so a call made before load_settings has run goes straight to the real function.
Settings settings;
// Held from the constructor of a numbered Observed to its destructor, across the real call, so
// numbered calls run one at a time and their record lines appear in number order. Other threads'
// numbered calls wait meanwhile, even for a slow fsync.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// The last number given out, changed under the lock; the first call gets 1, which leaves 0 free to
// mean never.
unsigned long counter = 0;
// Set while this thread has a numbered call in progress. An interposed function reached again from
// within it, by the shim or the real function, then passes straight through instead of waiting for
// a lock its own thread holds.
thread_local bool inside = false;

void copy_text(char* out, std::size_t size, const char* text) {
  if (text == nullptr) return;
  std::size_t n = strlen(text);
  if (n >= size) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

// join writes a + "/" + b into out (kMaxPath bytes), cut short if it must be.
void join(char* out, const char* a, const char* b) {
  std::size_t used = 0;
  for (const char* part : {a, "/", b}) {
    std::size_t n = strlen(part);
    // `used` stays at or below kMaxPath - 1, so this cannot wrap. If kMaxPath were 100 and 95
    // bytes were used, a part of 20 would be cut to 4.
    if (used + n >= kMaxPath) n = kMaxPath - 1 - used;
    memcpy(out + used, part, n);
    used += n;
  }
  out[used] = '\0';
}

int errno_from_name(const char* text) {
  if (text == nullptr || *text == '\0') return EIO;
  if (strcmp(text, "EIO") == 0) return EIO;
  if (strcmp(text, "ENOSPC") == 0) return ENOSPC;
  if (strcmp(text, "EDQUOT") == 0) return EDQUOT;
  if (strcmp(text, "EROFS") == 0) return EROFS;
  if (strcmp(text, "EACCES") == 0) return EACCES;
  long number = strtol(text, nullptr, 10);
  return number > 0 ? static_cast<int>(number) : EIO;
}

const char* errno_name(int number) {
  switch (number) {
    case EIO:
      return "EIO";
    case ENOSPC:
      return "ENOSPC";
    case EDQUOT:
      return "EDQUOT";
    case EROFS:
      return "EROFS";
    case EACCES:
      return "EACCES";
    case EEXIST:
      return "EEXIST";
    case ENOENT:
      return "ENOENT";
    case ENOTEMPTY:
      return "ENOTEMPTY";
    case ENOTDIR:
      return "ENOTDIR";
    case EISDIR:
      return "EISDIR";
    case ELOOP:
      return "ELOOP";
    case EBADF:
      return "EBADF";
    case EINVAL:
      return "EINVAL";
    case EPERM:
      return "EPERM";
    case EXDEV:
      return "EXDEV";
    default:
      return "EOTHER";
  }
}

// The variables are read once and removed, so processes this one starts run unobserved.
__attribute__((constructor)) void load_settings() {
  const char* record = getenv("QUILVANE_DURABILITY_RECORD");
  const char* kill_at = getenv("QUILVANE_DURABILITY_KILL_AT");
  const char* fail_at = getenv("QUILVANE_DURABILITY_FAIL_AT");
  const char* fail_path = getenv("QUILVANE_DURABILITY_FAIL_PATH");
  const char* stop_at = getenv("QUILVANE_DURABILITY_STOP_AT");
  // Scope, keep, call list and errno only qualify the others, so any of them alone leaves the shim
  // off.
  if (record == nullptr && kill_at == nullptr && fail_at == nullptr && fail_path == nullptr && stop_at == nullptr)
    return;
  settings.active = true;
  if (record != nullptr) {
    // A raw system call goes round the shim's own openat. O_APPEND puts each line at the end of
    // the file, and O_CLOEXEC keeps the descriptor out of programs this one executes.
    settings.record_fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  if (kill_at != nullptr) settings.kill_at = strtoul(kill_at, nullptr, 10);
  if (fail_at != nullptr) settings.fail_at = strtoul(fail_at, nullptr, 10);
  if (stop_at != nullptr) settings.stop_at = strtoul(stop_at, nullptr, 10);
  copy_text(settings.fail_path, sizeof settings.fail_path, fail_path);
  copy_text(settings.fail_calls, sizeof settings.fail_calls, getenv("QUILVANE_DURABILITY_FAIL_CALLS"));
  settings.fail_errno = errno_from_name(getenv("QUILVANE_DURABILITY_FAIL_ERRNO"));
  copy_text(settings.scope, sizeof settings.scope, getenv("QUILVANE_DURABILITY_SCOPE"));
  // The directory has to exist already; when it cannot be opened, keep_fd is -1 and keep_copy does
  // nothing. Holding a descriptor keeps it valid if the process changes its working directory.
  if (const char* keep = getenv("QUILVANE_DURABILITY_KEEP")) {
    settings.keep_fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, keep, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // This comes after the last getenv, since the values are gone afterwards. LD_PRELOAD is not in
  // the list: a program started later with it still loads the shim but finds no settings and stays
  // inactive.
  for (const char* name :
       {"QUILVANE_DURABILITY_RECORD", "QUILVANE_DURABILITY_KILL_AT", "QUILVANE_DURABILITY_FAIL_AT",
        "QUILVANE_DURABILITY_FAIL_PATH", "QUILVANE_DURABILITY_FAIL_CALLS", "QUILVANE_DURABILITY_FAIL_ERRNO",
        "QUILVANE_DURABILITY_SCOPE", "QUILVANE_DURABILITY_KEEP", "QUILVANE_DURABILITY_STOP_AT"}) {
    unsetenv(name);
  }
}

template <class F>
F next_function(const char* name) {
  // RTLD_NEXT looks past this library, so the result is the definition the shim stands in front
  // of; a plain lookup of the name could find the shim's own function and recurse.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// fd_path: where a descriptor points, or false for sockets, pipes and the like.
bool fd_path(int fd, char* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, kMaxPath - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  return out[0] == '/';
}

// resolve gives an absolute path for (dirfd, path) whose directory part has no symbolic links,
// so a rename's target and a later fsync of its directory name the same place.
void resolve(int dirfd, const char* path, char* out) {
  out[0] = '\0';
  if (path == nullptr) return;
  char joined[kMaxPath];
  if (path[0] == '/') {
    copy_text(joined, sizeof joined, path);
  } else {
    char base[kMaxPath];
    bool have_base = false;
    if (dirfd == AT_FDCWD) {
      have_base = getcwd(base, sizeof base) != nullptr;
    } else {
      have_base = fd_path(dirfd, base);
    }
    if (!have_base) base[0] = '\0';
    join(joined, base, path);
  }
  // Trailing slashes go first, or "/d/made/" would split into "/d/made" and an empty name. Length
  // 1 is kept so that "/" survives.
  std::size_t length = strlen(joined);
  while (length > 1 && joined[length - 1] == '/') joined[--length] = '\0';
  char* slash = strrchr(joined, '/');
  if (slash == nullptr) {
    copy_text(out, kMaxPath, joined);
    return;
  }
  char directory[kMaxPath];
  std::size_t dir_length = slash == joined ? 1 : static_cast<std::size_t>(slash - joined);
  memcpy(directory, joined, dir_length);
  directory[dir_length] = '\0';
  char real[PATH_MAX];
  // Only the directory is resolved: the last name may not exist yet, and where it is a symbolic
  // link, rename and unlink act on the link itself. If the directory cannot be resolved, the
  // joined text is used as it stands.
  if (realpath(directory, real) == nullptr) {
    copy_text(out, kMaxPath, joined);
    return;
  }
  // The root is passed as an empty string because join adds a slash itself; "/" would give "//x".
  join(out, strcmp(real, "/") == 0 ? "" : real, slash + 1);
}

bool in_scope(const char* path) {
  if (path[0] != '/') return false;
  if (settings.scope[0] == '\0') return true;
  std::size_t n = strlen(settings.scope);
  // Compared as text up to a path boundary, so with scope "/d/a" the path "/d/a/x" is in and
  // "/d/ab" is out. The scope must be given resolved and without a trailing slash to match what
  // resolve produces.
  return strncmp(path, settings.scope, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

bool call_listed(const char* call) {
  if (settings.fail_calls[0] == '\0') return true;
  std::size_t n = strlen(call);
  // A hit counts when it fills a whole entry of the list: searching "unlink,rename" for "link"
  // hits inside "unlink", where the character before is 'n', so it is passed over.
  for (const char* p = settings.fail_calls; (p = strstr(p, call)) != nullptr; p += n) {
    bool starts = p == settings.fail_calls || p[-1] == ',';
    bool ends = p[n] == '\0' || p[n] == ',';
    if (starts && ends) return true;
  }
  return false;
}

void record_line(unsigned long number, const char* call, const char* path, const char* path2, const char* outcome,
                 const char* identity) {
  if (settings.record_fd < 0) return;
  char line[2 * kMaxPath + 192];
  int n = snprintf(line, sizeof line, "%lu\t%d\t%s\t%s\t%s\t%s\t%s\n", number, static_cast<int>(getpid()), call, path,
                   path2, outcome, identity);
  if (n <= 0) return;
  std::size_t length = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
  (void)syscall(SYS_write, settings.record_fd, line, length);
}

// Observed: one numbered call in progress. The decision to kill or fail is made before the call;
// the record line is written after it, with the outcome.
class Observed {
 public:
  // The object keeps the pointers, not copies, so the path buffers must outlive it; the callers
  // declare them first in the same function.
  Observed(const char* call, const char* path, const char* path2 = "") : call_(call), path_(path), path2_(path2) {
    // One path in scope is enough, so a rename into or out of the scope is numbered. Otherwise the
    // object stays inert: failing() is false, finish returns its argument and the destructor
    // unlocks nothing.
    if (!settings.active || inside || !(in_scope(path) || (path2[0] != '\0' && in_scope(path2)))) return;
    inside = true;
    pthread_mutex_lock(&lock);
    numbered_ = true;
    number_ = ++counter;
    if (settings.kill_at != 0 && number_ == settings.kill_at) {
      // Written first, as nothing of this process runs after the SIGKILL; the real call is not
      // reached.
      record_line(number_, call_, path_, path2_, "killed", "");
      (void)syscall(SYS_kill, getpid(), SIGKILL);
    }
    // The whole process stops before the call; a SIGCONT lets it go on.
    if (settings.stop_at != 0 && number_ == settings.stop_at) (void)syscall(SYS_kill, getpid(), SIGSTOP);
    bool by_number = settings.fail_at != 0 && number_ == settings.fail_at;
    // The call list narrows failures by path, not the one chosen by number. The test for an empty
    // fail_path is needed because strstr finds an empty text in any path, which would fail every
    // listed call.
    bool by_path = settings.fail_path[0] != '\0' && call_listed(call_) &&
                   (strstr(path_, settings.fail_path) != nullptr || strstr(path2_, settings.fail_path) != nullptr);
    fail_ = by_number || by_path;
  }
  ~Observed() {
    if (!numbered_) return;
    pthread_mutex_unlock(&lock);
    inside = false;
  }
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;

  bool failing() const { return fail_; }
  bool numbered() const { return numbered_; }
  unsigned long number() const { return number_; }

  // identify names the file of `fd` in the record line ("device:inode").
  void identify(int fd) {
    struct stat status{};
    // The fd test comes before fstat so that a failed open keeps its own errno for finish to save.
    if (numbered_ && fd >= 0 && fstat(fd, &status) == 0) {
      snprintf(identity_, sizeof identity_, "%lu:%lu", static_cast<unsigned long>(status.st_dev),
               static_cast<unsigned long>(status.st_ino));
    }
  }

  // finish writes the record line for `result` and gives it back with errno as the call left it.
  template <class T>
  T finish(T result) {
    if (!numbered_) return result;
    // Taken before snprintf and the write of the record line, which may change errno, and put back
    // last.
    int saved = errno;
    char outcome[32];
    // The caller passes -1 here without having made the call, so errno holds nothing useful and
    // the chosen one is set instead.
    if (fail_) {
      snprintf(outcome, sizeof outcome, "failed:%s", errno_name(settings.fail_errno));
      saved = settings.fail_errno;
    } else if (result < 0) {
      snprintf(outcome, sizeof outcome, "error:%s", errno_name(saved));
    } else {
      snprintf(outcome, sizeof outcome, "ok");
    }
    record_line(number_, call_, path_, path2_, outcome, identity_);
    errno = saved;
    return result;
  }

 private:
  const char* call_;
  const char* path_;
  const char* path2_;
  unsigned long number_ = 0;
  bool numbered_ = false;
  bool fail_ = false;
  // Two 64-bit numbers of up to 20 digits, the colon and the terminator need 42 bytes.
  char identity_[48] = {};
};

// keep_copy copies what `fd` holds into the kept directory under the call's number, with the
// file's mode: the bytes a flush made durable, or a created file's empty start.
void keep_copy(int fd, unsigned long number, bool with_bytes) {
  if (settings.keep_fd < 0) return;
  struct stat status{};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  char name[32];
  snprintf(name, sizeof name, "%lu", number);
  // The umask may remove bits from the mode given here, so fchmod sets it again at the end.
  int out = static_cast<int>(
      syscall(SYS_openat, settings.keep_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 07777));
  if (out < 0) return;
  // Opened again for reading: the program's descriptor may be write-only.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // Without bytes `in` stays -1 and the loop does not run, leaving the empty file that a creation
  // stands for.
  int in = with_bytes ? static_cast<int>(syscall(SYS_openat, AT_FDCWD, link, O_RDONLY | O_CLOEXEC)) : -1;
  char buffer[65536];
  for (off_t offset = 0; in >= 0;) {
    ssize_t got = static_cast<ssize_t>(syscall(SYS_pread64, in, buffer, sizeof buffer, offset));
    if (got <= 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = static_cast<ssize_t>(syscall(SYS_write, out, buffer + done, static_cast<std::size_t>(got - done)));
      if (put <= 0) {
        got = 0;
        break;
      }
      done += put;
    }
    offset += got;
  }
  if (in >= 0) (void)syscall(SYS_close, in);
  (void)syscall(SYS_fchmod, out, status.st_mode & 07777);
  (void)syscall(SYS_close, out);
}

int open_common(const char* name, int dirfd, const char* path, int flags, mode_t mode,
                int (*real)(int, const char*, int, ...)) {
  // An open without O_CREAT adds no directory entry and is not numbered, even when it truncates.
  if (!settings.active || inside || (flags & O_CREAT) == 0) return real(dirfd, path, flags, mode);
  char resolved[kMaxPath];
  resolve(dirfd, path, resolved);
  Observed observed(name, resolved);
  if (observed.failing()) return observed.finish(-1);
  int fd = real(dirfd, path, flags, mode);
  observed.identify(fd);
  if (fd >= 0 && observed.numbered()) keep_copy(fd, observed.number(), false);
  return observed.finish(fd);
}

using OpenAt = int (*)(int, const char*, int, ...);

int fd_call(const char* name, int fd, int (*real)(int)) {
  if (!settings.active || inside) return real(fd);
  char path[kMaxPath];
  if (!fd_path(fd, path)) return real(fd);
  Observed observed(name, path);
  if (observed.failing()) return observed.finish(-1);
  // Before the real call, so that fstat cannot disturb the errno it leaves.
  observed.identify(fd);
  int result = real(fd);
  // Copied after a successful flush with the lock still held, so no other numbered write can slip
  // in between the two.
  if (result == 0 && observed.numbered()) keep_copy(fd, observed.number(), true);
  return observed.finish(result);
}

bool observed_write(int fd, char* path) {
  // The descriptor of the record file is passed over; pipes, terminals and sockets fall out at the
  // S_ISREG test, so ordinary console output uses up no numbers.
  if (!settings.active || inside || fd == settings.record_fd) return false;
  struct stat status{};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return fd_path(fd, path);
}

// On Linux O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared; testing for any
// one would take a plain directory open for a temporary file.
bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const OpenAt real = next_function<OpenAt>("openat");
  mode_t mode = 0;
  // The caller passes a third argument with these flags only; reading one that was not passed is
  // undefined.
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_common("open", AT_FDCWD, path, flags, mode, real);
}

// The 64-bit names take the same arguments on this platform: one body serves both.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
  static const OpenAt real = next_function<OpenAt>("openat");
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_common("open", dirfd, path, flags, mode, real);
}

int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

int creat(const char* path, mode_t mode) {
  static const OpenAt real = next_function<OpenAt>("openat");
  return open_common("open", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode, real);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real = next_function<Write>("write");
  char path[kMaxPath];
  if (!observed_write(fd, path)) return real(fd, buffer, count);
  Observed observed("write", path);
  if (observed.failing()) return observed.finish<ssize_t>(-1);
  observed.identify(fd);
  return observed.finish(real(fd, buffer, count));
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const Pwrite real = next_function<Pwrite>("pwrite");
  char path[kMaxPath];
  if (!observed_write(fd, path)) return real(fd, buffer, count, offset);
  Observed observed("write", path);
  if (observed.failing()) return observed.finish<ssize_t>(-1);
  observed.identify(fd);
  return observed.finish(real(fd, buffer, count, offset));
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) { return pwrite(fd, buffer, count, offset); }

int fsync(int fd) {
  static const auto real = next_function<int (*)(int)>("fsync");
  return fd_call("fsync", fd, real);
}

int fdatasync(int fd) {
  static const auto real = next_function<int (*)(int)>("fdatasync");
  return fd_call("fdatasync", fd, real);
}

// rename and renameat come through here with flags 0, which asks for the plain replacing rename,
// so the three share one way of numbering and recording.
int renameat2(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path, unsigned int flags) {
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const Renameat2 real = next_function<Renameat2>("renameat2");
  if (!settings.active || inside) return real(old_dirfd, old_path, new_dirfd, new_path, flags);
  char from[kMaxPath];
  char to[kMaxPath];
  resolve(old_dirfd, old_path, from);
  resolve(new_dirfd, new_path, to);
  Observed observed("rename", from, to);
  if (observed.failing()) return observed.finish(-1);
  return observed.finish(real(old_dirfd, old_path, new_dirfd, new_path, flags));
}

int renameat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path) {
  return renameat2(old_dirfd, old_path, new_dirfd, new_path, 0);
}

int rename(const char* old_path, const char* new_path) { return renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, 0); }

int unlinkat(int dirfd, const char* path, int flags) {
  using Unlinkat = int (*)(int, const char*, int);
  static const Unlinkat real = next_function<Unlinkat>("unlinkat");
  if (!settings.active || inside) return real(dirfd, path, flags);
  char resolved[kMaxPath];
  resolve(dirfd, path, resolved);
  // The flag decides the recorded name, since one system function removes both files and
  // directories.
  Observed observed((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", resolved);
  if (observed.failing()) return observed.finish(-1);
  return observed.finish(real(dirfd, path, flags));
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int mkdirat(int dirfd, const char* path, mode_t mode) {
  using Mkdirat = int (*)(int, const char*, mode_t);
  static const Mkdirat real = next_function<Mkdirat>("mkdirat");
  if (!settings.active || inside) return real(dirfd, path, mode);
  char resolved[kMaxPath];
  resolve(dirfd, path, resolved);
  Observed observed("mkdir", resolved);
  if (observed.failing()) return observed.finish(-1);
  return observed.finish(real(dirfd, path, mode));
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

int linkat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path, int flags) {
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static const Linkat real = next_function<Linkat>("linkat");
  // Checked before resolve, so an unobserved call pays for no path lookup and an inner call goes
  // straight through.
  if (!settings.active || inside) return real(old_dirfd, old_path, new_dirfd, new_path, flags);
  char from[kMaxPath];
  char to[kMaxPath];
  resolve(old_dirfd, old_path, from);
  resolve(new_dirfd, new_path, to);
  Observed observed("link", from, to);
  if (observed.failing()) return observed.finish(-1);
  return observed.finish(real(old_dirfd, old_path, new_dirfd, new_path, flags));
}

int link(const char* old_path, const char* new_path) { return linkat(AT_FDCWD, old_path, AT_FDCWD, new_path, 0); }

}  // extern "C"
