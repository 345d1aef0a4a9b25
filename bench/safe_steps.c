/* The floors for many small files, in one process. For every file of a folder
 * with the given extension, only the steps that keep its copy safe, with no
 * archive format: read it, write it to an unnamed file (O_TMPFILE) in the
 * folder, fsync it, link it under NAME.zip, fsync the folder.
 *   safe_steps FOLDER EXTENSION
 *
 * Built with -DLEVEL12 and linked with the engine's own libdeflate (the
 * build's patched static library), as compress_steps, it writes instead the
 * file's CRC-32 (4 bytes, little-endian) and then its raw deflate stream at
 * level 12: what the engine must compute for every file, without the ZIP
 * headers, the engine's loading or its checks. One compressor and one pair of
 * buffers serve every file, the cheapest way to do it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef LEVEL12
#include <libdeflate.h>
#endif

static int fail(const char *what, const char *name) {
  perror(what);
  fprintf(stderr, "safe_steps: %s\n", name);
  return 1;
}

/* A buffer that only grows, kept from file to file. */
struct buffer {
  unsigned char *data;
  size_t size;
};

static int reserve(struct buffer *b, size_t size) {
  if (size <= b->size) return 0;
  unsigned char *grown = realloc(b->data, size);
  if (grown == NULL) return -1;
  b->data = grown;
  b->size = size;
  return 0;
}

/* The whole file into b; its length, or -1. */
static ssize_t read_whole(int in, struct buffer *b) {
  struct stat st;
  if (fstat(in, &st) != 0 || reserve(b, (size_t)st.st_size + 1) != 0) return -1;
  size_t got = 0;
  for (;;) {
    if (got == b->size && reserve(b, 2 * b->size) != 0) return -1;
    const ssize_t n = read(in, b->data + got, b->size - got);
    if (n < 0) return -1;
    if (n == 0) return (ssize_t)got;
    got += (size_t)n;
  }
}

static int write_all(int out, const unsigned char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(out, data, size);
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FOLDER EXTENSION\n", argv[0]);
    return 2;
  }
  const char *folder = argv[1];
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".%s", argv[2]);
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *listing = opendir(folder);
  if (dir < 0 || listing == NULL) return fail("open", folder);
  struct buffer input = {NULL, 0};
#ifdef LEVEL12
  struct buffer output = {NULL, 0};
  struct libdeflate_compressor *compressor = libdeflate_alloc_compressor(12);
  if (compressor == NULL) return fail("libdeflate_alloc_compressor", "level 12");
#endif
  for (struct dirent *e; (e = readdir(listing)) != NULL;) {
    const size_t n = strlen(e->d_name), s = strlen(suffix);
    if (n <= s || strcmp(e->d_name + n - s, suffix) != 0) continue;
    const int in = openat(dir, e->d_name, O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("open", e->d_name);
    const ssize_t got = read_whole(in, &input);
    close(in);
    if (got < 0) return fail("read", e->d_name);
#ifdef LEVEL12
    const size_t bound = libdeflate_deflate_compress_bound(compressor, (size_t)got);
    if (reserve(&output, 4 + bound) != 0) return fail("malloc", e->d_name);
    const uint32_t crc = libdeflate_crc32(0, input.data, (size_t)got);
    for (int i = 0; i < 4; ++i) output.data[i] = (unsigned char)(crc >> (8 * i));
    const size_t deflated =
        libdeflate_deflate_compress(compressor, input.data, (size_t)got, output.data + 4, bound);
    if (deflated == 0) return fail("libdeflate_deflate_compress", e->d_name);
    const unsigned char *data = output.data;
    const size_t size = 4 + deflated;
#else
    const unsigned char *data = input.data;
    const size_t size = (size_t)got;
#endif
    const int out = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (out < 0) return fail("O_TMPFILE", e->d_name);
    char proc[64], name[512];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", out);
    snprintf(name, sizeof name, "%.*s.zip", (int)(n - s), e->d_name);
    if (write_all(out, data, size) != 0 || fsync(out) != 0 ||
        linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) != 0 || fsync(dir) != 0)
      return fail("write, fsync or linkat", e->d_name);
    close(out);
  }
#ifdef LEVEL12
  libdeflate_free_compressor(compressor);
  free(output.data);
#endif
  free(input.data);
  closedir(listing);
  return 0;
}
