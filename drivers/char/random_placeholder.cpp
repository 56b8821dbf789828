// PLACEHOLDER: see include/ombri/random.h.
//  - host build: the host's generator, seeded from the start;
//  - image: no entropy source is wired up yet, so the generator is never seeded: ready
//    notifiers are kept but never run, and asking for bytes stops the machine instead of
//    handing out predictable ones.
#include <ombri/random.h>
#include <ombri/errno.h>
#include <ombri/panic.h>
#ifdef OMBRI_HOST
#include <asm/host.h>
#endif

size_t bootloader_randomness_offered;

void add_bootloader_randomness(const void *buf, size_t len)
{
	(void)buf;
	bootloader_randomness_offered += len;
}

// Device data (clock readings, settings) is not secret but there is no pool to stir it
// into yet; nothing is kept.
void add_device_randomness(const void *buf, size_t len)
{
	(void)buf;
	(void)len;
}

unsigned long interrupt_randomness_offered;

void add_interrupt_randomness(int irq)
{
	(void)irq;
	__atomic_add_fetch(&interrupt_randomness_offered, 1, __ATOMIC_RELAXED);
}

#ifdef OMBRI_HOST

void get_random_bytes(void *buf, size_t nbytes)
{
	host_random_bytes(buf, nbytes);
}

int register_random_ready_notifier(struct notifier_block *nb)
{
	(void)nb;
	return -EALREADY;
}

u64 get_random_u64(void)
{
	u64 v;
	host_random_bytes(&v, sizeof(v));
	return v;
}

#else

namespace {
struct notifier_block *random_ready_chain;
}

void get_random_bytes(void *buf, size_t nbytes)
{
	(void)buf;
	(void)nbytes;
	panic("get_random_bytes: no entropy source yet");
}

// Until the pool exists, the processor's random-number register when it has one; without
// it, the virtual counter stirred through a mixing function. That is not strong: it only
// keeps values unequal between callers and boots (slab hardening secrets, shuffles).
u64 get_random_u64(void)
{
	u64 isar0;
	__asm__ volatile("mrs %0, id_aa64isar0_el1" : "=r"(isar0));
	if ((isar0 >> 60) & 0xf) {
		for (int tries = 0; tries < 10; tries++) {
			u64 v, nzcv;
			__asm__ volatile("mrs %0, s3_3_c2_c4_0\n\tmrs %1, nzcv" : "=r"(v), "=r"(nzcv));
			if (!(nzcv & (1UL << 30)))
				return v;
		}
	}
	static u64 stir;
	u64 cnt;
	__asm__ volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(cnt));
	u64 z = (stir += 0x9e3779b97f4a7c15ULL ^ cnt);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
	return z ^ (z >> 31);
}

int register_random_ready_notifier(struct notifier_block *nb)
{
	nb->next = random_ready_chain;
	random_ready_chain = nb;
	return 0;
}

#endif
