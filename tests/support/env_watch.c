// Preloaded into the real program by the end-to-end tests: notes every setenv or putenv that adds a
// name to the environment, or moves it, and every unsetenv and clearenv, while other threads of the
// process run. A new name makes the C library grow the array, which may move it and free the old one
// while a getenv on another thread reads it; a removal shifts the entries in place under that getenv,
// which can then miss another name. Each note is a line "<pid> <call> <name> <threads>" ("*" for
// clearenv's name) appended to the file $TAVRIN_ENV_WATCH.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static int thread_count(void) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  int count = 0;
  for (struct dirent* entry; (entry = readdir(tasks));) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// Whether the environment holds the name (up to an '=', if any).
static int known(const char* name) {
  const size_t length = strcspn(name, "=");
  for (char** entry = environ; entry && *entry; ++entry)
    if (!strncmp(*entry, name, length) && (*entry)[length] == '=') return 1;
  return 0;
}

static void note(const char* call, const char* name, int threads) {
  const char* path = getenv("TAVRIN_ENV_WATCH");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t length = strcspn(name, "=");
  dprintf(fd, "%d %s %.*s %d\n", (int)getpid(), call, (int)length, name, threads);
  close(fd);
}

int setenv(const char* name, const char* value, int overwrite) {
  static int (*real)(const char*, const char*, int);
  if (!real) real = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  char** before = environ;
  const int added = !known(name);
  const int threads = thread_count();
  const int result = real(name, value, overwrite);
  if ((added || environ != before) && threads > 1) note("setenv", name, threads);
  return result;
}

int putenv(char* string) {
  static int (*real)(char*);
  if (!real) real = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
  char** before = environ;
  const int added = !known(string);
  const int threads = thread_count();
  const int result = real(string);
  if ((added || environ != before) && threads > 1) note("putenv", string, threads);
  return result;
}

int unsetenv(const char* name) {
  static int (*real)(const char*);
  if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
  const int threads = thread_count();
  if (threads > 1) note("unsetenv", name, threads);
  return real(name);
}

int clearenv(void) {
  static int (*real)(void);
  if (!real) real = (int (*)(void))dlsym(RTLD_NEXT, "clearenv");
  const int threads = thread_count();
  if (threads > 1) note("clearenv", "*", threads);
  return real();
}
