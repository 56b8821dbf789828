/* The result slots of the bpf program and the kernel suite that reads them. Text checks are
 * 1 when the file held exactly the expected lines. */
#ifndef USR_BPF_CALLS_SLOTS_H
#define USR_BPF_CALLS_SLOTS_H

enum {
	BC_DONE = 0,
	BC_ARRAY_FD = 1,	/* array of 4 8-byte values: 1 when a descriptor came back */
	BC_UPDATE = 2,		/* update of index 1 */
	BC_LOOKUP = 3,		/* lookup of index 1 */
	BC_LOOKUP_SAME = 4,	/* 1 when it read the stored 8 bytes */
	BC_NEXT_FIRST = 5,	/* next key from none: the key */
	BC_NEXT_LAST = 6,	/* next key from 3 */
	BC_FREEZE = 7,		/* freeze */
	BC_FROZEN_UPDATE = 8,	/* update after it */
	BC_FDINFO = 9,		/* the array's lines of /proc/self/fdinfo */
	BC_PERCPU_FD = 10,	/* per-CPU array of 12-byte values: 1 when a descriptor came back */
	BC_PERCPU_UPDATE = 11,	/* update of 64 bytes */
	BC_PERCPU_SAME = 12,	/* 1 when a lookup read the same 64 bytes */
	BC_TAIL_SET = 13,	/* 113-byte record with byte 112 set */
	BC_TAIL_ZERO = 14,	/* and with it zero: 1 when a descriptor came back */
	BC_BAD_CMD = 15,	/* command 24 */
	BC_SLOTS
};

#endif
