/* The start-up stopwatch of bench_mcp: a small program that loads nothing but the C library, so that
 * starting a child costs the same as from a shell or an AI client, whatever the bench itself holds.
 *
 *   bench_mcp_starter LINE PROGRAM [ARGS...]
 *
 * Starts PROGRAM with posix_spawn (standard input and output through pipes, standard error inherited),
 * writes LINE and a line feed, and reads the first line it answers. Prints "<milliseconds from the spawn to
 * that line>\t<the line>" and exits with 0 once the child has ended with 0; else 1. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_mcp_starter LINE PROGRAM [ARGS...]\n");
    return 2;
  }
  const size_t line_len = strlen(argv[1]);
  char* line = malloc(line_len + 1);
  if (!line) return 1;
  memcpy(line, argv[1], line_len);
  line[line_len] = '\n';

  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

  const double start = now_ms();
  pid_t pid;
  if (posix_spawnp(&pid, argv[2], &actions, NULL, argv + 2, environ) != 0) return 1;
  close(to_child[0]);
  close(from_child[1]);
  for (size_t at = 0; at <= line_len;) {
    const ssize_t n = write(to_child[1], line + at, line_len + 1 - at);
    if (n <= 0) return 1;
    at += (size_t)n;
  }
  static char reply[1 << 20];
  size_t got = 0;
  char* end = NULL;
  while (!end && got < sizeof reply) {
    const ssize_t n = read(from_child[0], reply + got, sizeof reply - got);
    if (n <= 0) break;
    end = memchr(reply + got, '\n', (size_t)n);
    got += (size_t)n;
  }
  const double elapsed = now_ms() - start;
  close(to_child[1]);
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!end) return 1;
  printf("%.4f\t%.*s\n", elapsed, (int)(end - reply), reply);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
