/* The result slots the memory-call programs fill in and the kernel suite reads back. */
#ifndef USR_MEMORY_CALLS_SLOTS_H
#define USR_MEMORY_CALLS_SLOTS_H

enum {
	M_DONE = 0,
	M_MEMFD = 1,	     /* the descriptor */
	M_TRUNCATE = 2,
	M_SHARED_MAP = 3,    /* 1 when the shared mapping came back */
	M_SHARED_READ = 4,   /* the byte read() finds where the mapping wrote */
	M_PRIVATE_MAP = 5,
	M_PRIVATE_READ = 6,  /* the file's byte under a private write */
	M_PRIVATE_SEES = 7,  /* what the private mapping itself reads */
	M_ANON_SHARED = 8,   /* 1 when a shared anonymous mapping holds a write */
	M_HOLE_ADVICE = 9,   /* MADV_DONTNEED over two areas and the hole between */
	M_HOLE_LEFT = 10,    /* the two sides afterwards */
	M_HOLE_RIGHT = 11,
	M_BAD_ADVICE = 12,   /* advice 14 */
	M_VM_FLAGS = 13,     /* process_vm_readv with flags 1 */
	M_VM_READ = 14,      /* process_vm_readv of 10 bytes across a page boundary */
	M_VM_MATCHES = 15,   /* 1 when they are the bytes */
	M_MEMFD_BAD = 16,    /* memfd_create with flags 8 */
	M_ANYWHERE = 17,     /* anonymous memory mapped without an address */
	M_ANYWHERE_SEES = 18, /* what it reads back after a write */
	/* Across fork. */
	M_FORK_CHILD_STATUS = 19, /* a child writing the shared memory file */
	M_FORK_SHARED_SEES = 20,  /* the parent's mapping after the child's write */
	M_FORK_PREAD_SEES = 21,   /* pread() of the byte under the parent's private write */
	M_COUNTER = 22,           /* a shared anonymous counter after the child added to it */
	M_WIPE_CHILD_SAW = 23,    /* a wipe-on-fork page as the child reads it */
	M_WIPE_PARENT_KEEPS = 24, /* ... and as the parent still has it */
	M_DONTFORK_STATUS = 25,   /* a child touching a do-not-fork page */
	M_SHRUNK_LAST_STATUS = 26, /* a 3-page file shrunk to one: its last byte */
	M_SHRUNK_PAST_STATUS = 27, /* ... the first byte past it */
	M_ZERO_STATUS = 28,       /* a mapped file truncated to nothing, touched */
	M_REMOTE_READ = 29,       /* process_vm_readv of 10 bytes across a child's page boundary */
	M_REMOTE_MATCHES = 30,
	M_REMOTE_PARTIAL = 31,    /* the same once the child unmapped the second page */
	M_REMOTE_PARTIAL_MATCHES = 32,
	M_REMOTE_OTHER_UID = 33,  /* a process of another uid reading the child */
	M_REMOTE_SETUID = 34,     /* its setresuid */
	M_REMOTE_READY = 35,      /* child to parent: what it has done (1 mapped, 2 unmapped) */
	M_REMOTE_STEP = 36,       /* parent to child: what to do next */
	M_SLOTS
};

#endif
