// The crypto API on the real machine: /proc/crypto as a 64-bit program reads it
// (usr/crypto_proc.c); four CPUs that look up one missing template instance at once, served
// by a single build of the manager; and the known-answer suite, keyed by algorithm name and
// run against every driver registered under each name.
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/crypto/algapi.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>
#include <ombri/string.h>

#include <ombri/interrupt.h>
#include <ombri/preempt.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/crypto_proc_slots.h"
#include "kat_exec.h"
#include "test_template_core.h"

// Defines crypto_proc_a64 and crypto_proc_a64_end, the bounds of the embedded program image that
// both /proc/crypto cases pass to run_image.
KTEST_INCBIN(crypto_proc_a64, OMBRI_USR_DIR "/crypto_proc.a64.exec");

namespace {

// Shared by the two /proc/crypto cases, so each one runs the program itself before it reads a
// slot.
exec_program::results last;

// Reads the list before the other cases of this suite add anything to it. The expectations do not
// stop the case, so when the program fails to start, the slot checks below it fail as well.
void proc_crypto(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, exec_program::run_image(&last, "/crypto_proc.a64", crypto_proc_a64, crypto_proc_a64_end), 0);
	KTEST_EXPECT_EQ(t, last.slot(CP_DONE), 0x600d);
	KTEST_EXPECT(t, last.slot(CP_READ) > 0);
	// The null algorithms and the two CRCs at least.
	KTEST_EXPECT(t, last.slot(CP_BLOCKS) >= 6);
	KTEST_EXPECT_EQ(t, last.slot(CP_BAD_LINES), 0);
	KTEST_EXPECT_EQ(t, last.slot(CP_ENDS_EMPTY), 1);
	// Masks are compared for equality, not for a minimum: 0x3ff is the ten low bits and 0x3fff the
	// fourteen low bits, so one bit missing or one too many fails.
	KTEST_EXPECT_EQ(t, last.slot(CP_CRC32C), 0x3ff);
	KTEST_EXPECT_EQ(t, last.slot(CP_CRC32C_LINES), 10);
	KTEST_EXPECT_EQ(t, last.slot(CP_ECB_NULL), 0x3fff);
}

int setkey_any(struct crypto_tfm *, const u8 *, unsigned int) { return 0; }
// One byte is the whole block, because kinner declares a cra_blocksize of 1. With a larger block
// size the rest of dst would stay unwritten.
void copy_block(struct crypto_tfm *, u8 *dst, const u8 *src) { *dst = *src; }

// The registry links this record into its own list, so it needs static storage and has to stay
// intact until crypto_unregister_alg at the end of the case.
struct crypto_alg kinner;
struct crypto_template ktt;

// One thread's slot. The thread writes alg or err before it completes done, and the case reads
// them only after waiting for done, so the fields need no lock.
struct looker {
	struct task_struct *task;
	// Kept for comparison after the cipher is freed. It holds no reference of its own; the
	// instance stays listed until the template is unregistered.
	struct crypto_alg *alg;
	int err;
	struct completion done;
};
// Start gate: the threads block here until all four exist, so that their lookups collide.
struct completion go;

int look_up(void *arg)
{
	auto *l = (struct looker *)arg;
	wait_for_completion(&go);
	// No instance of this name exists yet, so the lookup has to have one built. The three other
	// threads ask for the same name at the same time and must end up with that one instance.
	struct crypto_cipher *c = crypto_alloc_cipher("ktt(kinner)", 0, 0);
	if (IS_ERR(c)) {
		l->err = (int)PTR_ERR(c);
	} else {
		l->alg = crypto_cipher_tfm(c)->__crt_alg;
		crypto_free_cipher(c);
	}
	complete(&l->done);
	return 0;
}

