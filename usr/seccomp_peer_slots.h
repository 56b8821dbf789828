/* The result slots of the libseccomp peer program and the kernel suite that reads them. */
#ifndef USR_SECCOMP_PEER_SLOTS_H
#define USR_SECCOMP_PEER_SLOTS_H

enum {
	SP_DONE = 0,
	SP_READ = 1,	     /* the bytes read of /seccomp_peer.bpf */
	SP_INSTALL = 2,	     /* the filter's installation */
	SP_GETPPID = 3,	     /* errno(EPERM) */
	SP_GETUID_SIGNO = 4, /* trap: the handler's signal and the call it names */
	SP_GETUID_SYSCALL = 5,
	SP_GETUID_RAN = 6,   /* set only when the trapped call came back */
	SP_GETGID = 7,	     /* log: the call ran and gave the group, 0 */
	SP_GETEGID_STATUS = 8, /* kill-process: the child's wait status */
	SP_OTHER_STATUS = 9, /* mode 1: the status of a child under the other architecture's filter */
};

#endif
