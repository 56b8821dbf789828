// What the host processor offers beyond the x86-64 baseline, asked once through cpuid: the
// host port's library routines take the instructions only where the CPU has them.
#ifndef ARCH_HOST_LIB_HOST_CPUID_H
#define ARCH_HOST_LIB_HOST_CPUID_H

#include <cpuid.h>

namespace host_cpuid {

enum feature : unsigned int {
	clmul = 1u << 0, // PCLMULQDQ
	ssse3 = 1u << 1,
	sse41 = 1u << 2,
	sha = 1u << 3, // SHA-1 and SHA-256 extensions
	asked = 1u << 31,
};

inline unsigned int ask()
{
	unsigned int a, b, c, d, got = asked;
	if (__get_cpuid(1, &a, &b, &c, &d)) {
		got |= (c & bit_PCLMUL) ? clmul : 0;
		got |= (c & bit_SSSE3) ? ssse3 : 0;
		got |= (c & bit_SSE4_1) ? sse41 : 0;
	}
	if (__get_cpuid_max(0, nullptr) >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d))
		got |= (b & bit_SHA) ? sha : 0;
	return got;
}

// True when the CPU has every feature in want. Every caller gets the same answer, so a race
// on the first question only asks twice.
inline bool has(unsigned int want)
{
	static unsigned int known;
	unsigned int k = __atomic_load_n(&known, __ATOMIC_RELAXED);
	if (!k) {
		k = ask();
		__atomic_store_n(&known, k, __ATOMIC_RELAXED);
	}
	return (k & want) == want;
}

} // namespace host_cpuid

#endif
