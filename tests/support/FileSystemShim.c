/* Loaded with LD_PRELOAD by the end-to-end tests, to make the program meet a
 * file system it does not run on here, as its kernel client would show it
 * (the pauses below hold the program itself, never a child of its):
 *   COFFRELIS_SHIM_FS=nfs|smb   fstatfs and statfs say NFS, or SMB (cifs);
 *   COFFRELIS_SHIM_LEASE=1      every write lease is refused with EAGAIN, as
 *                               those clients refuse it without a delegation
 *                               or an oplock, whoever has the file open;
 *   COFFRELIS_SHIM_NO_TMPFILE=1 open with O_TMPFILE fails with EOPNOTSUPP,
 *                               as on a file system without unnamed files;
 *   COFFRELIS_SHIM_PAUSE_LEASE=folder
 *                               before asking for a write lease, the
 *                               program makes folder/paused and waits until
 *                               folder/go exists (ten minutes at most), so
 *                               that a test can act at that very point;
 *   COFFRELIS_SHIM_PAUSE_LEASED=folder
 *                               the same once a write lease has been granted;
 *   COFFRELIS_SHIM_PAUSE_FLOCK=folder
 *                               the same before each flock (the first is the
 *                               lock of the first pending file, made just before);
 *   COFFRELIS_SHIM_PAUSE_DLOPEN=folder
 *                               the same before each dlopen (the first waits;
 *                               once folder/go exists the others go on), so
 *                               that a test can change files between the
 *                               program's checks and its loading;
 *   COFFRELIS_SHIM_PAUSE_NAMES=folder
 *                               before each open that follows no link and
 *                               does not block (a deletion's), and before
 *                               each unlink, unlinkat, rename, renameat and
 *                               renameat2, the program makes
 *                               folder/paused-N (N = 1, 2… in the order of
 *                               those calls) holding the call's name, and
 *                               waits until folder/go-N exists (two minutes
 *                               at most);
 *   COFFRELIS_SHIM_PAUSE_READ=folder, COFFRELIS_SHIM_PAUSE_READ_FILE=path
 *   and COFFRELIS_SHIM_PAUSE_READ_FROM=offset (0 if unset)
 *                               the same, once, at the first read (read,
 *                               pread) of the file at path (as
 *                               /proc/self/fd shows it) that starts at or
 *                               past offset, before the bytes are read;
 *   COFFRELIS_SHIM_PAUSE_SYNCED=folder
 *                               the same, once, when the first fsync or
 *                               fdatasync of a regular file has returned.
 * Everything else goes to the C library as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

static const char* Setting(const char* name) {
  const char* value = getenv(name);
  return value != NULL && value[0] != '\0' ? value : NULL;
}

static void Pretend(struct statfs* info) {
  const char* kind = Setting("COFFRELIS_SHIM_FS");
  if (kind == NULL) return;
  if (strcmp(kind, "nfs") == 0) info->f_type = 0x6969;     /* NFS_SUPER_MAGIC */
  if (strcmp(kind, "smb") == 0) info->f_type = 0xFF534D42; /* CIFS_SUPER_MAGIC */
}

int fstatfs(int fd, struct statfs* info) {
  static int (*next)(int, struct statfs*);
  if (next == NULL) next = (int (*)(int, struct statfs*))dlsym(RTLD_NEXT, "fstatfs");
  const int result = next(fd, info);
  if (result == 0) Pretend(info);
  return result;
}

int statfs(const char* path, struct statfs* info) {
  static int (*next)(const char*, struct statfs*);
  if (next == NULL) next = (int (*)(const char*, struct statfs*))dlsym(RTLD_NEXT, "statfs");
  const int result = next(path, info);
  if (result == 0) Pretend(info);
  return result;
}

/* Pauses are for the program the test started, not for the children it
 * makes (the trial load of its engine): their calls would take its turns. */
static int InTheProgramItself(void) {
  static pid_t program;
  if (program == 0) program = getpid();
  return getpid() == program;
}

__attribute__((constructor)) static void NoteTheProgram(void) { (void)InTheProgramItself(); }

static void Pause(const char* setting) {
  const char* folder = Setting(setting);
  if (folder == NULL || !InTheProgramItself()) return;
  char paused[4096], go[4096];
  snprintf(paused, sizeof paused, "%s/paused", folder);
  snprintf(go, sizeof go, "%s/go", folder);
  const int made = creat(paused, 0600);
  if (made >= 0) close(made);
  const struct timespec tick = {0, 1000000};
  for (int waited = 0; waited < 600000 && access(go, F_OK) != 0; ++waited) nanosleep(&tick, NULL);
}

/* Every command the program gives takes an int or a pointer: passed on as a
 * pointer-sized value. */
int fcntl(int fd, int command, ...) {
  static int (*next)(int, int, ...);
  if (next == NULL) next = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (command != F_SETLEASE || (long)argument != F_WRLCK) return next(fd, command, argument);
  Pause("COFFRELIS_SHIM_PAUSE_LEASE");
  if (Setting("COFFRELIS_SHIM_LEASE")) {
    errno = EAGAIN;
    return -1;
  }
  const int result = next(fd, command, argument);
  if (result == 0) Pause("COFFRELIS_SHIM_PAUSE_LEASED");
  return result;
}

int flock(int fd, int operation) {
  static int (*next)(int, int);
  if (next == NULL) next = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  Pause("COFFRELIS_SHIM_PAUSE_FLOCK");
  return next(fd, operation);
}
static void PauseAtName(const char* call, int folder, const char* path);

