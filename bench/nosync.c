/* nosync.c - an LD_PRELOAD shim for the benchmark only: fdatasync and fsync
 * return at once, so that a timed run without them shows what the shared
 * writer's sync to disk costs. Never used outside bench/scale.sh. */
int fdatasync(int fd) {
  (void)fd;
  return 0;
}

int fsync(int fd) {
  (void)fd;
  return 0;
}
