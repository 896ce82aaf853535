/* The least any per-file tool costs: copies byte ranges of files into
 * others with plain read and write through one buffer, and nothing else.
 *
 *   rangecopy [-k] [-o OUT] IN OFFSET LENGTH ... [-s] [-m FROM TO]
 *
 * -o starts a new output file (created or truncated); each IN OFFSET LENGTH
 * appends that range of IN to it; -s flushes the output to the disk; -m
 * renames FROM to TO. -k copies the ranges after it with the kernel's own
 * copy (copy_file_range) instead, so that the two paths can be timed on the
 * same ranges. Built statically, as the tool's release build is.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char buffer[1 << 20];

int main(int argc, char **argv) {
  int out = -1;
  int kernel = 0;
  for (int i = 1; i < argc;) {
    if (strcmp(argv[i], "-k") == 0) {
      kernel = 1;
      i += 1;
    } else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      if (out >= 0) close(out);
      out = open(argv[i + 1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out < 0) return 1;
      i += 2;
    } else if (strcmp(argv[i], "-s") == 0 && out >= 0) {
      if (fsync(out) != 0) return 1;
      i += 1;
    } else if (strcmp(argv[i], "-m") == 0 && i + 2 < argc) {
      if (out >= 0) close(out);
      out = -1;
      if (rename(argv[i + 1], argv[i + 2]) != 0) return 1;
      i += 3;
    } else if (i + 2 < argc && out >= 0) {
      int in = open(argv[i], O_RDONLY);
      off_t offset = strtoll(argv[i + 1], NULL, 10);
      long long left = strtoll(argv[i + 2], NULL, 10);
      if (in < 0) return 1;
      while (left > 0) {
        size_t want =
            left < (long long)sizeof buffer ? (size_t)left : sizeof buffer;
        if (kernel) {
          ssize_t got = copy_file_range(in, &offset, out, NULL, want, 0);
          if (got <= 0) return 1;
          left -= got;
          continue;
        }
        ssize_t got = pread(in, buffer, want, offset);
        if (got <= 0 || write(out, buffer, (size_t)got) != got) return 1;
        offset += got;
        left -= got;
      }
      close(in);
      i += 3;
    } else {
      return 2;
    }
  }
  if (out >= 0) close(out);
  return 0;
}
