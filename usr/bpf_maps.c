/* Hash, LRU hash, per-CPU hash, prefix-trie and queue maps through the bpf call, as a
 * program of either ABI makes it. Every answer goes into a result slot. */
#include "lib/bpf_record.h"
#include "bpf_maps_slots.h"

/* Makes one map of a kind at a time, drives it through the bpf call and closes it before the next,
   storing raw error codes, values or 1/0 verdicts in the result slots. The small helpers fill the
   one shared attribute record afresh for each call, so no call depends on fields of an earlier
   one. Within a map the order of steps matters, since later answers depend on the entries left by
   earlier ones. */
static long bpf(struct rec *r, int cmd) { return bpf_sized(r, cmd, ATTR_SIZE); }

static long create(struct rec *r, u32 type, u32 key, u32 value, u32 entries, u32 flags)
{
	clear(r);
	put32(r, 0, type);
	put32(r, 4, key);
	put32(r, 8, value);
	put32(r, 12, entries);
	put32(r, 16, flags);
	return bpf(r, 0);
}

/* The value pointer also receives the next key when cmd is 4. A null key starts that walk, and
   queues have no key at all. */
static long elem(struct rec *r, int cmd, long fd, const void *key, void *value, u64 flags)
{
	clear(r);
	put32(r, 0, (u32)fd);
	put64(r, 8, (u64)(unsigned long)key);
	put64(r, 16, (u64)(unsigned long)value);
	put64(r, 24, flags);
	return bpf(r, cmd);
}

/* Passes the addresses of its own parameters, so it suits only maps with 4-byte keys and 8-byte
   values. */
static long update(struct rec *r, long fd, u32 key, u64 value, u64 flags)
{
	return elem(r, 2, fd, &key, &value, flags);
}

static void close_fd(long fd) { user_syscall(USER_NR_CLOSE, fd, 0, 0); }

struct v4_key {
	u32 prefixlen;
	unsigned char addr[4];
};

/* Asks with a full 32-bit prefix, so the longest stored prefix covering the address answers. */
static long trie_value(struct rec *r, long fd, unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
	struct v4_key k = {32, {a, b, c, d}};
	u32 v = 0;
	long err = elem(r, 1, fd, &k, &v, 0);
	return err ? err : (long)v;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	struct rec r;
	u64 v = 0;

	long fd = create(&r, 1, 4, 8, 4, 0);
	results[BM_HASH_FD] = fd >= 0;
	int ok = 0;
	for (u32 k = 1; k <= 4; k++)
		ok += update(&r, fd, k, k * 10, 0) == 0;
	results[BM_HASH_FILL] = ok;
	results[BM_HASH_FULL] = update(&r, fd, 5, 50, 0);
	results[BM_HASH_REPLACE] = update(&r, fd, 2, 222, 0);
	u32 key = 2;
	results[BM_HASH_VALUE] = elem(&r, 1, fd, &key, &v, 0) == 0 ? (s64)v : -1;
	results[BM_HASH_NOEXIST] = update(&r, fd, 3, 1, 1);
	results[BM_HASH_EXIST] = update(&r, fd, 9, 1, 2);
	results[BM_HASH_FLAGS3] = update(&r, fd, 3, 1, 3);
	u32 absent = 77, next = 0;
	results[BM_HASH_NEXT_ABSENT] = elem(&r, 4, fd, &absent, &next, 0) == 0 && next >= 1 && next <= 4;
	int walked = 0;
	/* The walk is capped at 10 steps, so a faulty chain of keys cannot loop forever; only -2
	   (ENOENT) counts as a proper end. */
	long err = elem(&r, 4, fd, 0, &next, 0);
	while (err == 0 && walked < 10) {
		walked++;
		key = next;
		err = elem(&r, 4, fd, &key, &next, 0);
	}
	results[BM_HASH_WALK] = err == -2 ? walked : -1;
	key = 4;
	long first = elem(&r, 3, fd, &key, 0, 0);
	/* A first delete giving 0 and a second giving -2 store 0 * 100 - 2 = -2. */
	results[BM_HASH_DELETE] = first * 100 + elem(&r, 3, fd, &key, 0, 0);
	close_fd(fd);

	fd = create(&r, 9, 4, 8, 1, 0);
	results[BM_LRU_FD] = fd >= 0;
	update(&r, fd, 1, 11, 0);
	results[BM_LRU_SECOND] = update(&r, fd, 2, 22, 0);
	key = 1;
	results[BM_LRU_FIRST_GONE] = elem(&r, 1, fd, &key, &v, 0);
	close_fd(fd);

	fd = create(&r, 5, 4, 12, 4, 0);
	results[BM_PERCPU_FD] = fd >= 0;
	/* Each CPU's 12-byte value takes 16 bytes, so 64 bytes hold the values of four CPUs. */
	unsigned char in[64], out[64];
	for (int i = 0; i < 64; i++)
		in[i] = (unsigned char)(i * 5 + 3), out[i] = 0;
	key = 7;
	results[BM_PERCPU_UPDATE] = elem(&r, 2, fd, &key, in, 0);
	int same = elem(&r, 1, fd, &key, out, 0) == 0;
	for (int i = 0; i < 64; i++)
		same &= in[i] == out[i];
	results[BM_PERCPU_SAME] = same;
	close_fd(fd);

	/* Flag 1 is BPF_F_NO_PREALLOC, which tries require. */
	fd = create(&r, 11, 8, 4, 8, 1);
	results[BM_TRIE_FD] = fd >= 0;
	struct v4_key k8 = {8, {10, 0, 0, 0}}, k16 = {16, {10, 1, 0, 0}};
	u32 tv = 8;
	elem(&r, 2, fd, &k8, &tv, 0);
	tv = 16;
	elem(&r, 2, fd, &k16, &tv, 0);
	results[BM_TRIE_SLASH16] = trie_value(&r, fd, 10, 1, 2, 3);
	results[BM_TRIE_SLASH8] = trie_value(&r, fd, 10, 2, 0, 0);
	results[BM_TRIE_NONE] = trie_value(&r, fd, 11, 0, 0, 0);
	close_fd(fd);

	fd = create(&r, 22, 0, 8, 2, 0);
	results[BM_QUEUE_FD] = fd >= 0;
	u64 one = 1, two = 2, three = 3;
	elem(&r, 2, fd, 0, &one, 0);
	elem(&r, 2, fd, 0, &two, 0);
	results[BM_QUEUE_THIRD] = elem(&r, 2, fd, 0, &three, 0);
	/* Flag 2 lets a push into the full queue drop the oldest entry: 1, 2 becomes 2, 3, so the pops
	   give 23. */
	elem(&r, 2, fd, 0, &three, 2);
	u64 a = 0, b = 0;
	long pa = elem(&r, 21, fd, 0, &a, 0), pb = elem(&r, 21, fd, 0, &b, 0);
	results[BM_QUEUE_POPS] = pa || pb ? -1 : (s64)(a * 10 + b);
	results[BM_QUEUE_EMPTY] = elem(&r, 21, fd, 0, &a, 0);
	close_fd(fd);

	/* Stack-trace values must be a multiple of 8 bytes, so 12 tests the refusal. */
	results[BM_STACKMAP_12] = create(&r, 7, 4, 12, 4, 0);
	/* Written last, so it shows that the run got through every step. */
	results[BM_DONE] = 0x600d;
	return 0;
}
