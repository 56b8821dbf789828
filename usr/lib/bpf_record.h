/* The bpf call's command record as the test programs fill it: on the caller's stack (a test
 * program keeps no writable data), its fields set by byte offset. */
#ifndef USR_LIB_BPF_RECORD_H
#define USR_LIB_BPF_RECORD_H

#include "user.h"

#if USER_ABI_64
#define NR_BPF 280
#else
#define NR_BPF 386
#endif

#define ATTR_SIZE 112
struct rec {
	unsigned char b[128] __attribute__((aligned(8)));
};

static inline void clear(struct rec *r)
{
	for (int i = 0; i < (int)sizeof(r->b); i++)
		r->b[i] = 0;
}
static inline void put32(struct rec *r, int off, u32 v) { *(u32 *)(r->b + off) = v; }
static inline void put64(struct rec *r, int off, u64 v) { *(u64 *)(r->b + off) = v; }
static inline long bpf_sized(struct rec *r, int cmd, long size) { return user_syscall(NR_BPF, cmd, (long)r->b, size); }

#endif
