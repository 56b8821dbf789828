// The random-number generator: the input pool, the ChaCha20 generator (the crng) with its
// per-CPU keys and batches, readiness, and the entropy inputs.
//
// Lock order: the crng_base lock before the pool lock (extraction runs under the base
// lock). Per-CPU keys, batches and fast pools are touched only with local interrupts off
// or from hard-interrupt context on their own CPU.
#define pr_fmt(fmt) "random: " fmt

#include <ombri/random.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/atomic.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/byteorder.h>
#include <ombri/crypto/blake2s.h>
#include <ombri/crypto/chacha.h>
#include <ombri/errno.h>
#include <ombri/hardirq.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/kthread.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/utsname.h>
#include <ombri/wait.h>
#include "random_internal.h"
#ifndef OMBRI_HOST
#include <asm/irq.h>
#include <asm/ptrace.h>
#endif

namespace {

constexpr unsigned int POOL_BITS = 256;
constexpr unsigned int POOL_EARLY_BITS = 128;
constexpr unsigned long CRNG_RESEED_INTERVAL = 60 * HZ;
constexpr unsigned int CRNG_KEY_SIZE = 32;
constexpr unsigned int FAST_POOL_FLUSH_COUNT = 1024;
constexpr unsigned int MIX_INFLIGHT = 1U << 31;

struct input_pool {
	struct blake2s_state hash;
	spinlock_t lock;
	atomic_t init_bits;
};

// The unkeyed BLAKE2s-256 start: digest length 32, key length 0, fanout 1, depth 1.
constinit input_pool random_input_pool = {
	.hash = {.h = {BLAKE2S_IV0 ^ (0x01010000 | BLAKE2S_HASH_SIZE), BLAKE2S_IV1, BLAKE2S_IV2, BLAKE2S_IV3,
		       BLAKE2S_IV4, BLAKE2S_IV5, BLAKE2S_IV6, BLAKE2S_IV7},
		 .outlen = BLAKE2S_HASH_SIZE},
	.lock = __SPIN_LOCK_UNLOCKED(random_input_pool.lock),
	.init_bits = ATOMIC_INIT(0),
};

struct crng_base_state {
	u8 key[CRNG_KEY_SIZE];
	unsigned long birth;
	unsigned long generation;
	spinlock_t lock;
};
constinit crng_base_state crng_base = {.key = {}, .birth = 0, .generation = 0,
				       .lock = __SPIN_LOCK_UNLOCKED(crng_base.lock)};

struct crng {
	u8 key[CRNG_KEY_SIZE];
	unsigned long generation;
};
// ULONG_MAX: this CPU's key was never derived (a base generation never takes that value).
DEFINE_PER_CPU(struct crng, crng_percpu) = {.key = {}, .generation = ULONG_MAX};

template <typename T, unsigned N> struct batch {
	T entropy[N];
	unsigned long generation;
	unsigned int position;
};
using batch_u64 = batch<u64, 12>;
using batch_u32 = batch<u32, 24>;
static_assert(sizeof(batch_u64::entropy) == 96 && sizeof(batch_u32::entropy) == 96);
DEFINE_PER_CPU(batch_u64, random_batch_u64) = {.entropy = {}, .generation = 0, .position = ~0U};
DEFINE_PER_CPU(batch_u32, random_batch_u32) = {.entropy = {}, .generation = 0, .position = ~0U};

// Starts with the four SipHash initialisation constants.
struct fast_pool {
	unsigned long pool[4];
	unsigned long last;
	unsigned int count;
	struct timer_list mix;
};

void random_fast_pool_flush(struct timer_list *t);

DEFINE_PER_CPU(struct fast_pool, irq_randomness) = {
	.pool = {0x736f6d6570736575UL, 0x646f72616e646f6dUL, 0x6c7967656e657261UL, 0x7465646279746573UL},
	.last = 0,
	.count = 0,
	.mix = __TIMER_INITIALIZER(random_fast_pool_flush, 0),
};

struct timer_rand_state {
	unsigned long last_time;
	long last_delta, last_delta2;
};
constinit timer_rand_state input_timer_state = {INITIAL_JIFFIES, 0, 0};
unsigned char last_input_value;

DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);
RAW_NOTIFIER_HEAD(random_ready_chain);
DEFINE_SPINLOCK(random_ready_chain_lock);

bool early_boot = true;

u64 random_get_entropy(void) { return arch_timer_read_counter(); }

