/* A shared object that only leaves a mark when something loads it. The
 * portability suites name it as an NSS module in nsswitch.conf and as a
 * provider in openssl.cnf: the static agent must never load either, since an
 * object like this brings the host's libc into the process. It uses no libc
 * itself, so loading it cannot crash the process and hide the mark.
 *
 * The mark is the file named by AGENT_TEST_MARK in the loading process's
 * environment (glibc hands an object's constructors argc, argv and envp). */
#if !defined(__x86_64__)
#error "the mark module is written for x86-64 Linux"
#endif

#define SYS_OPEN 2
#define SYS_CLOSE 3
#define O_WRONLY_CREAT_TRUNC (01 | 0100 | 01000)

static long syscall3(long n, long a, long b, long c) {
  long ret;
  __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return ret;
}

static const char* markPath(char** envp) {
  static const char kName[] = "AGENT_TEST_MARK=";
  for (; envp && *envp; ++envp) {
    const char* e = *envp;
    unsigned i = 0;
    while (kName[i] && e[i] == kName[i]) ++i;
    if (!kName[i]) return e + i;
  }
  return 0;
}

__attribute__((constructor)) static void leaveMark(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  const char* path = markPath(envp);
  if (!path || !*path) return;
  long fd = syscall3(SYS_OPEN, (long)path, O_WRONLY_CREAT_TRUNC, 0644);
  if (fd >= 0) syscall3(SYS_CLOSE, fd, 0, 0);
}
