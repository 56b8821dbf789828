/* The result slots of usr/proc_fields.c and the kernel suite that reads them. */
#ifndef USR_PROC_FIELDS_SLOTS_H
#define USR_PROC_FIELDS_SLOTS_H

enum {
	PF_DONE = 0,
	PF_OWN_TRACER = 1,     /* "TracerPid:" in the program's own status (untraced): 0 */
	PF_TRACEME = 2,        /* a child's PTRACE_TRACEME: 0 */
	PF_CHILD_TRACER = 3,   /* "TracerPid:" in the traced child's status */
	PF_PARENT_PID = 4,     /* the program's pid, its tracer */
	PF_PTY_OPEN = 5,       /* opening /dev/ptmx */
	PF_PTN = 6,            /* the pair's number */
	PF_SETSID = 7,         /* the terminal child's setsid: its pid */
	PF_SCTTY = 8,          /* its TIOCSCTTY on the slave: 0 */
	PF_TTY_NR = 9,         /* field 7 of its stat: the terminal's device number */
	PF_TPGID = 10,         /* field 8: the terminal's foreground process group */
	PF_TTY_CHILD = 11,     /* the terminal child's pid */
	PF_SLEEPER_STATE = 12, /* field 3 of a child's stat while it waits in a pipe read ('S') */
	PF_WCHAN_FIELD = 13,   /* field 35 of that stat: 1 */
	PF_WCHAN_THREAD = 14,  /* field 35 of its thread's stat: 1 */
	PF_WCHAN_TEXT = 15,    /* 1 when its "wchan" file names somewhere (not "0") */
	PF_OWN_WCHAN = 16,     /* field 35 of the program's own stat, read while it runs: 0 */
	PF_RB_SIZE = 17,       /* making a 1 MiB file with no pages cached */
	PF_RB_READ = 18,       /* bytes the first read of it returned */
	PF_RB_FIRST = 19,      /* what that read added to "read_bytes" */
	PF_RB_SECOND = 20,     /* what reading it again added */
	PF_RB_MOUNT = 21,      /* mounting ramfs for that file: 0 */
	PF_SLOTS
};

#endif
