/* The floor for many small files: for every file of a folder with the given
 * extension, only the steps that keep its copy safe, with no archive format
 * and no compression: read it, write it to an unnamed file (O_TMPFILE) in the
 * folder, fsync it, link it under NAME.zip, fsync the folder.
 *   safe_steps FOLDER EXTENSION */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what, const char *name) {
  perror(what);
  fprintf(stderr, "safe_steps: %s\n", name);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: safe_steps FOLDER EXTENSION\n");
    return 2;
  }
  const char *folder = argv[1];
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".%s", argv[2]);
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *listing = opendir(folder);
  if (dir < 0 || listing == NULL) return fail("open", folder);
  for (struct dirent *e; (e = readdir(listing)) != NULL;) {
    const size_t n = strlen(e->d_name), s = strlen(suffix);
    if (n <= s || strcmp(e->d_name + n - s, suffix) != 0) continue;
    char data[1 << 16];
    const int in = openat(dir, e->d_name, O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("open", e->d_name);
    const ssize_t got = read(in, data, sizeof data);
    close(in);
    const int out = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (got < 0 || out < 0) return fail("read or O_TMPFILE", e->d_name);
    char proc[64], name[512];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", out);
    snprintf(name, sizeof name, "%.*s.zip", (int)(n - s), e->d_name);
    if (write(out, data, (size_t)got) != got || fsync(out) != 0 ||
        linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) != 0 || fsync(dir) != 0)
      return fail("write, fsync or linkat", e->d_name);
    close(out);
  }
  closedir(listing);
  return 0;
}
