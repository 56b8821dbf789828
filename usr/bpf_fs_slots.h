/* The result slots of the bpf file-system program and the kernel suite that reads them. */
#ifndef USR_BPF_FS_SLOTS_H
#define USR_BPF_FS_SLOTS_H

enum {
	BF_DONE = 0,
	BF_MOUNT_POINT = 1,	/* 1 when /sys/fs/bpf opens as a directory before any mount */
	BF_MOUNT = 2,		/* mount of "bpf" there with "mode=0700" */
	BF_MOUNTS_MODE = 3,	/* 1 when its mounts line shows ",mode=700" */
	BF_MOUNTS_PLAIN = 4,	/* 1 when a mount without options shows no mode */
	BF_STATFS = 5,		/* f_type of the mount, as an unsigned 32-bit number */
	BF_BTF_FD = 6,		/* type information loaded: 1 when a descriptor came back */
	BF_HASH_FD = 7,		/* hash with key and value types */
	BF_PIN = 8,		/* pin of the hash under umask 022 */
	BF_PIN_MODE = 9,	/* its permission bits */
	BF_PIN_UMASK = 10,	/* permission bits of a second pin under umask 0266 */
	BF_DOT = 11,		/* a pin named "a.b" */
	BF_TMPFS = 12,		/* a pin into a tmpfs directory */
	BF_DUMP = 13,		/* 1 when the hash's file reads as the warnings, then key order */
	BF_RDONLY_UPDATE = 14,	/* update through a read-only descriptor of the pin */
	BF_RDONLY_LOOKUP = 15,	/* lookup through it */
	BF_CHILD = 16,		/* exit status of a child that pinned an array and exited */
	BF_CHILD_VALUE = 17,	/* the value the child stored, read through the pin */
	BF_NO_PRINT = 18,	/* open of a pinned map without types */
	BF_UNLINK_FREES = 19,	/* its id looked up after the last name went */
	BF_PERCPU_DUMP = 20,	/* 1 when a per-CPU array's file shows its CPU lines */
	BF_GET_DIR = 21,	/* BPF_OBJ_GET of a directory */
	BF_RDWR_FLAGS = 22,	/* BPF_OBJ_GET with both access flags */
	BF_PROG_CHILD = 23,	/* exit status of a child that loaded and pinned a device program */
	BF_PROG_MODE = 24,	/* the permission bits of its pin, made under umask 0222 */
	BF_PROG_GET = 25,	/* 1 when BPF_OBJ_GET of it gives a device program with its id */
	BF_PROG_ATTACH = 26,	/* attach of that descriptor to a control group */
	BF_PROG_QUERY = 27,	/* 1 when the group's query lists the program's id alone */
	BF_PROG_DENIES = 28,	/* open of /dev/null by a process in the group */
	BF_PROG_OUTSIDE = 29,	/* 1 when a process outside the group still opens it */
	BF_PROG_DETACH = 30,	/* detach again */
	BF_PROG_READ = 31,	/* open of the pinned program */
	BF_PROG_PIN2_MODE = 32,	/* permission bits of a second pin, made under umask 022 */
	BF_PROG_ONE_NAME = 33,	/* 1 when the id walk finds it with one of its two names gone */
	BF_PROG_FREED = 34,	/* 1 when the id walk no longer finds it once the last name went */
	BF_NR_SLOTS = 35,
};

#endif
