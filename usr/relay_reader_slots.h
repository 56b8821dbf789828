/* The result slots of the relay reader and the kernel suite that reads them. */
#ifndef USR_RELAY_READER_SLOTS_H
#define USR_RELAY_READER_SLOTS_H

/* Per CPU c (0 to 3), slot RR_CPU_BASE + RR_PER_CPU * c + one of these. */
enum {
	RR_OPEN = 0,	    /* 1 when the CPU's file opened */
	RR_POLL_EMPTY = 1,  /* poll's events before any request */
	RR_POLL_READY = 2,  /* poll's events after the first request */
	RR_READ = 3,	    /* bytes the read gave */
	RR_READ_OK = 4,	    /* 1 when they are the CPU's two records of request 1 */
	RR_POLL_AFTER = 5,  /* poll's events once they were read */
	RR_MMAP_BAD = 6,    /* mmap of one page less than the buffer */
	RR_MMAP_OK = 7,	    /* 1 when the whole buffer maps and shows request 2 at 4096 */
	RR_SPLICE = 8,	    /* bytes splice moved to the pipe */
	RR_SPLICE_OK = 9,   /* 1 when the pipe holds the CPU's records of request 2 */
	RR_PER_CPU = 10,
};

enum {
	RR_DONE = 0,
	RR_MOUNT = 1,	/* tracefs mounted (or already there) */
	RR_REQUEST = 2, /* bytes the control file took, both requests */
	RR_CPU_BASE = 4,
};

#define RR_CPUS 4
#define RR_RECORD 64
#define RR_BUFFER (4 * 4096)

#endif
