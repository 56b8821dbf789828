// Stack buffers handed to helpers: one the helper fills, one it reads.
#include "corpus.h"

SEC("prog") int parse(struct test_ctx *ctx)
{
	char comm[16];
	get_current_comm(comm, sizeof(comm));
	char digits[8];
#ifndef BREAK_UNINIT
	digits[0] = '4';
	digits[1] = '2';
	for (int i = 2; i < 8; i++)
		digits[i] = 0;
#endif
	long res = 0;
	strtol(digits, sizeof(digits), 10, &res);
	return comm[0] + res;
}
