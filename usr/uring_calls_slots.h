/* The result slots of the I/O ring program and the kernel suite that reads them. */
#ifndef USR_URING_CALLS_SLOTS_H
#define USR_URING_CALLS_SLOTS_H

enum {
	UC_DONE = 0,
	UC_SETUP = 1,		/* 0 when the tmpfs file, the pipe and the buffers are there */
	UC_RING = 2,		/* io_uring_setup(32) >= 0 */
	UC_MAPS = 3,		/* 0 when both ring mappings and the entry array mapped */
	UC_WRITES = 4,		/* 4 KiB WRITEV completions with res 4096 and their own user_data (256) */
	UC_READS = 5,		/* READV completions with res 4096 and the bytes written (256) */
	UC_FILE_SAME = 6,	/* 0 when plain reads of the file give back every byte written */
	UC_FIXED_REG = 7,	/* registering a 1 MiB buffer */
	UC_FIXED_READ = 8,	/* a 1 MiB READ_FIXED: its res */
	UC_FIXED_SAME = 9,	/* 0 when the registered buffer holds the file's bytes */
	UC_POLL = 10,		/* a POLL_ADD on a pipe woken by a child on another CPU: its res (0x41) */
	UC_POLL_DATA = 11,	/* its user_data (0x9011) */
	UC_TIMEOUT = 12,	/* a 10 ms TIMEOUT: its res */
	UC_SQPOLL_RING = 13,	/* io_uring_setup with SQPOLL as root >= 0 */
	UC_SQPOLL_FILES = 14,	/* registering the file for it */
	UC_SQPOLL_WRITES = 15,	/* fixed-file WRITEV completions of res 4096 through the polling thread (32) */
	UC_SQPOLL_WAIT = 16,	/* the one io_uring_enter, a wait for 32: its result */
	UC_SQPOLL_SAME = 17,	/* 0 when the file holds what the polling thread wrote */
	UC_SLOTS = 18,
};

#endif
