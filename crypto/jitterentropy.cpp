// The jitter entropy collector: the time a memory-access loop and an LFSR folding step
// take, read with the cycle counter, folded into a 64-bit pool. The loops are the measured
// work, so the compiler must neither drop nor shorten them: the memory area is touched
// through volatile accesses and the fold's state passes a compiler barrier each step.
#include "jitterentropy.h"

#include <ombri/arm_arch_timer.h>
#include <ombri/compiler.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

namespace {

constexpr unsigned int DATA_SIZE_BITS = 64;
constexpr unsigned int MAX_FOLD_LOOP_BIT = 4;
constexpr unsigned int MAX_ACC_LOOP_BIT = 7;
constexpr unsigned int TEST_ROUNDS = 400;
constexpr unsigned int TEST_PRIME_ROUNDS = 100;
// Of the 300 counted rounds, the share (90 %) that may be stuck or coarse.
constexpr unsigned int TEST_LIMIT = (TEST_ROUNDS - TEST_PRIME_ROUNDS) * 9 / 10;

u64 jent_get_nstime(void)
{
	u64 t = arch_timer_read_counter();
	return t ? t : ktime_get_ns();
}

// A time stamp (mixed with the pool) folded to bits bits, plus one.
u64 jent_loop_shuffle(struct jent_collector *ec, unsigned int bits)
{
	u64 time = jent_get_nstime();
	u64 mask = (1ull << bits) - 1;
	u64 shuffle = 0;
	if (ec)
		time ^= ec->pool;
	for (unsigned int i = 0; i < (DATA_SIZE_BITS + bits - 1) / bits; i++) {
		shuffle ^= time & mask;
		time >>= bits;
	}
	return shuffle + 1;
}

// The LFSR x^64 + x^61 + x^56 + x^31 + x^28 + x^23 + 1 over the 64 bits of time, repeated
// a shuffled number of times from the same pool value.
void jent_lfsr_time(struct jent_collector *ec, u64 time)
{
	u64 loop_cnt = jent_loop_shuffle(ec, MAX_FOLD_LOOP_BIT);
	u64 value = 0;
	for (u64 j = 0; j < loop_cnt; j++) {
		value = ec->pool;
		for (unsigned int i = 1; i <= DATA_SIZE_BITS; i++) {
			u64 tmp = (time >> (i - 1)) & 1;
			tmp ^= ((value >> 63) & 1);
			tmp ^= ((value >> 60) & 1);
			tmp ^= ((value >> 55) & 1);
			tmp ^= ((value >> 30) & 1);
			tmp ^= ((value >> 27) & 1);
			tmp ^= ((value >> 22) & 1);
			value <<= 1;
			value ^= tmp;
			// Each step is work the timing measures.
			barrier();
		}
	}
	ec->pool = value;
}

void jent_memaccess(struct jent_collector *ec)
{
	if (!ec->noise_mem)
		return;
	volatile unsigned char *mem = ec->noise_mem;
	u32 wrap = ec->mem_block_size * ec->mem_blocks;
	u64 accesses = ec->mem_access_min + jent_loop_shuffle(ec, MAX_ACC_LOOP_BIT);
	for (u64 i = 0; i < accesses; i++) {
		mem[ec->mem_index] = (unsigned char)(mem[ec->mem_index] + 1);
		ec->mem_index = (ec->mem_index + ec->mem_block_size - 1) % wrap;
	}
}

bool jent_stuck(struct jent_collector *ec, u64 current_delta)
{
	s64 delta2 = (s64)(ec->delta1 - current_delta);
	s64 delta3 = delta2 - ec->delta2;
	ec->delta1 = current_delta;
	ec->delta2 = delta2;
	return !current_delta || !delta2 || !delta3;
}

// One measurement; true when it was stuck.
bool jent_measure_jitter(struct jent_collector *ec)
{
	jent_memaccess(ec);
	u64 time = jent_get_nstime();
	u64 current_delta = time - ec->last_stamp;
	ec->last_stamp = time;
	jent_lfsr_time(ec, current_delta);
	return jent_stuck(ec, current_delta);
}

void jent_gen_entropy(struct jent_collector *ec)
{
	// The first measurement's delta reaches back to an older stamp.
	jent_measure_jitter(ec);
	unsigned int k = 0;
	while (k < DATA_SIZE_BITS * ec->oversampling)
		if (!jent_measure_jitter(ec))
			k++;
}

} // namespace

int jent_read_entropy(struct jent_collector *ec, unsigned char *data, unsigned int len)
{
	if (!ec)
		return -1;
	while (len) {
		jent_gen_entropy(ec);
		unsigned int n = len < 8 ? len : 8;
		u64 pool = ec->pool;
		for (unsigned int i = 0; i < n; i++)
			data[i] = (unsigned char)(pool >> (8 * i));
		data += n;
		len -= n;
	}
	return 0;
}

struct jent_collector *jent_collector_alloc(unsigned int oversampling, unsigned int flags)
{
	struct jent_collector *ec = (struct jent_collector *)kzalloc(sizeof(*ec), GFP_KERNEL);
	if (!ec)
		return nullptr;
	if (!(flags & JENT_DISABLE_MEMORY_ACCESS)) {
		ec->noise_mem = (unsigned char *)kzalloc(JENT_MEM_BLOCKS * JENT_MEM_BLOCK_SIZE, GFP_KERNEL);
		if (!ec->noise_mem) {
			kzfree(ec);
			return nullptr;
		}
		ec->mem_block_size = JENT_MEM_BLOCK_SIZE;
		ec->mem_blocks = JENT_MEM_BLOCKS;
		ec->mem_access_min = JENT_MEM_ACCESS_MIN;
	}
	ec->oversampling = oversampling ? oversampling : 1;
	jent_gen_entropy(ec);
	return ec;
}

void jent_collector_free(struct jent_collector *ec)
{
	if (!ec)
		return;
	if (ec->noise_mem) {
		memzero_explicit(ec->noise_mem, ec->mem_blocks * ec->mem_block_size);
		kzfree(ec->noise_mem);
	}
	memzero_explicit(ec, sizeof(*ec));
	kzfree(ec);
}

int jent_entropy_init(void)
{
	struct jent_collector ec;
	memset(&ec, 0, sizeof(ec));
	u64 delta_sum = 0, old_delta = 0;
	unsigned int backwards = 0, stuck = 0, coarse = 0;

	for (unsigned int i = 0; i < TEST_ROUNDS; i++) {
		u64 time = jent_get_nstime();
		ec.last_stamp = time;
		jent_lfsr_time(&ec, time);
		u64 time2 = jent_get_nstime();
		if (!time || !time2)
			return JENT_ENOTIME;
		u64 delta = time2 - time;
		// A timer too coarse to see the fold at all.
		if (!delta)
			return JENT_ECOARSETIME;
		bool was_stuck = jent_stuck(&ec, delta);
		if (i < TEST_PRIME_ROUNDS)
			continue;
		if (was_stuck)
			stuck++;
		if (time2 <= time)
			backwards++;
		if (!((u32)delta % 100))
			coarse++;
		delta_sum += delta > old_delta ? delta - old_delta : old_delta - delta;
		old_delta = delta;
	}
	if (backwards > 3)
		return JENT_ENOMONOTONIC;
	if (delta_sum <= 1)
		return JENT_EVARVAR;
	if (coarse > TEST_LIMIT)
		return JENT_ECOARSETIME;
	if (stuck > TEST_LIMIT)
		return JENT_ESTUCK;
	return 0;
}