// Registers a one-byte cipher and a template, releases four threads at once on the same missing
// instance, and then checks that all of them got the same descriptor and that the template's
// create counter moved by one only.
void one_build_for_four_cpus(struct ktest *t)
{
	memset(&kinner, 0, sizeof(kinner));
	// The lengths include the terminating zero: 6 + 1 for "kinner" and 14 + 1 for
	// "kinner-generic".
	memcpy(kinner.cra_name, "kinner", 7);
	memcpy(kinner.cra_driver_name, "kinner-generic", 15);
	kinner.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
	kinner.cra_blocksize = 1;
	kinner.cra_priority = 100;
	kinner.cra_cipher.cia_max_keysize = 16;
	kinner.cra_cipher.cia_setkey = setkey_any;
	kinner.cra_cipher.cia_encrypt = kinner.cra_cipher.cia_decrypt = copy_block;
	KTEST_EXPECT_EQ(t, crypto_register_alg(&kinner), 0);
	memset(&ktt, 0, sizeof(ktt));
	crypto_test_core::init_template(&ktt, "ktt");
	KTEST_EXPECT_EQ(t, crypto_register_template(&ktt), 0);
	// The counter belongs to the shared template core, so it is cleared before the threads start;
	// the final count of 1 is then this case's alone.
	atomic_set(&crypto_test_core::creates, 0);

	static struct looker lookers[4];
	init_completion(&go);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		struct looker *l = &lookers[cpu];
		l->alg = nullptr;
		l->err = 0;
		init_completion(&l->done);
		l->task = kthread_create_on_cpu(look_up, l, cpu, "crypto-look/%u");
		KTEST_EXPECT(t, !IS_ERR(l->task));
		if (IS_ERR(l->task))
			return;
		wake_up_process(l->task);
	}
	// complete_all leaves the gate open for good, so a thread that has not reached its wait yet
	// passes too. A plain complete would let through just one.
	complete_all(&go);
	for (auto &l : lookers)
		wait_for_completion(&l.done);
	for (auto &l : lookers) {
		KTEST_EXPECT_EQ(t, l.err, 0);
		// Equal pointers mean one shared descriptor, not four equal copies. The null check keeps
		// four failed lookups from passing as equal.
		KTEST_EXPECT(t, l.alg && l.alg == lookers[0].alg);
		kthread_stop(l.task);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&crypto_test_core::creates), 1);
	// The instance's driver name is made from the inner cipher's driver name, kinner-generic,
	// although the lookup asked for kinner.
	KTEST_EXPECT(t, lookers[0].alg && !strcmp(lookers[0].alg->cra_driver_name, "ktt(kinner-generic)"));
	// The manager's test thread of the new instance may still hold its reference for a
	// moment after the lookers are done; the template goes once the instance is ours alone.
	for (int i = 0; lookers[0].alg && refcount_read(&lookers[0].alg->cra_refcnt) != 1 && i < 1000; i++)
		msleep(1);
	// The template goes before kinner, because its instance ktt(kinner-generic) is built on that
	// cipher.
	crypto_unregister_template(&ktt);
	KTEST_EXPECT_EQ(t, crypto_unregister_alg(&kinner), 0);
}

// The known answers, keyed by algorithm name; a hash vector is a key (empty: none), a
// message and its digest, as hex.
struct hash_vector {
	const char *key, *message, *digest;
};
struct kat_entry {
	const char *name;
	const struct hash_vector *vectors;
	unsigned int count;
};

