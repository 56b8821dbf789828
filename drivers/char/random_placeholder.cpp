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

int register_random_ready_notifier(struct notifier_block *nb)
{
	nb->next = random_ready_chain;
	random_ready_chain = nb;
	return 0;
}

#endif
