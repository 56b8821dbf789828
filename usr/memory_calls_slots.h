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
	M_SLOTS
};

#endif
