/* The result slots of the pipe program and the kernel suite that reads them. */
#ifndef USR_PIPE_CALLS_SLOTS_H
#define USR_PIPE_CALLS_SLOTS_H

enum {
	PC_DONE = 0,
	PC_SETUP = 1,	       /* 0 when the buffer mapping and both memory files are there */
	PC_PIPE = 2,	       /* pipe2 with no flags; 1 for a read end, then write end - read end */
	PC_PIPE_RD = 3,
	PC_PIPE_WR = 4,
	PC_PIPE_BADFLAGS = 5,  /* pipe2 with O_APPEND */
	PC_MERGE = 6,	       /* two 100-byte writes read back by one 4096-byte read */
	PC_CAPACITY = 7,       /* a non-blocking pipe takes 65536 bytes of a larger write */
	PC_FULL = 8,	       /* and then refuses with -EAGAIN */
	PC_PACKET = 9,	       /* O_DIRECT: two 100-byte packets, a 4096-byte read takes one */
	PC_EPIPE = 10,	       /* a write with the reader gone */
	PC_SIGPIPE = 11,       /* then SIGPIPE is pending (blocked, so the program lives) */
	PC_EOF = 12,	       /* a read with the writer gone */
	PC_SPLICE_SELF = 13,   /* splice from a pipe to itself */
	PC_SPLICE_OFF = 14,    /* splice with an offset on a pipe */
	PC_TO_PIPE = 15,       /* splice of 10000 bytes of memory file A from offset 100 into a pipe */
	PC_TO_PIPE_OFF = 16,   /* the offset afterwards */
	PC_FROM_PIPE = 17,     /* splice of the pipe into memory file B */
	PC_ROUND_TRIP = 18,    /* 0 when B holds A's bytes 100..10099 */
	PC_TEE = 19,	       /* tee of 60 of 100 bytes: the copy's length, then what is left */
	PC_TEE_LEFT = 20,
	PC_SENDFILE = 21,      /* sendfile of A into B at B's position, then the position */
	PC_SENDFILE_POS = 22,
	PC_COPY_RANGE = 23,    /* copy_file_range of 5000 bytes from A into B */
	PC_COPY_CHECK = 24,    /* 0 when they match */
	PC_VMSPLICE = 25,      /* vmsplice of 300 bytes of user memory into a pipe */
	PC_VMSPLICE_READ = 26, /* read back: 0 when they match */
	PC_SLOTS = 32,
};

#endif
