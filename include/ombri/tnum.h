/* Tracked numbers: what is known about each bit of a 64-bit value (known 0, known 1 or
 * unknown), with the arithmetic the verifier pushes them through. Pure and allocation-free. */
#ifndef OMBRI_TNUM_H
#define OMBRI_TNUM_H

#include <ombri/types.h>

struct tnum {
	u64 value; /* bits known to be 1 */
	u64 mask; /* bits not known */
};

#define TNUM(_v, _m) (struct tnum){.value = (_v), .mask = (_m)}

__BEGIN_DECLS
extern const struct tnum tnum_unknown;

struct tnum tnum_const(u64 value);
struct tnum tnum_range(u64 min, u64 max);
struct tnum tnum_lshift(struct tnum a, u8 shift);
struct tnum tnum_rshift(struct tnum a, u8 shift);
struct tnum tnum_arshift(struct tnum a, u8 min_shift, u8 insn_bitness);
struct tnum tnum_add(struct tnum a, struct tnum b);
struct tnum tnum_sub(struct tnum a, struct tnum b);
struct tnum tnum_and(struct tnum a, struct tnum b);
struct tnum tnum_or(struct tnum a, struct tnum b);
struct tnum tnum_xor(struct tnum a, struct tnum b);
struct tnum tnum_mul(struct tnum a, struct tnum b);
struct tnum tnum_intersect(struct tnum a, struct tnum b);
struct tnum tnum_cast(struct tnum a, u8 size);
bool tnum_is_aligned(struct tnum a, u64 size);
bool tnum_in(struct tnum a, struct tnum b);
int tnum_strn(char *str, size_t size, struct tnum a);
int tnum_sbin(char *str, size_t size, struct tnum a);
__END_DECLS

static inline bool tnum_is_const(struct tnum a) { return !a.mask; }
static inline bool tnum_equals_const(struct tnum a, u64 b) { return tnum_is_const(a) && a.value == b; }
static inline bool tnum_is_unknown(struct tnum a) { return !~a.mask; }

#endif
