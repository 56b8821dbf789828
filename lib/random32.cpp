// Pseudo-random numbers. The shared generator keeps 256 bits of SipHash state per CPU and
// returns a mix of them after two rounds; the caller-state generator is L'Ecuyer's LFSR113.
#include <ombri/prandom.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/jiffies.h>
#include <ombri/string.h>
#include <asm/timex.h>

namespace {

struct siprand_state {
	u64 v0, v1, v2, v3;
};

DEFINE_PER_CPU(struct siprand_state, net_rand_state);

// Two rounds over this CPU's state. Interrupts on the same CPU may interleave, which only
// perturbs the sequence.
u32 siprand_u32(struct siprand_state *s)
{
	u64 v0 = s->v0, v1 = s->v1, v2 = s->v2, v3 = s->v3;
	PRND_SIPROUND(v0, v1, v2, v3);
	PRND_SIPROUND(v0, v1, v2, v3);
	s->v0 = v0;
	s->v1 = v1;
	s->v2 = v2;
	s->v3 = v3;
	return (u32)(v1 + v3);
}

template <typename F> void fill_bytes(void *buf, size_t bytes, F next)
{
	u8 *ptr = (u8 *)buf;
	while (bytes >= sizeof(u32)) {
		u32 v = next();
		memcpy(ptr, &v, sizeof(v));
		ptr += sizeof(u32);
		bytes -= sizeof(u32);
	}
	if (bytes > 0) {
		u32 rem = next();
		do {
			*ptr++ = (u8)rem;
			rem >>= 8;
		} while (--bytes > 0);
	}
}

} // namespace

u32 prandom_u32(void)
{
	preempt_guard guard;
	return siprand_u32(this_cpu_ptr(&net_rand_state));
}

void prandom_bytes(void *buf, size_t bytes)
{
	preempt_guard guard;
	struct siprand_state *s = this_cpu_ptr(&net_rand_state);
	fill_bytes(buf, bytes, [s] { return siprand_u32(s); });
}

void prandom_seed(u32 entropy)
{
	// Mixed into every CPU's state; a state word of zero would weaken the rounds, so
	// mixing repeats until none is left.
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct siprand_state *s = per_cpu_ptr(&net_rand_state, cpu);
		u64 v0 = s->v0, v1 = s->v1, v2 = s->v2, v3 = s->v3;
		do {
			v3 ^= entropy;
			PRND_SIPROUND(v0, v1, v2, v3);
			PRND_SIPROUND(v0, v1, v2, v3);
			v0 ^= entropy;
		} while (unlikely(!v0 || !v1 || !v2 || !v3));
		WRITE_ONCE(s->v0, v0);
		WRITE_ONCE(s->v1, v1);
		WRITE_ONCE(s->v2, v2);
		WRITE_ONCE(s->v3, v3);
	}
}

void prandom_init_early(void)
{
	u64 v0 = jiffies, v1 = get_cycles();
	u64 v2 = v0 ^ PRND_K0, v3 = v1 ^ PRND_K1;

	// The chain runs on from CPU to CPU, so no two CPUs share a state.
	for (unsigned int i = 0; i < NR_CPUS; i++) {
		struct siprand_state *s = per_cpu_ptr(&net_rand_state, i);
		v3 ^= i;
		PRND_SIPROUND(v0, v1, v2, v3);
		PRND_SIPROUND(v0, v1, v2, v3);
		v0 ^= i;
		s->v0 = v0;
		s->v1 = v1;
		s->v2 = v2;
		s->v3 = v3;
	}
}

u32 prandom_u32_state(struct rnd_state *state)
{
#define TAUSWORTHE(s, a, b, c, d) (((s & c) << d) ^ (((s << a) ^ s) >> b))
	state->s1 = TAUSWORTHE(state->s1, 6U, 13U, 0xFFFFFFFEU, 18U);
	state->s2 = TAUSWORTHE(state->s2, 2U, 27U, 0xFFFFFFF8U, 2U);
	state->s3 = TAUSWORTHE(state->s3, 13U, 21U, 0xFFFFFFF0U, 7U);
	state->s4 = TAUSWORTHE(state->s4, 3U, 12U, 0xFFFFFF80U, 13U);
#undef TAUSWORTHE
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
	fill_bytes(buf, bytes, [state] { return prandom_u32_state(state); });
}
