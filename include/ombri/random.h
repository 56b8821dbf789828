/* The kernel's cryptographic random-number generator.
 *
 * Unpredictable events (interrupt timing, input events, boot-loader seeds, hardware
 * generators) are hashed into one BLAKE2s input pool; once 256 bits have been credited
 * the pool seeds a ChaCha20 generator that serves every consumer. Output is made in
 * fast-key-erasure form: each request first replaces the key it used. */
#ifndef OMBRI_RANDOM_H
#define OMBRI_RANDOM_H

#include <ombri/types.h>
#include <ombri/notifier.h>

struct file_operations;
struct kiocb;
struct iov_iter;

__BEGIN_DECLS
/* Readiness: 0 empty, 1 early (a first key exists), 2 ready (256 bits credited). */
extern unsigned int crng_init_level;
bool rng_is_initialized(void);
/* 0 once ready; sleeps (collecting timing jitter) until then; -ERESTARTSYS on a signal. */
int wait_for_random_bytes(void);
/* 0: nb->notifier_call runs once, with interrupts off, when the generator becomes ready;
 * -EALREADY: it already is, nb is not registered and the caller acts at once. */
int register_random_ready_notifier(struct notifier_block *nb);
int unregister_random_ready_notifier(struct notifier_block *nb);

/* Fills buf with len strong bytes; a negative length is refused with a warning. */
void get_random_bytes(void *buf, int len);
u64 get_random_u64(void);
u32 get_random_u32(void);
/* There is no processor generator: always 0 bytes. */
size_t get_random_bytes_arch(void *buf, size_t len);

/* Inputs. None of them may sleep except add_hwgenerator_randomness. */
void add_device_randomness(const void *buf, size_t len);
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy);
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_bootloader_randomness(const void *buf, size_t len);
/* "random.trust_bootloader": a boot-loader seed counts as entropy (default on). */
extern bool trust_bootloader;

/* Start-up step of the boot sequence, and the per-CPU hotplug steps. */
int random_init(const char *command_line);
int random_prepare_cpu(unsigned int cpu);
int random_online_cpu(unsigned int cpu);

/* /dev/random and /dev/urandom, installed by the memory devices. */
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;
/* "ratelimit_disable": log every unready urandom read. */
extern int ratelimit_disable;
long random_dev_ioctl(struct file *f, unsigned int cmd, unsigned long arg);
__END_DECLS

#endif
