/* The results of usr/exec_probe.c: 64-bit slots, then byte areas for the strings. */
#ifndef USR_EXEC_PROBE_SLOTS_H
#define USR_EXEC_PROBE_SLOTS_H

#define EXEC_PROBE_ARGC 0
#define EXEC_PROBE_ENVC 1
#define EXEC_PROBE_REG_MASK 2 /* bit n: register n was not zero at entry */
#define EXEC_PROBE_SP 3
#define EXEC_PROBE_MODE 4
#define EXEC_PROBE_PAIRS 5 /* auxiliary pairs before AT_NULL */
#define EXEC_PROBE_NULL_VALUE 6
#define EXEC_PROBE_VDSO_MAGIC 7
#define EXEC_PROBE_VVAR_READ 8
#define EXEC_PROBE_RANDOM_SET 9
#define EXEC_PROBE_PID 10
#define EXEC_PROBE_TID 11
#define EXEC_PROBE_CLONE 12
#define EXEC_PROBE_SETID_SETRESUID 13 /* the set-id modes: the parent's drop to uid 1000 */
#define EXEC_PROBE_SETID_STOP 14      /* the traced child's stop at its exec, as wait4 saw it */
#define EXEC_PROBE_SETID_STATUS 15    /* the child's wait status */
#define EXEC_PROBE_FD_SEEK 16 /* lseek(fd, 0, SEEK_CUR) for fd 0..EXEC_PROBE_FDS-1 */
#define EXEC_PROBE_FDS 8
#define EXEC_PROBE_AUXV 32 /* type, value pairs */
#define EXEC_PROBE_MAX_PAIRS 24

#define EXEC_PROBE_ARGV_OFF 1024
#define EXEC_PROBE_ENVP_OFF 1536
#define EXEC_PROBE_EXECFN_OFF 2048
#define EXEC_PROBE_PLATFORM_OFF 2304
#define EXEC_PROBE_STRINGS_BYTES 256

/* Modes (argv[1], hexadecimal). */
#define EXEC_PROBE_MODE_PLAIN 0
#define EXEC_PROBE_MODE_DESCRIPTORS 1
#define EXEC_PROBE_MODE_THREAD_EXEC 2
#define EXEC_PROBE_MODE_FROM_THREAD 3
/* As uid 1000, a child runs argv[2] (a set-user-ID-root copy of the probe) in the plain
 * mode, traced by its parent or not; its results replace the parent's. */
#define EXEC_PROBE_MODE_SETID_TRACED 4
#define EXEC_PROBE_MODE_SETID_UNTRACED 5

#endif
