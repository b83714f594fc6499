/* The reference for the client's start-up: a console client in plain C, linked
 * only to the C library, that makes the client's system calls on the way to
 * its first prompt and out again. It ignores SIGPIPE, resolves the address
 * and port as the client does (any family, TCP) and connects to the first
 * address that accepts, looks once at whether standard input is a terminal,
 * then prompts and reads lines with stdio until end of input or "x". The line
 * "n" sends the bare 13-byte header (the NONE message) and receives one reply
 * of at most 512 bytes; any other line sends nothing. At the end it shuts down
 * sending, closes the socket, prints the closing line and reads one character.
 *
 *   talvo_minimal_client ADDRESS PORT < commands
 *
 * Exit status: 0 after end of input or "x", 1 when no connection could be
 * made or a reply did not come, 2 for bad arguments. */

#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kReceiveSize = 512 };

/* Magic number 0x1801 (little-endian), then type 0, set flag 0, length 0. */
static const unsigned char kNone[13] = {0x01, 0x18};

static int connectTo(const char* address, const char* port) {
  struct addrinfo hints;
  struct addrinfo* addresses = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (getaddrinfo(address, port, &hints, &addresses) != 0) {
    return -1;
  }
  int s = -1;
  for (const struct addrinfo* a = addresses; a != NULL; a = a->ai_next) {
    s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s >= 0 && connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      break;
    }
    if (s >= 0) {
      close(s);
      s = -1;
    }
  }
  freeaddrinfo(addresses);
  return s;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: talvo_minimal_client ADDRESS PORT < commands\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int s = connectTo(argv[1], argv[2]);
  if (s < 0) {
    printf("cannot connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  /* The client decides once whether to edit lines in a terminal. */
  const int interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  (void)interactive;

  char line[256];
  unsigned char reply[kReceiveSize];
  int status = 0;
  while (1) {
    fputs(":> ", stdout);
    fflush(stdout);
    if (fgets(line, sizeof line, stdin) == NULL || line[0] == 'x') {
      break;
    }
    if (strcmp(line, "n\n") != 0) {
      continue;
    }
    if (send(s, kNone, sizeof kNone, 0) < 0) {
      status = 1;
      break;
    }
    fputs("waiting for reply...\n", stdout);
    fflush(stdout);
    const ssize_t received = recv(s, reply, sizeof reply, 0);
    if (received <= 0) {
      status = 1;
      break;
    }
    printf("Got Message this long: %d\n", (int)received);
  }
  shutdown(s, SHUT_WR);
  close(s);
  puts("Client Connection Closed, Press Any Key to Exit...");
  fflush(stdout);
  /* The key wait: the client's terminal check, then one character (nothing
   * more is read once input has ended). */
  const int keyboard = isatty(STDIN_FILENO);
  (void)keyboard;
  (void)getchar();
  return status;
}