void random_mix_pool(const void *buf, size_t len)
{
	unsigned long flags;
	spin_lock_irqsave(&random_input_pool.lock, flags);
	blake2s_update(&random_input_pool.hash, (const u8 *)buf, len);
	spin_unlock_irqrestore(&random_input_pool.lock, flags);
}

// Hashes the pool into a seed, rekeys the pool from the seed so the pool never holds
// anything that reveals what it gave out, and derives out from the seed.
void random_extract_pool(u8 out[CRNG_KEY_SIZE])
{
	struct {
		u64 rdseed[4];
		u64 counter;
	} block;
	static_assert(sizeof(block) == 40);
	u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
	unsigned long flags;

	for (auto &r : block.rdseed)
		r = random_get_entropy();

	spin_lock_irqsave(&random_input_pool.lock, flags);
	blake2s_final(&random_input_pool.hash, seed);
	block.counter = 0;
	blake2s(next_key, (const u8 *)&block, seed, sizeof(next_key), sizeof(block), sizeof(seed));
	blake2s_init_key(&random_input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
	spin_unlock_irqrestore(&random_input_pool.lock, flags);
	memzero_explicit(next_key, sizeof(next_key));

	block.counter = 1;
	blake2s(out, (const u8 *)&block, seed, CRNG_KEY_SIZE, sizeof(block), sizeof(seed));
	memzero_explicit(seed, sizeof(seed));
	memzero_explicit(&block, sizeof(block));
}

// "expand 32-byte k"
constexpr u32 CHACHA_CONSTANTS[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// One block from key: its first 32 bytes replace key, the next len bytes go to out. The
// state keeps the old key with counter 1, for callers that draw further blocks.
void crng_key_erasure_block(u8 key[CRNG_KEY_SIZE], u32 chacha_state[CHACHA_STATE_WORDS], u8 *out, size_t len)
{
	u8 first_block[CHACHA_BLOCK_SIZE];

	BUG_ON(len > 32);
	memcpy(&chacha_state[0], CHACHA_CONSTANTS, sizeof(CHACHA_CONSTANTS));
	for (int i = 0; i < 8; i++)
		chacha_state[4 + i] = (u32)key[i * 4] | (u32)key[i * 4 + 1] << 8 | (u32)key[i * 4 + 2] << 16 |
				      (u32)key[i * 4 + 3] << 24;
	memset(&chacha_state[12], 0, sizeof(u32) * 4);
	chacha_block(chacha_state, first_block, 20);

	memcpy(key, first_block, CRNG_KEY_SIZE);
	memcpy(out, first_block + CRNG_KEY_SIZE, len);
	memzero_explicit(first_block, sizeof(first_block));
}

bool crng_has_old_seed(void)
{
	unsigned long interval = CRNG_RESEED_INTERVAL;

	if (unlikely(READ_ONCE(early_boot))) {
		time64_t uptime = ktime_get_seconds();
		if (uptime >= 120)
			WRITE_ONCE(early_boot, false);
		else
			interval = max_t(unsigned long, HZ, (unsigned long)(uptime / 2) * HZ);
	}
	return time_is_before_jiffies(READ_ONCE(crng_base.birth) + interval);
}

void crng_prepare_state(u32 chacha_state[CHACHA_STATE_WORDS], u8 *out, size_t len)
{
	unsigned long flags;

	BUG_ON(len > 32);

	// Before readiness every request draws from the base key alone; there is no point
	// in per-CPU keys that would all come from the same weak seed.
	if (!rng_is_initialized()) {
		spin_lock_irqsave(&crng_base.lock, flags);
		if (!rng_is_initialized()) {
			if (READ_ONCE(crng_init_level) == 0)
				random_extract_pool(crng_base.key);
			crng_key_erasure_block(crng_base.key, chacha_state, out, len);
			spin_unlock_irqrestore(&crng_base.lock, flags);
			return;
		}
		spin_unlock_irqrestore(&crng_base.lock, flags);
	}

	if (unlikely(crng_has_old_seed()))
		crng_reseed();

	local_irq_save(flags);
	struct crng *crng = this_cpu_ptr(&crng_percpu);
	if (unlikely(crng->generation != READ_ONCE(crng_base.generation))) {
		spin_lock(&crng_base.lock);
		crng_key_erasure_block(crng_base.key, chacha_state, crng->key, sizeof(crng->key));
		crng->generation = crng_base.generation;
		spin_unlock(&crng_base.lock);
	}
	crng_key_erasure_block(crng->key, chacha_state, out, len);
	local_irq_restore(flags);
}

// The 64-bit block counter of words 12 and 13.
void crng_next_block(u32 chacha_state[CHACHA_STATE_WORDS], u8 *out)
{
	chacha_block(chacha_state, out, 20);
	if (unlikely(chacha_state[12] == 0))
		++chacha_state[13];
}

void crng_get_random_bytes(void *buf, size_t len)
{
	u32 chacha_state[CHACHA_STATE_WORDS];
	u8 tmp[CHACHA_BLOCK_SIZE];
	u8 *p = (u8 *)buf;

	if (!len)
		return;
	size_t first = min_t(size_t, len, 32);
	crng_prepare_state(chacha_state, p, first);
	len -= first;
	p += first;

	while (len) {
		if (len < CHACHA_BLOCK_SIZE) {
			crng_next_block(chacha_state, tmp);
			memcpy(p, tmp, len);
			memzero_explicit(tmp, sizeof(tmp));
			break;
		}
		crng_next_block(chacha_state, p);
		len -= CHACHA_BLOCK_SIZE;
		p += CHACHA_BLOCK_SIZE;
	}
	memzero_explicit(chacha_state, sizeof(chacha_state));
}

template <typename T, unsigned N> T get_random_batched(batch<T, N> *percpu_batch)
{
	T ret;
	unsigned long flags;

	if (!rng_is_initialized()) {
		crng_get_random_bytes(&ret, sizeof(ret));
		return ret;
	}
	local_irq_save(flags);
	batch<T, N> *b = this_cpu_ptr(percpu_batch);
	unsigned long next_gen = READ_ONCE(crng_base.generation);
	if (b->position >= N || next_gen != b->generation) {
		crng_get_random_bytes(b->entropy, sizeof(b->entropy));
		b->position = 0;
		b->generation = next_gen;
	}
	ret = b->entropy[b->position];
	b->entropy[b->position] = 0;
	++b->position;
	local_irq_restore(flags);
	return ret;
}

void random_ready_notify(void)
{
	unsigned long flags;
	spin_lock_irqsave(&random_ready_chain_lock, flags);
	raw_notifier_call_chain(&random_ready_chain, 0, nullptr);
	spin_unlock_irqrestore(&random_ready_chain_lock, flags);
}

// The fast-mix step: two SipHash rounds over the four pool words.
#define SIPROUND(w0, w1, w2, w3)                                                       \
	do {                                                                             \
		w0 += w1; w1 = rol64(w1, 13); w1 ^= w0; w0 = rol64(w0, 32);              \
		w2 += w3; w3 = rol64(w3, 16); w3 ^= w2;                                  \
		w0 += w3; w3 = rol64(w3, 21); w3 ^= w0;                                  \
		w2 += w1; w1 = rol64(w1, 17); w1 ^= w2; w2 = rol64(w2, 32);              \
	} while (0)

inline u64 rol64(u64 v, unsigned s) { return (v << s) | (v >> (64 - s)); }

void fast_mix(unsigned long s[4], unsigned long v1, unsigned long v2)
{
	s[3] ^= v1;
	SIPROUND(s[0], s[1], s[2], s[3]);
	s[0] ^= v1;
	s[3] ^= v2;
	SIPROUND(s[0], s[1], s[2], s[3]);
	s[0] ^= v2;
}

void random_fast_pool_flush(struct timer_list *t)
{
	struct fast_pool *fp = container_of(t, struct fast_pool, mix);
	unsigned long pool[2];
	unsigned long flags;

	local_irq_save(flags);
	// A CPU that went away leaves its timer to another: that CPU's pool is not ours.
	if (fp != this_cpu_ptr(&irq_randomness)) {
		local_irq_restore(flags);
		return;
	}
	// Words 2 and 3 stay behind as the key carried into the next interval.
	memcpy(pool, fp->pool, sizeof(pool));
	unsigned int count = fp->count;
	WRITE_ONCE(fp->count, 0);
	fp->last = jiffies;
	local_irq_restore(flags);

	random_mix_pool(pool, sizeof(pool));
	if (!rng_is_initialized())
		random_credit_bits(clamp_t(unsigned int, (count & 0xffff) / 64, 1, 128));
	memzero_explicit(pool, sizeof(pool));
}

unsigned long interrupted_pc(void)
{
#ifndef OMBRI_HOST
	struct pt_regs *regs = get_irq_regs();
	if (regs)
		return instruction_pointer(regs);
#endif
	return (unsigned long)__builtin_return_address(0);
}

// Input and disk events: the cycle count and event number are mixed, and the event's
// timing, judged by its first three differences, is credited.
void random_timer_event(struct timer_rand_state *state, unsigned int num)
{
	unsigned long entropy = random_get_entropy(), now = jiffies, flags;

	if (in_hardirq()) {
		fast_mix(this_cpu_ptr(&irq_randomness)->pool, entropy, num);
	} else {
		spin_lock_irqsave(&random_input_pool.lock, flags);
		blake2s_update(&random_input_pool.hash, (const u8 *)&entropy, sizeof(entropy));
		blake2s_update(&random_input_pool.hash, (const u8 *)&num, sizeof(num));
		spin_unlock_irqrestore(&random_input_pool.lock, flags);
	}
	if (rng_is_initialized())
		return;

	long delta = (long)(now - READ_ONCE(state->last_time));
	WRITE_ONCE(state->last_time, now);
	long delta2 = delta - READ_ONCE(state->last_delta);
	WRITE_ONCE(state->last_delta, delta);
	long delta3 = delta2 - READ_ONCE(state->last_delta2);
	WRITE_ONCE(state->last_delta2, delta2);
	auto magnitude = [](long v) { return v < 0 ? -(unsigned long)v : (unsigned long)v; };
	unsigned long m = min(min(magnitude(delta), magnitude(delta2)), magnitude(delta3));
	unsigned int bits = min(fls((unsigned int)(m >> 1)), 11);

	if (in_hardirq())
		this_cpu_ptr(&irq_randomness)->count += bits ? bits * 64 - 1 : 0;
	else
		random_credit_bits(bits);
}

DEFINE_SPINLOCK(boot_id_lock);

} // namespace

unsigned int crng_init_level;
bool trust_bootloader = true;

// Only the ready level matters to callers; early is the pool's own business.
bool rng_is_initialized(void) { return READ_ONCE(crng_init_level) > 1; }

void crng_reseed(void)
{
	unsigned long flags;
	u8 key[CRNG_KEY_SIZE];

	random_extract_pool(key);
	spin_lock_irqsave(&crng_base.lock, flags);
	memcpy(crng_base.key, key, sizeof(key));
	unsigned long next_gen = crng_base.generation + 1;
	if (next_gen == ULONG_MAX)
		++next_gen;
	WRITE_ONCE(crng_base.generation, next_gen);
	WRITE_ONCE(crng_base.birth, jiffies);
	if (!rng_is_initialized())
		WRITE_ONCE(crng_init_level, 2);
	spin_unlock_irqrestore(&crng_base.lock, flags);
	memzero_explicit(key, sizeof(key));
}

void random_credit_bits(size_t bits)
{
	if (!bits)
		return;
	unsigned int add = (unsigned int)min_t(size_t, bits, POOL_BITS);
	int orig = atomic_read(&random_input_pool.init_bits);
	unsigned int next;
	do {
		next = min_t(unsigned int, (unsigned int)orig + add, POOL_BITS);
	} while (!atomic_try_cmpxchg(&random_input_pool.init_bits, &orig, (int)next));

	if ((unsigned int)orig < POOL_BITS && next == POOL_BITS) {
		crng_reseed();
		random_ready_notify();
		wake_up_interruptible(&crng_init_wait);
		pr_notice("crng init done\n");
		if (urandom_warn_limit.missed)
			pr_notice("%d urandom warning(s) missed due to ratelimiting\n", urandom_warn_limit.missed);
	} else if ((unsigned int)orig < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
		unsigned long flags;
		spin_lock_irqsave(&crng_base.lock, flags);
		if (crng_init_level == 0) {
			random_extract_pool(crng_base.key);
			WRITE_ONCE(crng_init_level, 1);
		}
		spin_unlock_irqrestore(&crng_base.lock, flags);
	}
}

unsigned int random_credited_bits(void) { return (unsigned int)atomic_read(&random_input_pool.init_bits); }

int register_random_ready_notifier(struct notifier_block *nb)
{
	unsigned long flags;
	int ret = -EALREADY;

	if (rng_is_initialized())
		return ret;
	spin_lock_irqsave(&random_ready_chain_lock, flags);
	if (!rng_is_initialized())
		ret = raw_notifier_chain_register(&random_ready_chain, nb);
	spin_unlock_irqrestore(&random_ready_chain_lock, flags);
	return ret;
}

int unregister_random_ready_notifier(struct notifier_block *nb)
{
	unsigned long flags;
	spin_lock_irqsave(&random_ready_chain_lock, flags);
	int ret = raw_notifier_chain_unregister(&random_ready_chain, nb);
	spin_unlock_irqrestore(&random_ready_chain_lock, flags);
	return ret;
}

// A negative length would widen into a copy over the whole address space: nothing is
// written and the caller is reported.
void get_random_bytes(void *buf, int len)
{
	if (WARN(len < 0, "get_random_bytes: negative length %d\n", len))
		return;
	crng_get_random_bytes(buf, (size_t)len);
}

u64 get_random_u64(void) { return get_random_batched(&random_batch_u64); }
u32 get_random_u32(void) { return get_random_batched(&random_batch_u32); }

size_t get_random_bytes_arch(void *buf, size_t len)
{
	(void)buf;
	(void)len;
	return 0;
}

void random_read_prepare(u32 chacha_state[CHACHA_STATE_WORDS])
{
	// The output lands on the state's own key words: a read that sleeps in the copy
	// leaves no key behind on its stack.
	crng_prepare_state(chacha_state, (u8 *)&chacha_state[4], CRNG_KEY_SIZE);
}

void random_read_next_block(u32 chacha_state[CHACHA_STATE_WORDS], u8 *out) { crng_next_block(chacha_state, out); }

void random_mix_bytes(const void *buf, size_t len) { random_mix_pool(buf, len); }

int wait_for_random_bytes(void)
{
	while (!rng_is_initialized()) {
		random_jitter_collect();
		long ret = wait_event_interruptible_timeout(crng_init_wait, rng_is_initialized(), HZ);
		if (ret)
			return ret > 0 ? 0 : (int)ret;
	}
	return 0;
}

void random_wait_queue_add(struct file *file, poll_table *wait) { poll_wait(file, &crng_init_wait, wait); }

namespace {
struct jitter_state {
	struct timer_list timer;
};

void random_jitter_timer_fn(struct timer_list *t)
{
	(void)t;
	if (!rng_is_initialized())
		random_credit_bits(1);
}
} // namespace

// Counts how the cycle counter moves against the scheduler between timer ticks; each
// tick that finds the generator unready credits a bit.
void random_jitter_collect(void)
{
	unsigned long entropy = random_get_entropy();
	if (random_get_entropy() == entropy)
		return;
	jitter_state st;
	timer_setup(&st.timer, random_jitter_timer_fn, 0);
	while (!rng_is_initialized() && !signal_pending(current)) {
		if (!timer_pending(&st.timer))
			mod_timer(&st.timer, jiffies + 1);
		random_mix_pool(&entropy, sizeof(entropy));
		schedule();
		entropy = random_get_entropy();
	}
	del_timer_sync(&st.timer);
	random_mix_pool(&entropy, sizeof(entropy));
}

void add_device_randomness(const void *buf, size_t len)
{
	unsigned long entropy = random_get_entropy(), flags;

	spin_lock_irqsave(&random_input_pool.lock, flags);
	blake2s_update(&random_input_pool.hash, (const u8 *)&entropy, sizeof(entropy));
	blake2s_update(&random_input_pool.hash, (const u8 *)buf, len);
	spin_unlock_irqrestore(&random_input_pool.lock, flags);
}

void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy)
{
	random_mix_pool(buf, len);
	if (!rng_is_initialized())
		random_credit_bits(entropy);
	// Once ready, one contribution a minute is plenty: this paces the feeder thread. The
	// sleeping state goes up before the stop flag is read, so that kthread_stop's wake-up,
	// which follows its flag, cannot fall between the test and the sleep and be lost.
	if (rng_is_initialized()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule_timeout(CRNG_RESEED_INTERVAL);
		__set_current_state(TASK_RUNNING);
	}
}

