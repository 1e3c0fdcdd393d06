/* The least an upload needs over the network: a receiver of chunks over TLS 1.3 and HTTP/1.1 that,
   per chunk, makes the engine's file calls in the engine's order as the body arrives (those of
   durable_floor.c) and then answers, with nothing else (no hashing, no task store, no JSON).

   It stands between the durable floor (the file calls alone) and the engine: the client sends the
   next chunk only after the answer, as the phone does, so each chunk's transfer and its final flush
   stand in series here too. With --no-files the body is read and dropped: the transfer alone.

   Per chunk:
     - the body is read 1 MiB at a time while a second thread writes the piece before (two in
       flight), as the engine does: each 256 KiB of a piece is written with pwrite at the chunk's
       X-Offset and its writeback started with sync_file_range at once;
     - after the last piece the task record is written to a new temporary file and its writeback
       started, the chunk is flushed (fdatasync), then the record (fdatasync), the record is renamed
       over the old one and the folder is flushed (fsync); then the answer goes out.
   Any other request is read whole and answered 200 with "{}".

   Usage: durable_receiver CERT KEY FOLDER [--no-files]
   Prints its port, then serves one connection at a time until its standard input ends; after each
   connection it prints "chunks N body S flush S": the seconds from each chunk's head to its last
   body byte and from there to its answer, summed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { SLICE = 256 * 1024, PIECE = 1024 * 1024, DEPTH = 2, HEAD = 16 * 1024 };

static void check(int ok, const char* what) {
  if (!ok) {
    perror(what);
    exit(1);
  }
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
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

/* A header's value as a number, or -1 when the head does not carry it. */
static long long headerNumber(const char* head, const char* name) {
  const size_t len = strlen(name);
  for (const char* line = strstr(head, "\r\n"); line != NULL; line = strstr(line + 2, "\r\n")) {
    if (strncasecmp(line + 2, name, len) == 0 && line[2 + len] == ':') return atoll(line + 3 + len);
  }
  return -1;
}

/* The writing thread's lane: pieces handed by the reader, written in order. */
static struct {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  char buf[DEPTH][PIECE];
  size_t len[DEPTH];
  off_t at[DEPTH];
  int fd[DEPTH];
  long handed, written;
} lane = {.mu = PTHREAD_MUTEX_INITIALIZER, .cv = PTHREAD_COND_INITIALIZER};

static void* writer(void* unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&lane.mu);
    while (lane.written == lane.handed) pthread_cond_wait(&lane.cv, &lane.mu);
    const int i = (int)(lane.written % DEPTH);
    pthread_mutex_unlock(&lane.mu);
    for (size_t done = 0; done < lane.len[i]; done += SLICE) {
      const size_t slice = lane.len[i] - done < SLICE ? lane.len[i] - done : SLICE;
      writeAll(lane.fd[i], lane.buf[i] + done, slice, lane.at[i] + (off_t)done);
      sync_file_range(lane.fd[i], lane.at[i] + (off_t)done, (off_t)slice, SYNC_FILE_RANGE_WRITE);
    }
    pthread_mutex_lock(&lane.mu);
    lane.written++;
    pthread_cond_broadcast(&lane.cv);
    pthread_mutex_unlock(&lane.mu);
  }
  return NULL;
}

/* The buffer of the next piece, once the writer is done with the piece it last held. */
static char* nextBuffer(void) {
  pthread_mutex_lock(&lane.mu);
  while (lane.handed - lane.written >= DEPTH) pthread_cond_wait(&lane.cv, &lane.mu);
  char* buf = lane.buf[lane.handed % DEPTH];
  pthread_mutex_unlock(&lane.mu);
  return buf;
}

static void hand(int fd, size_t len, off_t at) {
  pthread_mutex_lock(&lane.mu);
  const int i = (int)(lane.handed % DEPTH);
  lane.fd[i] = fd;
  lane.len[i] = len;
  lane.at[i] = at;
  lane.handed++;
  pthread_cond_broadcast(&lane.cv);
  pthread_mutex_unlock(&lane.mu);
}

static void drain(void) {
  pthread_mutex_lock(&lane.mu);
  while (lane.written != lane.handed) pthread_cond_wait(&lane.cv, &lane.mu);
  pthread_mutex_unlock(&lane.mu);
}

struct connection {
  SSL* ssl;
  char head[HEAD + 1];
  size_t held; /* bytes read past the head, at the start of head[] once the head is taken */
};

/* Reads the next request's head; returns its length (the body's first bytes follow it in head[]),
   0 when the peer closed the connection. */
