/* The durable floor of an upload: the engine's own file calls for each chunk, in the engine's
   order and with its pipelining, and nothing else (no network, no hashing, no JSON encoding).
   Per chunk:
     - the chunk goes out in 256 KiB pieces, each written with pwrite and its writeback started
       with sync_file_range at once, as the engine does while the body arrives;
     - the task record is written to a new temporary file and its writeback started, the chunk is
       flushed (fdatasync), then the record (fdatasync), the record is renamed over the old one
       and the folder is flushed (fsync), as the engine does before it answers.
   The next chunk starts only after that, as the phone sends the next chunk only after the answer.

   Usage: durable_floor FOLDER CHUNKS CHUNK_BYTES
   Once its data is made and its file open it prints "ready" and waits for a line on its standard
   input, so that several loops start together; then it prints the CLOCK_MONOTONIC seconds at the
   start of its first chunk and at the end of its last one (the span that the engine's chunks are
   timed over; making the data, closing and removing the file stay outside it). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { PIECE = 256 * 1024 };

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
  snprintf(record, sizeof record, "%s/task.json", folder);
  snprintf(temp, sizeof temp, "%s/.writing-record", folder);
  int fd = open(data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "open");
  printf("ready\n");
  fflush(stdout);
  char go[16];
  check(fgets(go, sizeof go, stdin) != NULL, "wait for the start");

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long c = 0; c < chunks; c++) {
    const off_t base = (off_t)(c * (long)size);
    for (size_t done = 0; done < size; done += PIECE) {
      const size_t piece = size - done < PIECE ? size - done : PIECE;
      writeAll(fd, block + done, piece, base + (off_t)done);
      sync_file_range(fd, base + (off_t)done, (off_t)piece, SYNC_FILE_RANGE_WRITE);
    }
    char text[512];
    int n = snprintf(text, sizeof text,
                     "{\"direction\":\"incoming\",\"id\":\"%032lx\",\"name\":\"bench.bin\",\"offset\":%ld,"
                     "\"size\":%ld,\"sha256\":\"%064x\"}\n",
                     c, (c + 1) * (long)size, chunks * (long)size, 0);
    int t = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    check(t >= 0, "open record");
    writeAll(t, text, (size_t)n, 0);
    sync_file_range(t, 0, 0, SYNC_FILE_RANGE_WRITE);
    check(fdatasync(fd) == 0, "fdatasync");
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
  printf("%ld.%09ld %ld.%09ld\n", (long)start.tv_sec, start.tv_nsec, (long)end.tv_sec, end.tv_nsec);
  return 0;
}
