/* The identity, capability and process-control system calls, callable from the kernel under
 * their table names (see <ombri/syscalls.h>). */
#ifndef OMBRI_SYS_H
#define OMBRI_SYS_H

#include <ombri/types.h>
#include <ombri/uidgid.h>
#include <uapi/ombri/capability.h>

struct task_struct;

/* The C linkage here has to agree with the extern "C" declarations that the SYSCALL_DEFINE macros
   emit for the same sys_ names, or the prototypes and definitions would conflict. */
__BEGIN_DECLS
long sys_capget(cap_user_header_t header, cap_user_data_t dataptr);
long sys_capset(cap_user_header_t header, const cap_user_data_t data);
long sys_setuid(uid_t uid);
long sys_setreuid(uid_t ruid, uid_t euid);
long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long sys_setfsuid(uid_t uid);
long sys_setgid(gid_t gid);
long sys_setregid(gid_t rgid, gid_t egid);
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long sys_setfsgid(gid_t gid);
long sys_getuid(void);
long sys_geteuid(void);
long sys_getgid(void);
long sys_getegid(void);
/* The long that is returned has room for one value, so the three ids come back through the
   pointers. */
long sys_getresuid(uid_t *ruid, uid_t *euid, uid_t *suid);
long sys_getresgid(gid_t *rgid, gid_t *egid, gid_t *sgid);
long sys_getgroups(int gidsetsize, gid_t *grouplist);
long sys_setgroups(int gidsetsize, gid_t *grouplist);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
/* Declared ahead of its use because, in C, a struct tag first met inside a parameter list is
   visible only in that one prototype. */
struct rlimit;
struct rlimit64;
/* Takes a task pointer and the native struct rlimit, with new and old limits as separate pointers;
   sys_prlimit64 takes a pid and struct rlimit64 instead, so the records of one cannot be handed to
   the other. */
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim);
long sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit64 *new_rlim, struct rlimit64 *old_rlim);
long sys_getrlimit(unsigned int resource, struct rlimit *rlim);
long sys_setrlimit(unsigned int resource, struct rlimit *rlim);
long sys_getpid(void);
long sys_gettid(void);
struct tms;
long sys_getpgid(pid_t pid);
long sys_getpgrp(void);
long sys_getsid(pid_t pid);
long sys_getpriority(int which, int who);
long sys_setpriority(int which, int who, int niceval);
long sys_times(struct tms *tbuf);
/* The compat_ prefix is what COMPAT_SYSCALL_DEFINE1 puts on a call of the 32-bit table, so this
   name cannot clash with a native sys_ form. */
long compat_sys_personality(unsigned int personality);
struct new_utsname;
long sys_getppid(void);
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_setsid(void);
long sys_umask(int mask);
long sys_uname(struct new_utsname *name);
long sys_sethostname(char *name, int len);
long sys_setdomainname(char *name, int len);
struct rusage;
struct sysinfo;
int getrusage(struct task_struct *p, int who, struct rusage *r);
int do_sysinfo(struct sysinfo *info);
long sys_getrusage(int who, struct rusage *ru);
long sys_sysinfo(struct sysinfo *info);
long sys_getcpu(unsigned *cpu, unsigned *node, void *unused);

/* The 16-bit id calls of the 32-bit table. */
long sys_setuid16(old_uid_t uid);
/* An id above 65535 has no 16-bit form: cutting 70000 to its low 16 bits would name id 4464
   instead. */
long sys_setgid16(old_gid_t gid);
long sys_setreuid16(old_uid_t ruid, old_uid_t euid);
long sys_setregid16(old_gid_t rgid, old_gid_t egid);
long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid);
long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid);
long sys_getresuid16(old_uid_t *ruid, old_uid_t *euid, old_uid_t *suid);
long sys_getresgid16(old_gid_t *rgid, old_gid_t *egid, old_gid_t *sgid);
long sys_setfsuid16(old_uid_t uid);
long sys_setfsgid16(old_gid_t gid);
long sys_getuid16(void);
long sys_geteuid16(void);
long sys_getgid16(void);
long sys_getegid16(void);
/* The list holds 16-bit entries, so an array made for sys_getgroups cannot be passed here;
   gidsetsize counts entries, not bytes. */
long sys_getgroups16(int gidsetsize, old_gid_t *grouplist);
long sys_setgroups16(int gidsetsize, old_gid_t *grouplist);
long sys_chown16(const char *filename, old_uid_t user, old_gid_t group);
long sys_lchown16(const char *filename, old_uid_t user, old_gid_t group);
long sys_fchown16(unsigned int fd, old_uid_t user, old_gid_t group);
__END_DECLS

#endif