// CRC digests are listed in the byte order the driver writes, lowest byte first: the CRC-32C of
// "123456789" is 0xe3069283 and appears as 839206e3.
const struct hash_vector crc32c_vectors[] = {
	{"", "313233343536373839", "839206e3"},
	{"", "0000000000000000000000000000000000000000000000000000000000000000", "aa36918a"},
	{"", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "43aba862"},
	{"00000000", "313233343536373839", "df051ca7"},
};
// The crc32 driver applies no final inversion. Seeded with ffffffff, "123456789" gives 0x340bc6d9,
// written d9c60b34, which is the complement of the usual check value 0xcbf43926.
const struct hash_vector crc32_vectors[] = {
	{"", "313233343536373839", "882dfd2d"},
	{"ffffffff", "313233343536373839", "d9c60b34"},
	{"", "", "00000000"},
};
// "abc", and the message of 56 bytes that takes a second block in the 64-byte digests.
const struct hash_vector md5_vectors[] = {
	{"", "", "d41d8cd98f00b204e9800998ecf8427e"},
	{"", "616263", "900150983cd24fb0d6963f7d28e17f72"},
};
const struct hash_vector sha1_vectors[] = {
	{"", "616263", "a9993e364706816aba3e25717850c26c9cd0d89d"},
	{"", "6162636462636465636465666465666765666768666768696768696a68696a6b696a6b6c6a6b6c6d6b6c6d6e6c6d6e6f6d6e6f706e6f7071",
	 "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
};
const struct hash_vector sha224_vectors[] = {
	{"", "616263", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
};
const struct hash_vector sha256_vectors[] = {
	{"", "616263", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
	{"", "6162636462636465636465666465666765666768666768696768696a68696a6b696a6b6c6a6b6c6d6b6c6d6e6c6d6e6f6d6e6f706e6f7071",
	 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};
const struct hash_vector sha384_vectors[] = {
	{"", "616263",
	 "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
};
const struct hash_vector sha512_vectors[] = {
	{"", "616263",
	 "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};
const struct hash_vector blake2b_512_vectors[] = {
	{"", "616263",
	 "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"},
};
// A new entry must fit the fixed buffers of hash_answers: 64 bytes of key, 256 of message and 64
// of digest. Its name also needs at least one registered driver, or known_answers reports a
// failure.
const struct kat_entry kat_table[] = {
	{"crc32c", crc32c_vectors, sizeof(crc32c_vectors) / sizeof(crc32c_vectors[0])},
	{"crc32", crc32_vectors, sizeof(crc32_vectors) / sizeof(crc32_vectors[0])},
	{"md5", md5_vectors, sizeof(md5_vectors) / sizeof(md5_vectors[0])},
	{"sha1", sha1_vectors, sizeof(sha1_vectors) / sizeof(sha1_vectors[0])},
	{"sha224", sha224_vectors, sizeof(sha224_vectors) / sizeof(sha224_vectors[0])},
	{"sha256", sha256_vectors, sizeof(sha256_vectors) / sizeof(sha256_vectors[0])},
	{"sha384", sha384_vectors, sizeof(sha384_vectors) / sizeof(sha384_vectors[0])},
	{"sha512", sha512_vectors, sizeof(sha512_vectors) / sizeof(sha512_vectors[0])},
	{"blake2b-512", blake2b_512_vectors, sizeof(blake2b_512_vectors) / sizeof(blake2b_512_vectors[0])},
};

// Turns pairs of hex digits into bytes and returns how many it wrote, 0 for an empty string. A
// single digit left at the end is ignored. The size of out is not checked, so the caller provides
// enough room.
unsigned int unhex(const char *hex, u8 *out)
{
	unsigned int n = 0;
	// Takes digits and lower-case letters only. For "a9" the halves are 10 and 9, giving 0xa9; an
	// upper-case 'A' would come out as -22.
	auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
	for (; hex[0] && hex[1]; hex += 2)
		out[n++] = (u8)(nib(hex[0]) << 4 | nib(hex[1]));
	return n;
}

// Every tested, listed driver of a name.
unsigned int drivers_of(const char *name, char (*out)[CRYPTO_MAX_ALG_NAME], unsigned int max)
{
	unsigned int n = 0;
	struct crypto_alg *q;
	// The names are copied out under the semaphore and the transforms are allocated after it is
	// dropped, so no lookup runs while this thread holds the list.
	down_read(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		// Placeholders and dying records are passed over. Once max names are stored, further
		// matches are dropped without notice.
		if ((q->cra_flags & (CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD)) || strcmp(q->cra_name, name) || n == max)
			continue;
		memcpy(out[n++], q->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	}
	up_read(&crypto_alg_sem);
	return n;
}

// Each vector on a transform of its own: keys do not carry over to an unkeyed vector.
void hash_answers(struct ktest *t, const char *driver, const struct kat_entry *e)
{
	// Static buffers keep 448 bytes off the kernel stack, which also has to hold the descriptor
	// below. They make this function usable by one thread at a time.
	static u8 key[64], msg[256], want[64], got[64];
	for (unsigned int i = 0; i < e->count; i++) {
		// Allocating by driver name reaches each implementation in turn; the algorithm name would
		// give just the one the registry prefers.
		struct crypto_shash *tfm = crypto_alloc_shash(driver, 0, 0);
		KTEST_EXPECT(t, !IS_ERR(tfm));
		if (IS_ERR(tfm))
			return;
		const struct hash_vector *v = &e->vectors[i];
		unsigned int klen = unhex(v->key, key), mlen = unhex(v->message, msg), dlen = unhex(v->digest, want);
		// An unkeyed row makes no setkey call at all, because a key of length zero is a request
		// that a driver may refuse.
		if (klen)
			KTEST_EXPECT_EQ(t, crypto_shash_setkey(tfm, key, klen), 0);
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		KTEST_EXPECT_EQ(t, crypto_shash_digest(desc, msg, mlen, got), 0);
		// The length compared comes from the vector, so a CRC row checks 4 bytes and a sha512 row
		// 64.
		if (memcmp(got, want, dlen))
			ktest_fail(t, __FILE__, __LINE__, "%s vector %u: wrong digest", driver, i);
		crypto_free_shash(tfm);
	}
}

void known_answers(struct ktest *t)
{
	// Room for eight drivers per name; drivers_of leaves out any beyond that, and they would go
	// untested.
	static char drivers[8][CRYPTO_MAX_ALG_NAME];
	for (const struct kat_entry &e : kat_table) {
		unsigned int n = drivers_of(e.name, drivers, 8);
		if (!n)
			ktest_fail(t, __FILE__, __LINE__, "no driver of %s", e.name);
		for (unsigned int i = 0; i < n; i++)
			hash_answers(t, drivers[i], &e);
	}
}

// The generic algorithms and templates: each vector's transform is made and keyed once,
// then run in process context, from a tasklet, and from four CPUs at once on the same
// transforms, each run with scratch memory of its own.
constexpr unsigned int NKAT = sizeof(kat_vectors) / sizeof(kat_vectors[0]);
// Filled by the process-context case, reused by the tasklet and four-CPU cases, and released at
// the end of the latter. The three cases therefore depend on their order in crypto_cases.
kat::prepared prepared_kats[NKAT];
// Lets the two later cases give up when the set-up case has not run, or when the transforms are
// already released.
bool kats_ready;

struct kat_outcome {
	int failures;
	int first_bad; // index of the first failing vector, -1 for none
	int first_err;
	// Set by the tasklet run alone; the other runs leave it false.
	bool softirq;
};

void run_all(u8 *scratch, struct kat_outcome *o, unsigned int rounds)
{
	for (unsigned int r = 0; r < rounds; r++)
		for (unsigned int i = 0; i < NKAT; i++) {
			int err = kat::run(&prepared_kats[i], scratch);
			// The post-increment counts each failure but records only the first. If vectors 3 and
			// 7 fail in one round, failures is 2 and first_bad is 3; over 20 rounds the same two
			// count as 40.
			if (err && !o->failures++) {
				o->first_bad = (int)i;
				o->first_err = err;
			}
		}
}

void report(struct ktest *t, const char *where, const struct kat_outcome *o)
{
	if (o->failures)
		ktest_fail(t, __FILE__, __LINE__, "%s: %d failures, first %s (%d)", where, o->failures,
			   kat_vectors[o->first_bad].name, o->first_err);
}

void generic_answers_in_process(struct ktest *t)
{
	for (unsigned int i = 0; i < NKAT; i++) {
		int err = kat::prepare(&prepared_kats[i], &kat_vectors[i]);
		if (err)
			ktest_fail(t, __FILE__, __LINE__, "%s: set-up gave %d", kat_vectors[i].name, err);
	}
	kats_ready = true;
	u8 *scratch = (u8 *)kmalloc(kat::SCRATCH, GFP_KERNEL);
	KTEST_EXPECT(t, scratch);
	if (!scratch)
		return;
	struct kat_outcome o = {0, -1, 0, false};
	run_all(scratch, &o, 1);
	report(t, "process context", &o);
	kfree(scratch);
}

// Static, because the tasklet reaches it through the pointer packed into its unsigned long
// argument.
struct tasklet_run {
	struct tasklet_struct tasklet;
	u8 *scratch;
	struct kat_outcome outcome;
	struct completion done;
} tasklet_kats;

// Runs where sleeping is forbidden, so all that may sleep, such as the scratch allocation and the
// set-up of the transforms, is done beforehand in process context.
void kats_in_tasklet(unsigned long data)
{
	auto *tr = (struct tasklet_run *)data;
	tr->outcome.softirq = in_serving_softirq();
	run_all(tr->scratch, &tr->outcome, 1);
	complete(&tr->done);
}

void generic_answers_in_tasklet(struct ktest *t)
{
	KTEST_EXPECT(t, kats_ready);
	struct tasklet_run *tr = &tasklet_kats;
	tr->scratch = (u8 *)kmalloc(kat::SCRATCH, GFP_KERNEL);
	KTEST_EXPECT(t, tr->scratch);
	if (!tr->scratch || !kats_ready)
		return;
	tr->outcome = {0, -1, 0, false};
	init_completion(&tr->done);
	tasklet_init(&tr->tasklet, kats_in_tasklet, (unsigned long)tr);
	tasklet_schedule(&tr->tasklet);
	wait_for_completion(&tr->done);
	// The completion fires inside the handler, which may still be returning. Killing the tasklet
	// waits for it to leave before scratch is freed.
	tasklet_kill(&tr->tasklet);
	// Proves that the vectors really ran in softirq context; correct digests alone would not show
	// that.
	KTEST_EXPECT(t, tr->outcome.softirq);
	report(t, "tasklet", &tr->outcome);
	kfree(tr->scratch);
}

struct cpu_run {
	struct task_struct *task;
	struct kat_outcome outcome;
	struct completion done;
	unsigned int cpu, ran_on;
} cpu_runs[4];
struct completion cpus_go;

int kats_on_cpu(void *arg)
{
	auto *cr = (struct cpu_run *)arg;
	// Allocated before the gate, so that the threads go straight to the shared transforms when it
	// opens.
	u8 *scratch = (u8 *)kmalloc(kat::SCRATCH, GFP_KERNEL);
	wait_for_completion(&cpus_go);
	// Sampled after the gate and compared with the requested CPU by the case, so four threads that
	// ended up on one CPU would not pass as a parallel run.
	cr->ran_on = raw_smp_processor_id();
	if (scratch)
		run_all(scratch, &cr->outcome, 20);
	else
		cr->outcome.failures = -1;
	kfree(scratch);
	complete(&cr->done);
	// The results are already published through done. The thread stays alive until kthread_stop,
	// so the task pointer the case holds remains valid for that call.
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

void generic_answers_on_four_cpus(struct ktest *t)
{
	KTEST_EXPECT(t, kats_ready);
	if (!kats_ready)
		return;
	init_completion(&cpus_go);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		struct cpu_run *cr = &cpu_runs[cpu];
		cr->outcome = {0, -1, 0, false};
		cr->cpu = cpu;
		init_completion(&cr->done);
		cr->task = kthread_create_on_cpu(kats_on_cpu, cr, cpu, "crypto-kat/%u");
		KTEST_EXPECT(t, !IS_ERR(cr->task));
		if (IS_ERR(cr->task))
			return;
		wake_up_process(cr->task);
	}
	complete_all(&cpus_go);
	for (auto &cr : cpu_runs)
		wait_for_completion(&cr.done);
	for (auto &cr : cpu_runs) {
		kthread_stop(cr.task);
		KTEST_EXPECT_EQ(t, cr.ran_on, cr.cpu);
		report(t, "four CPUs", &cr.outcome);
	}
	// Released only now that all four threads have stopped, since they were using these transforms
	// without owning them.
	for (auto &p : prepared_kats)
		kat::release(&p);
	kats_ready = false;
}

// After the suite: /proc/crypto lists the instances it built.
void proc_crypto_instances(struct ktest *t)
{
	// The transforms have been through kat::release by now, so this also expects the instances to
	// stay listed without them.
	KTEST_EXPECT_EQ(t, exec_program::run_image(&last, "/crypto_proc.a64", crypto_proc_a64, crypto_proc_a64_end), 0);
	KTEST_EXPECT_EQ(t, last.slot(CP_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(CP_BAD_LINES), 0);
	KTEST_EXPECT_EQ(t, last.slot(CP_XTS), 0xff);
	KTEST_EXPECT_EQ(t, last.slot(CP_INSTANCES), 0x3f);
}

// The order is part of the tests: the process-context case prepares the transforms, the tasklet
// case borrows them, the four-CPU case releases them, and the last case looks for the instances
// left behind. The empty entry ends the table.
const struct ktest_case crypto_cases[] = {
	KTEST_CASE(proc_crypto),
	KTEST_CASE(one_build_for_four_cpus),
	KTEST_CASE(known_answers),
	KTEST_CASE(generic_answers_in_process),
	KTEST_CASE(generic_answers_in_tasklet),
	KTEST_CASE(generic_answers_on_four_cpus),
	KTEST_CASE(proc_crypto_instances),
	{},
};

} // namespace

KTEST_SUITE(crypto, crypto_cases);
