// Runs a program of another architecture under QEMU's user emulation as a native process would
// run: the same standard streams, exit status or fatal signal, and a path that starts it again.
// The kernel here runs no such binary, so a program that starts itself afresh (an interpreter
// through sys.executable, a death test through argv[0]) finds this launcher there instead.
//
//   qemu-run QEMU ROOT PROGRAM [ARG...]   runs PROGRAM with ROOT as QEMU's -L prefix
//   a copy named X beside a file X.guest  runs what its three lines name: QEMU, ROOT, PROGRAM
//
// The guest's argv[0] is this launcher's path, and its children inherit QUORVANIX_QEMU_RERUN,
// which tells a launcher started by that path what to run again.
//
// The kind's CPU model (tools/kinds says why); empty for QEMU's default. QEMU_CPU overrides it.
#ifndef QUORVANIX_QEMU_CPU
#error "QUORVANIX_QEMU_CPU, the kind's CPU model as a string literal, is not defined"
#endif
static const char kCpu[] = QUORVANIX_QEMU_CPU;

// QEMU writes a line of its own ("qemu: uncaught target signal 6 (Aborted) - core dumped") after
// the guest dies of a signal that dumps core: standard error passes through a pipe, where that
// line alone is held back and dropped.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static const char kMark[] = "qemu: uncaught target signal ";
static const char kRerun[] = "QUORVANIX_QEMU_RERUN";
static volatile sig_atomic_t child_pid;

static void fail(const char* what) {
  fprintf(stderr, "qemu-run: %s: %s\n", what, strerror(errno));
  exit(127);
}

static void write_all(const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(STDERR_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nobody reads standard error any longer; the guest still runs to its end.
    }
    data += written;
    size -= (size_t)written;
  }
}

// Where the part of `text` begins that may still be, or end as, QEMU's line: a prefix of the
// mark, or the mark followed by one unfinished or just finished line. `size` when there is none.
static size_t held_from(const char* text, size_t size) {
  size_t mark_size = sizeof kMark - 1;
  for (size_t start = 0; start < size; ++start) {
    size_t rest = size - start;
    const char* tail = text + start;
    if (rest < mark_size) {
      if (memcmp(tail, kMark, rest) == 0) return start;
      continue;
    }
    if (memcmp(tail, kMark, mark_size) != 0) continue;
    const char* newline = memchr(tail, '\n', rest);
    if (newline == NULL || newline == text + size - 1) return start;
  }
  return size;
}

// Forwards a signal that was sent to the launcher by kill(); one from the terminal reached the
// guest already, since it is in the same process group.
static void forward(int signal_number, siginfo_t* info, void* context) {
  (void)context;
  if (child_pid > 0 && info->si_code <= 0) kill((pid_t)child_pid, signal_number);
}

static const int kForwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

// The three strings of a guest, read from `path` (one a line) or from the environment.
static int read_guest(char* text, size_t size, const char* path, char* guest[3]) {
  if (path != NULL) {
    FILE* file = fopen(path, "r");
    if (file == NULL) return 0;
    size_t length = fread(text, 1, size - 1, file);
    fclose(file);
    text[length] = '\0';
  } else {
    const char* value = getenv(kRerun);
    if (value == NULL || strlen(value) >= size) return 0;
    strcpy(text, value);
  }
  char* cursor = text;
  for (int i = 0; i < 3; ++i) {
    guest[i] = cursor;
    cursor = strchr(cursor, '\n');
    if (cursor == NULL) return i == 2 && guest[2][0] != '\0';
    *cursor++ = '\0';
  }
  return 1;
}

int main(int argc, char** argv) {
  static char self[PATH_MAX];
  static char sidecar[PATH_MAX + 8];
  static char guest_text[3 * PATH_MAX + 4];
  ssize_t self_size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_size < 0) fail("/proc/self/exe");
  self[self_size] = '\0';
  snprintf(sidecar, sizeof sidecar, "%s.guest", self);

  char* guest[3];
  int first_argument;
  if (read_guest(guest_text, sizeof guest_text, sidecar, guest) ||
      read_guest(guest_text, sizeof guest_text, NULL, guest)) {
    first_argument = 1;
  } else if (argc >= 4) {
    for (int i = 0; i < 3; ++i) guest[i] = argv[i + 1];
    first_argument = 4;
    char value[sizeof guest_text];
    snprintf(value, sizeof value, "%s\n%s\n%s", guest[0], guest[1], guest[2]);
    if (setenv(kRerun, value, 1) != 0) fail("setenv");
  } else {
    fprintf(stderr, "usage: qemu-run QEMU ROOT PROGRAM [ARG...]\n");
    return 127;
  }

  size_t count = 0;
  char** command = calloc((size_t)argc + 10, sizeof *command);
  if (command == NULL) fail("calloc");
  command[count++] = guest[0];
  command[count++] = "-L";
  command[count++] = guest[1];
  if (getenv("QEMU_CPU") == NULL && kCpu[0] != '\0') {
    command[count++] = "-cpu";
    command[count++] = (char*)kCpu;
  }
  command[count++] = "-0";
  command[count++] = self;
  command[count++] = guest[2];
  for (int i = first_argument; i < argc; ++i) command[count++] = argv[i];
  command[count] = NULL;

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) fail("pipe");
  sigset_t blocked, previous;
  sigfillset(&blocked);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  pid_t launcher = getpid();
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Dies with the launcher, so that a launcher killed outright leaves no guest running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher) _exit(127);
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &previous, NULL);
    if (dup2(pipe_ends[1], STDERR_FILENO) < 0) _exit(127);
    execv(guest[0], command);
    fprintf(stderr, "qemu-run: %s: %s\n", guest[0], strerror(errno));
    _exit(127);
  }
  child_pid = pid;
  close(pipe_ends[1]);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = forward;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) {
    sigaction(kForwarded[i], &action, NULL);
  }
  sigprocmask(SIG_SETMASK, &previous, NULL);

  size_t capacity = 1 << 16;
  size_t pending = 0;
  char* buffer = malloc(capacity);
  if (buffer == NULL) fail("malloc");
  for (;;) {
    if (capacity - pending < 4096) {
      capacity *= 2;
      buffer = realloc(buffer, capacity);
      if (buffer == NULL) fail("realloc");
    }
    ssize_t got = read(pipe_ends[0], buffer + pending, capacity - pending);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending += (size_t)got;
    size_t keep = held_from(buffer, pending);
    write_all(buffer, keep);
    memmove(buffer, buffer + keep, pending - keep);
    pending -= keep;
  }

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  int qemu_line = WIFSIGNALED(status) && pending > sizeof kMark - 1 &&
                  memcmp(buffer, kMark, sizeof kMark - 1) == 0 && buffer[pending - 1] == '\n';
  if (!qemu_line) write_all(buffer, pending);
  if (WIFEXITED(status)) return WEXITSTATUS(status);

  // Ends as the guest ended, without a core file of the launcher, as QEMU itself does.
  int signal_number = WTERMSIG(status);
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, NULL);
  raise(signal_number);
  return 128 + signal_number;
}