static size_t readHead(struct connection* c) {
  for (;;) {
    c->head[c->held] = '\0';
    char* end = strstr(c->head, "\r\n\r\n");
    if (end != NULL) return (size_t)(end - c->head) + 4;
    if (c->held == HEAD) return 0;
    int n = SSL_read(c->ssl, c->head + c->held, (int)(HEAD - c->held));
    if (n <= 0) return 0;
    c->held += (size_t)n;
  }
}

/* Fills buf with want body bytes: first those read with the head, then from the connection. */
static int readBody(struct connection* c, char* buf, size_t want) {
  size_t got = 0;
  if (c->held > 0) {
    got = c->held < want ? c->held : want;
    memcpy(buf, c->head, got);
    memmove(c->head, c->head + got, c->held - got);
    c->held -= got;
  }
  while (got < want) {
    int n = SSL_read(c->ssl, buf + got, (int)(want - got));
    if (n <= 0) return 0;
    got += (size_t)n;
  }
  return 1;
}

static void answer(SSL* ssl, const char* body) {
  char text[1024];
  int n = snprintf(text, sizeof text,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                   "Cache-Control: no-store\r\n\r\n%s",
                   strlen(body), body);
  check(SSL_write(ssl, text, n) == n, "answer");
}

static void makeDurable(const char* folder, int fd, long long end) {
  char record[4096], temp[4096], text[512];
  snprintf(record, sizeof record, "%s/task.json", folder);
  snprintf(temp, sizeof temp, "%s/.writing-record", folder);
  int n = snprintf(text, sizeof text,
                   "{\"direction\":\"incoming\",\"id\":\"%032x\",\"name\":\"bench.bin\",\"offset\":%lld,"
                   "\"size\":%lld,\"sha256\":\"%064x\"}\n",
                   0, end, end, 0);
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

static void serve(SSL* ssl, const char* folder, int files) {
  static struct connection c;
  static char dropped[PIECE];
  char data[4096];
  snprintf(data, sizeof data, "%s/data", folder);
  c.ssl = ssl;
  c.held = 0;
  long chunks = 0;
  double body = 0, flush = 0;
  for (;;) {
    size_t head = readHead(&c);
    if (head == 0) break;
    const double start = now();
    const int put = strncmp(c.head, "PUT ", 4) == 0;
    c.head[head - 2] = '\0';
    long long length = headerNumber(c.head, "Content-Length");
    long long offset = headerNumber(c.head, "X-Offset");
    if (length < 0) length = 0;
    if (offset < 0) offset = 0;
    c.held -= head;
    memmove(c.head, c.head + head, c.held);
    int fd = -1;
    if (put && files) {
      fd = open(data, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      check(fd >= 0, "open");
    }
    for (long long done = 0; done < length;) {
      const size_t want = length - done < PIECE ? (size_t)(length - done) : PIECE;
      char* piece = fd >= 0 ? nextBuffer() : dropped;
      if (!readBody(&c, piece, want)) {
        drain();
        if (fd >= 0) close(fd);
        goto closed;
      }
      if (fd >= 0) hand(fd, want, (off_t)(offset + done));
      done += (long long)want;
    }
    const double received = now();
    if (fd >= 0) {
      drain();
      makeDurable(folder, fd, offset + length);
      close(fd);
    }
    answer(ssl, put ? "{\"offset\":0}\n" : "{}\n");
    if (put) {
      chunks++;
      body += received - start;
      flush += now() - received;
    }
  }
closed:
  /* The files go before the report: whoever reads it may look at the folder at once. */
  unlink(data);
  char record[4096];
  snprintf(record, sizeof record, "%s/task.json", folder);
  unlink(record);
  printf("chunks %ld body %.6f flush %.6f\n", chunks, body, flush);
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (argc == 5 && strcmp(argv[4], "--no-files") != 0)) {
    fprintf(stderr, "usage: durable_receiver CERT KEY FOLDER [--no-files]\n");
    return 2;
  }
  const int files = argc == 4;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != NULL, "SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  /* Reads take whatever the socket holds, up to a piece, rather than a record's header and then
     its body: the engine reads a body 256 KiB at a time too. */
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, SLICE);
  if (SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  pthread_t thread;
  check(pthread_create(&thread, NULL, writer, NULL) == 0, "pthread_create");
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener >= 0, "socket");
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  check(bind(listener, (struct sockaddr*)&addr, sizeof addr) == 0, "bind");
  check(listen(listener, 8) == 0, "listen");
  socklen_t size = sizeof addr;
  check(getsockname(listener, (struct sockaddr*)&addr, &size) == 0, "getsockname");
  printf("%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  for (;;) {
    struct pollfd fds[2] = {{.fd = listener, .events = POLLIN}, {.fd = 0, .events = POLLIN}};
    check(poll(fds, 2, -1) >= 0, "poll");
    if (fds[1].revents) break; /* standard input ended (or the parent wrote to it): stop */
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) serve(ssl, argv[3], files);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
  return 0;
}
