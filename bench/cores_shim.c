/* An LD_PRELOAD shim that makes a process believe it may run on more CPUs
 * than the machine has: sched_getaffinity answers with the first
 * COFFRELIS_SHIM_CPUS CPUs (64 when unset). The benchmark runs our program
 * under it to measure peak memory as a large server would see it. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set) {
  (void)pid;
  const char *text = getenv("COFFRELIS_SHIM_CPUS");
  int cpus = text != NULL ? atoi(text) : 64;
  if (cpus < 1) cpus = 1;
  memset(set, 0, size);
  for (int cpu = 0; cpu < cpus && (size_t)cpu < size * 8; ++cpu) CPU_SET_S(cpu, size, set);
  return 0;
}