void add_interrupt_randomness(int irq)
{
	struct fast_pool *fp = this_cpu_ptr(&irq_randomness);

	fast_mix(fp->pool, random_get_entropy(), interrupted_pc() ^ swab64((u64)(long)irq));
	unsigned int new_count = ++fp->count;
	if (new_count & MIX_INFLIGHT)
		return;
	if (new_count < FAST_POOL_FLUSH_COUNT && !time_is_before_jiffies(fp->last + HZ))
		return;
	fp->count |= MIX_INFLIGHT;
	if (!timer_pending(&fp->mix)) {
		fp->mix.expires = jiffies;
		add_timer_on(&fp->mix, raw_smp_processor_id());
	}
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	// Auto-repeat: the same value again says nothing new.
	if (value == last_input_value)
		return;
	last_input_value = (unsigned char)value;
	random_timer_event(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void add_bootloader_randomness(const void *buf, size_t len)
{
	random_mix_pool(buf, len);
	if (trust_bootloader && !rng_is_initialized())
		random_credit_bits(len > SIZE_MAX / 8 ? SIZE_MAX : len * 8);
}

int random_init(const char *command_line)
{
	unsigned long entropy;
	ktime_t now = ktime_get_real();

	for (int i = 0; i < 8; i++) {
		entropy = random_get_entropy();
		random_mix_pool(&entropy, sizeof(entropy));
	}
	WARN_ON(system_state > SYSTEM_SCHEDULING);
	random_mix_pool(&now, sizeof(now));
	random_mix_pool(&init_uts_ns.name, sizeof(init_uts_ns.name));
	random_mix_pool(command_line, strlen(command_line));
	add_device_randomness(nullptr, 0);
	// A seed credited earlier in the boot (the boot loader's) made the generator ready
	// before the bytes above were in: fold them in at once.
	if (rng_is_initialized())
		crng_reseed();
	return 0;
}

int random_prepare_cpu(unsigned int cpu)
{
	per_cpu_ptr(&crng_percpu, cpu)->generation = ULONG_MAX;
	per_cpu_ptr(&random_batch_u32, cpu)->position = ~0U;
	per_cpu_ptr(&random_batch_u64, cpu)->position = ~0U;
	return 0;
}

// A flush that was pending when the CPU went down never ran: clearing the count clears
// its in-flight bit too.
int random_online_cpu(unsigned int cpu)
{
	per_cpu_ptr(&irq_randomness, cpu)->count = 0;
	return 0;
}

// A version-4 UUID: version 4 in the high nibble of byte 6, variant 10 atop byte 8.
void generate_random_uuid(u8 uuid[16])
{
	get_random_bytes(uuid, 16);
	uuid[6] = (uuid[6] & 0x0F) | 0x40;
	uuid[8] = (uuid[8] & 0x3F) | 0x80;
}

// Made on first read; byte 8 of a made UUID is never 0, so 0 there means "not yet".
void random_boot_id(u8 uuid[16])
{
	static u8 boot_id[16];
	spin_lock(&boot_id_lock);
	if (!boot_id[8])
		generate_random_uuid(boot_id);
	memcpy(uuid, boot_id, 16);
	spin_unlock(&boot_id_lock);
}

static int __init parse_trust_bootloader(char *arg)
{
	return kstrtobool(arg, &trust_bootloader);
}
early_param("random.trust_bootloader", parse_trust_bootloader);

// There is no processor generator to trust; the option is accepted and changes nothing.
static int __init parse_trust_cpu(char *arg)
{
	bool ignored;
	return kstrtobool(arg, &ignored);
}
early_param("random.trust_cpu", parse_trust_cpu);

#ifdef OMBRI_HOST
// Back to the state of a fresh boot, for host tests that each want an unseeded pool.
void random_test_reset(void)
{
	random_input_pool.hash = {};
	blake2s_init(&random_input_pool.hash, BLAKE2S_HASH_SIZE);
	atomic_set(&random_input_pool.init_bits, 0);
	memset(crng_base.key, 0, sizeof(crng_base.key));
	crng_base.birth = 0;
	crng_base.generation = 0;
	crng_init_level = 0;
	early_boot = true;
	random_ready_chain.head = nullptr;
	input_timer_state = {INITIAL_JIFFIES, 0, 0};
	last_input_value = 0;
	urandom_warn_limit_reset();
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		random_prepare_cpu(cpu);
		memset(per_cpu_ptr(&crng_percpu, cpu)->key, 0, CRNG_KEY_SIZE);
	}
}

void random_test_set_generation(unsigned long generation) { crng_base.generation = generation; }
unsigned long random_test_generation(void) { return crng_base.generation; }
#endif
