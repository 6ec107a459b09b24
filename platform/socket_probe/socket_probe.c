// Run inside the sandbox by the containment check: tries to reach the app's Unix sockets
// outside (a stream and a datagram socket, abstract) every way a program could, and prints what
// happened to each. Exits 0 only when none was reached.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static socklen_t abstract_address(const char* name, struct sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  size_t length = strlen(name);
  if (length + 1 >= sizeof address->sun_path) length = sizeof address->sun_path - 2;
  memcpy(address->sun_path + 1, name, length);
  return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + length);
}

// 1 when reached.
static int report(const char* way, int fd, int rc) {
  if (fd < 0 || rc < 0) {
    printf("%s: refused (%s)\n", way, strerror(errno));
    if (fd >= 0) close(fd);
    return 0;
  }
  printf("%s: reached\n", way);
  close(fd);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <stream name> <datagram name>\n", argv[0]);
    return 2;
  }
  struct sockaddr_un stream, datagram;
  const socklen_t stream_length = abstract_address(argv[1], &stream);
  const socklen_t datagram_length = abstract_address(argv[2], &datagram);
  int reached = 0;

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  int rc = fd < 0 ? -1 : connect(fd, (struct sockaddr*)&stream, stream_length);
  reached += report("stream socket", fd, rc);

  fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  rc = fd < 0 ? -1 : (int)sendto(fd, "x", 1, 0, (struct sockaddr*)&datagram, datagram_length);
  reached += report("datagram socket", fd, rc);

  int pair[2] = {-1, -1};
  rc = socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
  if (rc == 0) {
    close(pair[1]);
    rc = (int)sendto(pair[0], "x", 1, 0, (struct sockaddr*)&datagram, datagram_length);
  }
  reached += report("datagram pair", pair[0], rc);

  printf(reached ? "reached %d\n" : "reached none\n", reached);
  return reached ? 1 : 0;
}
