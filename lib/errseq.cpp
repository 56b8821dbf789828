// Error sequence counters. Bits 0-11: the error number; bit 12: someone has seen it; bits
// 13-31: a counter that moves only when a new error follows one that was seen, so that
// errors nobody looked at do not wrap the counter.
#include <ombri/errseq.h>
#include <ombri/barrier.h>
#include <ombri/err.h>
#include <ombri/bug.h>
#include <ombri/printk.h>

namespace {
constexpr u32 ERRSEQ_SHIFT = 12;
constexpr u32 ERRSEQ_SEEN = 1u << ERRSEQ_SHIFT;
constexpr u32 ERRSEQ_CTR_INC = 1u << (ERRSEQ_SHIFT + 1);
}

errseq_t errseq_set(errseq_t *eseq, int err)
{
	errseq_t cur, old = __atomic_load_n(eseq, __ATOMIC_RELAXED);

	if (WARN(unlikely(err == 0 || (unsigned int)-err > MAX_ERRNO), "err = %d\n", err))
		return old;

	for (;;) {
		errseq_t nw = (old & ~(MAX_ERRNO | ERRSEQ_SEEN)) | (u32)-err;
		if (old & ERRSEQ_SEEN)
			nw += ERRSEQ_CTR_INC;
		if (nw == old) {
			cur = nw;
			break;
		}
		cur = old;
		if (__atomic_full(__atomic_compare_exchange_n(eseq, &cur, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))) {
			cur = old;
			break;
		}
		// Another CPU stored the very value we wanted: the same outcome.
		if (cur == nw)
			break;
		old = cur;
	}
	return cur;
}

errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = __atomic_load_n(eseq, __ATOMIC_RELAXED);
	// An error nobody has seen yet is reported to this sampler too.
	return (old & ERRSEQ_SEEN) ? old : 0;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = __atomic_load_n(eseq, __ATOMIC_RELAXED);
	if (likely(cur == since))
		return 0;
	return -(int)(cur & MAX_ERRNO);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
	int err = 0;
	errseq_t old = __atomic_load_n(eseq, __ATOMIC_RELAXED);
	if (old != *since) {
		errseq_t nw = old | ERRSEQ_SEEN;
		if (nw != old)
			__atomic_full(__atomic_compare_exchange_n(eseq, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
		*since = nw;
		err = -(int)(nw & MAX_ERRNO);
	}
	return err;
}
