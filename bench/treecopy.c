/* The least any tool costs for extracting a whole tree in one process: walks
 * the folders under ROOT and, for every file whose name ends in .fuz (any
 * case), copies the audio after the 12-byte header and the lip block into
 * NAME.xwm and the lip block into NAME.lip with plain read and write, and
 * nothing else: no checks, no messages, no sorting.
 *
 *   treecopy [--in-place] ROOT
 *
 * Outputs that exist are emptied when opened (O_TRUNC), as most programs do;
 * with --in-place they are written over and cut to length instead,
 * which on ext4 spares the write-out at close that it gives a file emptied
 * and written again.
 *
 * Built statically, as the tool's release build is.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[1 << 20];
static int in_place;

static int copy(int in, off_t offset, long long left, const char *path) {
  int out = open(path, O_WRONLY | O_CREAT | (in_place ? 0 : O_TRUNC), 0666);
  if (out < 0) return 1;
  long long length = left;
  while (left > 0) {
    size_t want =
        left < (long long)sizeof buffer ? (size_t)left : sizeof buffer;
    ssize_t got = pread(in, buffer, want, offset);
    if (got <= 0 || write(out, buffer, (size_t)got) != got) return 1;
    offset += got;
    left -= got;
  }
  if (in_place && ftruncate(out, length) != 0) return 1;
  return close(out);
}

static int extract(const char *path) {
  unsigned char header[12];
  struct stat st;
  int in = open(path, O_RDONLY);
  if (in < 0 || fstat(in, &st) != 0 || pread(in, header, 12, 0) != 12) return 1;
  long long lip = header[8] | header[9] << 8;
  size_t length = strlen(path);
  char *out = malloc(length + 1);
  memcpy(out, path, length + 1);
  memcpy(out + length - 4, ".xwm", 4);
  int failed = copy(in, 12 + lip, st.st_size - 12 - lip, out);
  if (lip) {
    memcpy(out + length - 4, ".lip", 4);
    failed |= copy(in, 12, lip, out);
  }
  free(out);
  close(in);
  return failed;
}

static int walk(const char *folder) {
  DIR *dir = opendir(folder);
  if (!dir) return 1;
  int failed = 0;
  struct dirent *entry;
  while ((entry = readdir(dir))) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    size_t length = strlen(name);
    char *path = malloc(strlen(folder) + length + 2);
    sprintf(path, "%s/%s", folder, name);
    if (entry->d_type == DT_DIR)
      failed |= walk(path);
    else if (length >= 4 && strcasecmp(name + length - 4, ".fuz") == 0)
      failed |= extract(path);
    free(path);
  }
  closedir(dir);
  return failed;
}

int main(int argc, char **argv) {
  in_place = argc == 3 && strcmp(argv[1], "--in-place") == 0;
  if (argc != 2 + in_place) return 2;
  return walk(argv[argc - 1]);
}
