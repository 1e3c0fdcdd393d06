/* The durable floor of an upload: what the disk allows for chunks that are each on stable storage,
   with a small record of the progress, before the next one is taken. No network, no hashing.
   Per chunk: write it, flush it, then write a small JSON record durably (temporary file written
   and flushed, renamed over the record, folder flushed).

   Usage: durable_floor FOLDER CHUNKS CHUNK_BYTES    prints the seconds taken */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void check(int ok, const char* what) {
  if (!ok) {
    perror(what);
    exit(1);
  }
}

static void writeAll(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    check(n > 0, "write");
    data += n;
    size -= (size_t)n;
    offset += n;
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: durable_floor FOLDER CHUNKS CHUNK_BYTES\n");
    return 2;
  }
  const char* folder = argv[1];
  const long chunks = atol(argv[2]);
  const size_t size = (size_t)atol(argv[3]);
  char* block = malloc(size);
  check(block != NULL, "malloc");
  srand((unsigned)getpid());
  for (size_t i = 0; i < size; i++) block[i] = (char)rand();
  char data[4096], record[4096], temp[4096];
  snprintf(data, sizeof data, "%s/data", folder);
  snprintf(record, sizeof record, "%s/record.json", folder);
  snprintf(temp, sizeof temp, "%s/.record.tmp", folder);
  int fd = open(data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "open");

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long c = 0; c < chunks; c++) {
    writeAll(fd, block, size, (off_t)(c * (long)size));
    check(fdatasync(fd) == 0, "fdatasync");
    char text[256];
    int n = snprintf(text, sizeof text, "{\"id\":\"%032x\",\"offset\":%ld,\"size\":%ld}\n", (unsigned)c,
                     (c + 1) * (long)size, chunks * (long)size);
    int t = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    check(t >= 0, "open record");
    writeAll(t, text, (size_t)n, 0);
    check(fdatasync(t) == 0, "fdatasync record");
    check(close(t) == 0, "close record");
    check(rename(temp, record) == 0, "rename");
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0, "open folder");
    check(fsync(dir) == 0, "fsync folder");
    close(dir);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  close(fd);
  unlink(data);
  unlink(record);
  printf("%.6f\n", (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
  return 0;
}
