/* What a durable replacement of every container of a tree costs any tool,
 * in one process: walks the folders under ROOT and, for every file whose
 * name ends in .fuz (any case) with NAME.xwm beside it, writes a new
 * container (the old one's 12-byte header and lip block, then NAME.xwm) to
 * a temporary file and renames it over the container, and nothing else: no
 * checks, no messages, no sorting.
 *
 *   treereplace [--batched] ROOT
 *
 * One at a time (the default), each container is written, flushed, renamed
 * and its folder flushed before the next one. --batched takes 64 containers
 * at a time: each written with its write-back started at once
 * (sync_file_range), then all flushed, then all renamed, then each of their
 * folders flushed once.
 *
 * Built statically, as the tool's release build is.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define BATCH 64

static char buffer[1 << 20];
static int batched;

struct pending {
  int fd;
  int folder;
  char temp[4096];
  char target[4096];
};
static struct pending batch[BATCH];
static int in_batch;

static int append(int in, off_t offset, long long left, int out) {
  while (left > 0) {
    size_t want =
        left < (long long)sizeof buffer ? (size_t)left : sizeof buffer;
    ssize_t got = pread(in, buffer, want, offset);
    if (got <= 0 || write(out, buffer, (size_t)got) != got) return 1;
    offset += got;
    left -= got;
  }
  return 0;
}

static int finish_batch(void) {
  int failed = 0;
  for (int i = 0; i < in_batch; ++i)
    failed |= fsync(batch[i].fd) != 0 || close(batch[i].fd) != 0;
  for (int i = 0; i < in_batch; ++i)
    failed |= rename(batch[i].temp, batch[i].target) != 0;
  for (int i = 0; i < in_batch; ++i) {
    int seen = 0;
    for (int j = 0; j < i && !seen; ++j)
      seen = batch[j].folder == batch[i].folder;
    if (!seen) failed |= fsync(batch[i].folder) != 0;
  }
  in_batch = 0;
  return failed;
}

static int replace(const char *path, int folder) {
  char xwm[4096], temp[4096];
  size_t n = strlen(path);
  snprintf(xwm, sizeof xwm, "%.*s.xwm", (int)(n - 4), path);
  snprintf(temp, sizeof temp, "%.*s.tmp", (int)(n - 4), path);
  int in = open(path, O_RDONLY);
  int audio = open(xwm, O_RDONLY);
  if (in < 0 || audio < 0) return 1;
  unsigned char header[12];
  struct stat st;
  if (pread(in, header, 12, 0) != 12 || fstat(audio, &st) != 0) return 1;
  long long lip = header[8] | header[9] << 8 | header[10] << 16 |
                  (long long)header[11] << 24;
  int out = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) return 1;
  int failed = append(in, 0, 12 + lip, out) ||
               append(audio, 0, (long long)st.st_size, out);
  close(in);
  close(audio);
  if (!batched) {
    failed |= fsync(out) != 0 || close(out) != 0 || rename(temp, path) != 0 ||
              fsync(folder) != 0;
    return failed;
  }
  sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
  struct pending *p = &batch[in_batch++];
  p->fd = out;
  p->folder = folder;
  snprintf(p->temp, sizeof p->temp, "%s", temp);
  snprintf(p->target, sizeof p->target, "%s", path);
  if (in_batch == BATCH) failed |= finish_batch();
  return failed;
}

static int walk(const char *root) {
  DIR *dir = opendir(root);
  if (!dir) return 1;
  /* Kept open until its batch is done: its flush comes after the walk left. */
  int folder = open(root, O_RDONLY | O_DIRECTORY);
  int failed = folder < 0;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", root, name);
    size_t n = strlen(name);
    if (entry->d_type == DT_DIR)
      failed |= walk(path);
    else if (n > 4 && strcasecmp(name + n - 4, ".fuz") == 0)
      failed |= replace(path, folder);
  }
  closedir(dir);
  return failed;
}

int main(int argc, char **argv) {
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--batched") == 0) {
    batched = 1;
    first = 2;
  }
  if (argc != first + 1) {
    fprintf(stderr, "usage: treereplace [--batched] ROOT\n");
    return 2;
  }
  int failed = walk(argv[first]);
  if (batched) failed |= finish_batch();
  return failed;
}
