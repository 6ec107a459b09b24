// Preloaded into the program a sandbox runs: it makes that program non-dumpable, so the kernel
// refuses its memory, descriptors and environment under /proc to the processes it starts (the
// agent's commands share its user and PID namespace). Every exec resets the flag, so it is set
// here, inside the program.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#define QM_OUTPUT_FD_VARIABLE "QUENMARLE_OUTPUT_FD"

static const char* base_name(const char* path, size_t length) {
  const char* name = path;
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == '/') name = path + i + 1;
  }
  return name;
}

// The agent platform's programs are node scripts started through `env`: the library rides
// along until node and leaves there, so what node starts (the agent's commands) is free of it.
static int running_node(void) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 0;
  exe[n] = '\0';
  const char* name = base_name(exe, (size_t)n);
  return strcmp(name, "node") == 0 || strcmp(name, "nodejs") == 0;
}

// LD_PRELOAD without this library's entries (separated by colons or spaces, as ld.so reads it).
static void drop_own_entry(void) {
  const char* value = getenv("LD_PRELOAD");
  Dl_info info;
  if (value == NULL || dladdr((void*)&drop_own_entry, &info) == 0 || info.dli_fname == NULL) {
    return;
  }
  const char* own = base_name(info.dli_fname, strlen(info.dli_fname));
  const size_t own_length = strlen(own);
  char* kept = malloc(strlen(value) + 1);
  if (kept == NULL) return;
  size_t used = 0;
  for (const char* p = value; *p != '\0';) {
    const size_t span = strcspn(p, ": ");
    const char* name = base_name(p, span);
    const size_t name_length = span - (size_t)(name - p);
    const int ours = name_length == own_length && memcmp(name, own, own_length) == 0;
    if (span > 0 && !ours) {
      if (used > 0) kept[used++] = ':';
      memcpy(kept + used, p, span);
      used += span;
    }
    p += span;
    if (*p != '\0') ++p;
  }
  kept[used] = '\0';
  if (used == 0) {
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", kept, 1);
  }
  free(kept);
}

// The app's output pipe comes on an extra descriptor, so that bubblewrap's first process (which
// keeps its own 1 and 2 for the sandbox's life and is open to the agent) never holds it: the
// command alone takes it as its 1 and 2, before anything of the command runs.
static void take_output(void) {
  const char* value = getenv(QM_OUTPUT_FD_VARIABLE);
  if (value == NULL) return;
  char* end = NULL;
  const long fd = strtol(value, &end, 10);
  unsetenv(QM_OUTPUT_FD_VARIABLE);  // taken once: what the command starts has its own 1 and 2
  if (end == value || *end != '\0' || fd <= STDERR_FILENO || fd > 1024) return;
  if (fcntl((int)fd, F_GETFD) < 0) return;
  if (dup2((int)fd, STDOUT_FILENO) < 0 || dup2((int)fd, STDERR_FILENO) < 0) return;
  close((int)fd);
}

__attribute__((constructor)) static void make_non_dumpable(void) {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  take_output();
  if (running_node()) drop_own_entry();
}