static int NoTmpfile(int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE && Setting("COFFRELIS_SHIM_NO_TMPFILE") != NULL;
}

int open(const char* path, int flags, ...) {
  static int (*next)(const char*, int, ...);
  if (next == NULL) next = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
  va_end(arguments);
  if (NoTmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if ((flags & O_NOFOLLOW) && (flags & O_NONBLOCK) && !(flags & O_CREAT))
    PauseAtName("open", AT_FDCWD, path);
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode =
      (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
  va_end(arguments);
  return open(path, flags, mode);
}

void* dlopen(const char* file, int mode) {
  static void* (*next)(const char*, int);
  if (next == NULL) next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  Pause("COFFRELIS_SHIM_PAUSE_DLOPEN");
  return next(file, mode);
}

/* True when a call acts in the folder the program's engine trial makes for
 * itself (".coffrelis-trial-…"): its clean-up is no step of a deletion. */
static int InTheTrialFolder(int folder, const char* path) {
  if (strstr(path, ".coffrelis-trial-") != NULL) return 1;
  if (folder == AT_FDCWD) return 0;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  return strstr(target, ".coffrelis-trial-") != NULL;
}

static void PauseAtName(const char* call, int at, const char* path) {
  const char* folder = Setting("COFFRELIS_SHIM_PAUSE_NAMES");
  if (folder == NULL || !InTheProgramItself() || InTheTrialFolder(at, path)) return;
  static int calls;
  const int n = ++calls;
  char paused[4096], go[4096];
  snprintf(paused, sizeof paused, "%s/paused-%d", folder, n);
  snprintf(go, sizeof go, "%s/go-%d", folder, n);
  const int made = creat(paused, 0600);
  if (made >= 0) {
    const ssize_t written = write(made, call, strlen(call));
    (void)written;
    close(made);
  }
  const struct timespec tick = {0, 1000000};
  for (int waited = 0; waited < 120000 && access(go, F_OK) != 0; ++waited) nanosleep(&tick, NULL);
}

int unlink(const char* path) {
  static int (*next)(const char*);
  if (next == NULL) next = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  PauseAtName("unlink", AT_FDCWD, path);
  return next(path);
}

int unlinkat(int folder, const char* path, int flags) {
  static int (*next)(int, const char*, int);
  if (next == NULL) next = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
  PauseAtName("unlinkat", folder, path);
  return next(folder, path, flags);
}

int rename(const char* from, const char* to) {
  static int (*next)(const char*, const char*);
  if (next == NULL) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  PauseAtName("rename", AT_FDCWD, from);
  return next(from, to);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  static int (*next)(int, const char*, int, const char*);
  if (next == NULL)
    next = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  PauseAtName("renameat", from_folder, from);
  return next(from_folder, from, to_folder, to);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to,
              unsigned int flags) {
  static int (*next)(int, const char*, int, const char*, unsigned int);
  if (next == NULL) {
    next = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  }
  PauseAtName("renameat2", from_folder, from);
  return next(from_folder, from, to_folder, to, flags);
}

/* Holds the program once at the point a test names, whatever the machine's
 * speed: the first caller to get here pauses, no one after it. */
static void PauseOnce(int* done, const char* setting) {
  if (__atomic_exchange_n(done, 1, __ATOMIC_SEQ_CST) == 0) Pause(setting);
}

static int IsFileToPauseAt(int fd) {
  const char* wanted = Setting("COFFRELIS_SHIM_PAUSE_READ_FILE");
  if (Setting("COFFRELIS_SHIM_PAUSE_READ") == NULL || wanted == NULL) return 0;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return 0;
  target[length] = '\0';
  return strcmp(target, wanted) == 0;
}

/* offset < 0: the read starts at the file's position. The caller's errno is
 * left as it was, whatever the checks met. */
static void PauseAtRead(int fd, off_t offset) {
  static int done;
  if (Setting("COFFRELIS_SHIM_PAUSE_READ") == NULL || __atomic_load_n(&done, __ATOMIC_SEQ_CST))
    return;
  const int saved = errno;
  const off_t start = offset >= 0 ? offset : lseek(fd, 0, SEEK_CUR);
  const char* from = Setting("COFFRELIS_SHIM_PAUSE_READ_FROM");
  if (start >= (from != NULL ? strtoll(from, NULL, 10) : 0) && IsFileToPauseAt(fd))
    PauseOnce(&done, "COFFRELIS_SHIM_PAUSE_READ");
  errno = saved;
}

ssize_t read(int fd, void* buffer, size_t count) {
  static ssize_t (*next)(int, void*, size_t);
  if (next == NULL) next = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  PauseAtRead(fd, -1);
  return next(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static ssize_t (*next)(int, void*, size_t, off_t);
  if (next == NULL) next = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  PauseAtRead(fd, offset);
  return next(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static ssize_t (*next)(int, void*, size_t, off_t);
  if (next == NULL) next = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  PauseAtRead(fd, offset);
  return next(fd, buffer, count, offset);
}

static void PauseOnceSynced(int fd) {
  static int done;
  if (Setting("COFFRELIS_SHIM_PAUSE_SYNCED") == NULL) return;
  const int saved = errno;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && !InTheTrialFolder(fd, ""))
    PauseOnce(&done, "COFFRELIS_SHIM_PAUSE_SYNCED");
  errno = saved;
}

int fsync(int fd) {
  static int (*next)(int);
  if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const int result = next(fd);
  PauseOnceSynced(fd);
  return result;
}

int fdatasync(int fd) {
  static int (*next)(int);
  if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  const int result = next(fd);
  PauseOnceSynced(fd);
  return result;
}
