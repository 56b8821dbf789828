// The random generator against an independent model, its readiness, and the device and
// system-call side.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "../../../lib/tests/console_text.h"
#include "../../../kernel/tests/cred_fixture.h"
#include <ombri/random.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/jiffies.h>
#include <ombri/uio.h>
#include <uapi/ombri/random.h>
#include <uapi/ombri/fcntl.h>
#include <asm/host.h>
#include <asm/uaccess.h>
#include "../random_internal.h"

// Drives the generator from a known start: the Random fixture swaps the cycle counter for one that
// counts up by one per read, then resets the generator, so its inputs repeat from run to run.
// Tests move it from empty to ready by crediting bits, and observe the level, the credited count,
// the output bytes and the captured kernel log. Readiness is not undone within a test except by
// another reset, so checks of unready behaviour come before the credit. RandomInterfaces adds a
// window of simulated user memory for the system call and the ioctls.
extern "C" long sys_getrandom(char __user *ubuf, size_t len, unsigned int flags);

namespace {

u64 next_cycle;
u64 counting_cycles(void) { return next_cycle++; }

// The search resumes one character after each match, so overlapping occurrences count too. An
// empty text gives 0.
size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		n++;
	return n;
}

std::string hex(const u8 *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

class Random : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The counter is replaced before the reset, so whatever reads cycles from the reset
		// onwards sees 0x1000, 0x1001 and so on. TearDown puts the saved function back for tests
		// outside this fixture.
		saved_counter_ = arch_timer_read_counter;
		next_cycle = 0x1000;
		arch_timer_read_counter = counting_cycles;
		host_jiffies = INITIAL_JIFFIES;
		random_test_reset();
	}
	void TearDown() override { arch_timer_read_counter = saved_counter_; }

	// Runs fn with the kernel log captured; returns the log without its line prefixes.
	template <typename F> std::string logged(F fn)
	{
		testing::internal::CaptureStderr();
		fn();
		return console_text::without_prefixes(testing::internal::GetCapturedStderr());
	}

	// Calls the device's read_iter directly on a kernel buffer, with no open and no user memory.
	// The file is static and thus zeroed at first, and f_flags is set on every call so that
	// O_NONBLOCK from one read does not carry over to the next.
	static ssize_t read_dev(const struct file_operations *fops, void *buf, size_t len, unsigned int f_flags = 0)
	{
		static struct file file;
		file.f_flags = f_flags;
		struct kiocb kiocb = {};
		kiocb.ki_filp = &file;
		struct kvec kv = {buf, len};
		struct iov_iter iter;
		iov_iter_kvec(&iter, READ, &kv, 1, len);
		return fops->read_iter(&kiocb, &iter);
	}

	u64 (*saved_counter_)(void);
};

// The model (tests/random_model.py, over hashlib's BLAKE2s and openssl's ChaCha20) from the
// same counter and input: extraction, the erasure blocks, the reseed and the per-CPU key.
TEST_F(Random, OutputsEqualTheIndependentModel)
{
	// The length 11 leaves out the terminating null. Input, length and the order of the draws
	// below all shape the expected values, so changing one of them means new values from the
	// model.
	add_device_randomness("fixed input", 11);
	u8 out[100];
	get_random_bytes(out, sizeof(out));
	EXPECT_EQ(hex(out, sizeof(out)),
		  "ca67d9d1f3c6238a3f4fd9b4bbf58337dec2844d9ea1c54d8c71cac4edc8a93009d14dea8ac0bde931926830dea930fc"
		  "04a4ca419d5be1ade71723e9a2993a6ee8633949fb39e30f7a3a52e0b04f2924bee6ee6e89659e6b141dede723d1078c"
		  "2dfa5686");
	EXPECT_EQ(get_random_u64(), 0xe2af011a88efe518ULL) << "unready: each value is drawn directly";
	EXPECT_EQ(crng_init_level, 0u) << "output while empty does not raise the level";

	std::string log = logged([] { random_credit_bits(300); });
	EXPECT_TRUE(rng_is_initialized());
	EXPECT_EQ(get_random_u64(), 0x0c74398fa90673b2ULL);
	EXPECT_EQ(get_random_u64(), 0xfff0f731f1f5d72cULL) << "the next entry of the same batch";
}

TEST_F(Random, CreditRaisesLevelsAndAnnouncesReadinessOnce)
{
	// The rows build on one another, with no reset between them: the total goes 127, 128, 255,
	// 256, and the last 500 bits leave it at 256 because the count saturates.
	struct step {
		size_t bits;
		unsigned int level, credited;
		size_t messages;
	} steps[] = {
		{127, 0, 127, 0},
		{1, 1, 128, 0}, // 128 credited: a first key, quietly
		{127, 1, 255, 0},
		{1, 2, 256, 1}, // 256: ready, said once
		{500, 2, 256, 0},
	};
	for (const step &s : steps) {
		std::string log = logged([&] { random_credit_bits(s.bits); });
		EXPECT_EQ(crng_init_level, s.level) << s.bits;
		EXPECT_EQ(random_credited_bits(), s.credited) << s.bits;
		EXPECT_EQ(count(log, "random: crng init done\n"), s.messages) << log;
	}
}

int notified;
int count_ready(struct notifier_block *, unsigned long, void *)
{
	notified++;
	return 0;
}

TEST_F(Random, ReadyNotifiersRunOnceAndLateOnesAreRefused)
{
	notified = 0;
	struct notifier_block early = {}, late = {};
	early.notifier_call = count_ready;
	late.notifier_call = count_ready;
	// Registration has to come before the credit: once the generator is ready, it is refused with
	// -EALREADY, as for the late block.
	ASSERT_EQ(register_random_ready_notifier(&early), 0);
	random_credit_bits(256);
	EXPECT_EQ(notified, 1);
	EXPECT_EQ(register_random_ready_notifier(&late), -EALREADY);
	EXPECT_EQ(-EALREADY, -114);
	crng_reseed();
	random_credit_bits(256);
	EXPECT_EQ(notified, 1) << "neither a reseed nor further credit calls anyone again";
}

// ULONG_MAX marks a CPU key never derived; a base generation skips it.
TEST_F(Random, GenerationSkipsTheNeverDerivedMark)
{
	// From ULONG_MAX - 1 a plain increment would land on the mark itself, so the generation goes
	// on to 0. The rows on either side show the ordinary step of one.
	struct {
		unsigned long before, after;
	} cases[] = {{ULONG_MAX - 2, ULONG_MAX - 1}, {ULONG_MAX - 1, 0}, {0, 1}};
	for (auto c : cases) {
		random_test_set_generation(c.before);
		crng_reseed();
		EXPECT_EQ(random_test_generation(), c.after) << c.before;
	}
}

// The second value of a batch, from the same counter reads, with something in between.
TEST_F(Random, ReseedAndHotplugPrepareThrowTheBatchAway)
{
	// Row 0 is the control that the other two are compared with. A batch that survives yields its
	// next entry, equal to the control's; a discarded batch is refilled under a new key and gives
	// a different value.
	struct {
		const char *between;
		void (*fn)(void);
		bool same;
	} cases[] = {
		{"nothing", [] {}, true},
		{"a reseed", [] { crng_reseed(); }, false},
		{"the CPU's hotplug prepare step", [] { random_prepare_cpu(raw_smp_processor_id()); }, false},
	};
	u64 second[3];
	for (int i = 0; i < 3; i++) {
		random_test_reset();
		next_cycle = 0x1000;
		random_credit_bits(256);
		(void)get_random_u64();
		// The step in between may read the counter. Putting it back means that a differing value
		// comes from the lost batch and not from shifted cycle input.
		u64 saved = next_cycle;
		cases[i].fn();
		next_cycle = saved;
		second[i] = get_random_u64();
	}
	for (int i = 1; i < 3; i++)
		EXPECT_EQ(second[i] == second[0], cases[i].same) << cases[i].between;
	EXPECT_EQ(random_online_cpu(0), 0);
}

TEST_F(Random, LengthsAroundTheBlockAndTheNegativeOne)
{
	random_credit_bits(256);
	// The lengths sit on and next to multiples of 32 and 64, where a partial last block is easiest
	// to get wrong. Sixteen bytes of 0xa5 behind each buffer show a write past the end.
	for (int len : {1, 31, 32, 33, 63, 64, 65, 96, 97, 200}) {
		std::vector<u8> buf(len + 16, 0xa5);
		get_random_bytes(buf.data(), len);
		for (int i = len; i < len + 16; i++)
			ASSERT_EQ(buf[i], 0xa5) << "written past " << len;
		// Counts output bytes that still hold the fill value. Random output matches it about once
		// in 256 bytes, so the limit leaves room for chance yet catches a skipped block: at 96
		// bytes the limit is 14, and an untouched 32-byte block would exceed it.
		size_t zeros = 0;
		for (int i = 0; i < len; i++)
			zeros += buf[i] == 0xa5;
		EXPECT_LT(zeros, (size_t)len / 8 + 2) << len;
	}
	u8 guard[16];
	memset(guard, 0x5a, sizeof(guard));
	std::string log = logged([&] { get_random_bytes(guard, -1); });
	for (u8 g : guard)
		EXPECT_EQ(g, 0x5a) << "a negative length writes nothing";
	EXPECT_EQ(count(log, "WARNING: CPU:"), 1u) << log;
	EXPECT_NE(log.find("get_random_bytes: negative length -1"), std::string::npos) << log;
}

TEST_F(Random, BootLoaderSeedIsTrustedUnlessTurnedOff)
{
	u8 seed[32] = {1, 2, 3};
	// Without trust the seed may still be handed in, but it earns no credit.
	trust_bootloader = false;
	add_bootloader_randomness(seed, sizeof(seed));
	EXPECT_EQ(random_credited_bits(), 0u);
	trust_bootloader = true;
	std::string log = logged([&] { add_bootloader_randomness(seed, sizeof(seed)); });
	EXPECT_TRUE(rng_is_initialized()) << "32 trusted bytes are 256 bits";
	EXPECT_EQ(count(log, "random: crng init done\n"), 1u);
}

// The device and system-call side.
class RandomInterfaces : public Random {
protected:
	void SetUp() override
	{
		Random::SetUp();
		host_user_window(USER_BASE, ubuf, sizeof(ubuf));
	}
	// ubuf backs the 4096 user addresses from here, and an access beyond them faults. Tests place
	// arguments near the end to get a fault at a chosen byte.
	static constexpr unsigned long USER_BASE = 0x10000000;
	alignas(8) u8 ubuf[4096];
	char __user *user(size_t off = 0) { return (char __user *)(USER_BASE + off); }
};

TEST_F(RandomInterfaces, GetrandomFlags)
{
	// Each row is tried before and after the credit. Flags of 0 are missing here because such a
	// call would wait for readiness; they are used further down, once the generator is ready.
	struct {
		unsigned int flags;
		long unready, ready;
	} cases[] = {
		{0x8, -EINVAL, -EINVAL}, // the first unknown bit
		{GRND_RANDOM | GRND_INSECURE, -EINVAL, -EINVAL},
		{GRND_NONBLOCK, -EAGAIN, 16},
		{GRND_NONBLOCK | GRND_RANDOM, -EAGAIN, 16},
		{GRND_INSECURE, 16, 16}, // never waits
		{GRND_INSECURE | GRND_NONBLOCK, 16, 16},
	};
	for (auto c : cases)
		EXPECT_EQ(sys_getrandom(user(), 16, c.flags), c.unready) << c.flags;
	random_credit_bits(256);
	for (auto c : cases)
		EXPECT_EQ(sys_getrandom(user(), 16, c.flags), c.ready) << c.flags;
	EXPECT_EQ(sys_getrandom(user(), 0, 0), 0);
	// Offset 4000 leaves 4096 - 4000 = 96 bytes, and a partial copy returns its count. The next
	// call faults at its first byte, so it returns -EFAULT instead.
	EXPECT_EQ(sys_getrandom(user(4000), 200, 0), 96) << "stops at the window's end";
	EXPECT_EQ(sys_getrandom((char __user *)0x100, 8, 0), -EFAULT);
}

TEST_F(RandomInterfaces, RandomDeviceRefusesNonBlockingReadsUntilReady)
{
	u8 buf[8];
	EXPECT_EQ(read_dev(&random_fops, buf, sizeof(buf), O_NONBLOCK), -EAGAIN);
	random_credit_bits(256);
	EXPECT_EQ(read_dev(&random_fops, buf, sizeof(buf), O_NONBLOCK), 8);
}

TEST_F(RandomInterfaces, UnreadyUrandomWarningsAreLimited)
{
	u8 buf[10];
	host_jiffies = 1000 * HZ;
	std::string log = logged([&] {
		// Each round starts HZ + 1 ticks after the last, past the one-second interval. The rounds
		// print 3, 3, 3, 1 and 0 warnings, so 10 of the 25 reads are reported and 15 are missed,
		// the number announced at readiness.
		for (int second = 0; second < 5; second++, host_jiffies += HZ + 1)
			for (int i = 0; i < 5; i++)
				EXPECT_EQ(read_dev(&urandom_fops, buf, sizeof(buf)), 10);
	});
	// Three a second until ten are out; the rest are counted.
	EXPECT_EQ(count(log, "random: swapper: uninitialized urandom read (10 bytes read)\n"), 10u) << log;
	EXPECT_EQ(count(log, "callbacks suppressed"), 0u) << "the limiter keeps its count to itself";
	log = logged([] { random_credit_bits(256); });
	EXPECT_NE(log.find("random: crng init done\nrandom: 15 urandom warning(s) missed due to ratelimiting\n"),
		  std::string::npos)
		<< log;
	log = logged([&] { read_dev(&urandom_fops, buf, sizeof(buf)); });
	EXPECT_EQ(count(log, "urandom"), 0u);
}

TEST_F(RandomInterfaces, Ioctls)
{
	auto ioctl = [&](unsigned int cmd, size_t off = 0) {
		return random_dev_ioctl(nullptr, cmd, USER_BASE + off);
	};
	random_credit_bits(40);
	EXPECT_EQ(ioctl(RNDGETENTCNT), 0);
	EXPECT_EQ(*(int *)ubuf, 40);
	EXPECT_EQ(random_dev_ioctl(nullptr, RNDGETENTCNT, 0x100), -EFAULT);
	EXPECT_EQ(ioctl(RNDGETPOOL), -EINVAL);
	// A reseed is refused while the generator is unready, here with 40 bits. The same command
	// succeeds at the end of the test.
	EXPECT_EQ(ioctl(RNDRESEEDCRNG), -ENODATA);

	// A negative count is refused before buf_size is read: here buf_size would fault.
	*(int *)(ubuf + sizeof(ubuf) - 4) = -1;
	// The count is the first int of the argument and buf_size the second, so with the count in the
	// window's last four bytes, buf_size lies just outside.
	EXPECT_EQ(ioctl(RNDADDENTROPY, sizeof(ubuf) - 4), -EINVAL);
	*(int *)(ubuf + sizeof(ubuf) - 4) = 8;
	EXPECT_EQ(ioctl(RNDADDENTROPY, sizeof(ubuf) - 4), -EFAULT);
	// buf_size beyond the window: fewer bytes than promised.
	*(int *)(ubuf + sizeof(ubuf) - 16) = 8;
	*(int *)(ubuf + sizeof(ubuf) - 12) = 64;
	// The header starts 16 bytes before the end, which leaves 8 bytes of data where buf_size
	// promises 64.
	EXPECT_EQ(ioctl(RNDADDENTROPY, sizeof(ubuf) - 16), -EFAULT);
	EXPECT_EQ(random_credited_bits(), 40u) << "nothing credited for a failed add";
	*(int *)(ubuf + 0) = 8;
	*(int *)(ubuf + 4) = 16;
	// Credit follows the stated count, not the data size: 16 bytes arrive with a count of 8, and
	// 40 becomes 48.
	EXPECT_EQ(ioctl(RNDADDENTROPY), 0);
	EXPECT_EQ(random_credited_bits(), 48u);

	*(int *)ubuf = -1;
	EXPECT_EQ(ioctl(RNDADDTOENTCNT), -EINVAL);
	{
		// The capability is missing until the block ends. The count in ubuf is still -1 and the
		// generator unready, so -EPERM also shows that permission is checked before the argument
		// or the state. Reading the count needs no privilege, but overwrites the -1 with 48.
		cred_test::without_capability no_admin(CAP_SYS_ADMIN);
		for (unsigned int cmd : {RNDADDTOENTCNT, RNDADDENTROPY, RNDZAPENTCNT, RNDCLEARPOOL, RNDRESEEDCRNG})
			EXPECT_EQ(ioctl(cmd), -EPERM) << std::hex << cmd;
		EXPECT_EQ(ioctl(RNDGETENTCNT), 0);
	}
	*(int *)ubuf = 300;
	EXPECT_EQ(ioctl(RNDADDTOENTCNT), 0);
	EXPECT_TRUE(rng_is_initialized()) << "300 bits saturate at 256";
	EXPECT_EQ(ioctl(RNDGETENTCNT), 0);
	EXPECT_EQ(*(int *)ubuf, 256);
	EXPECT_EQ(ioctl(RNDZAPENTCNT), 0);
	EXPECT_EQ(ioctl(RNDCLEARPOOL), 0);
	// Succeeds because the generator stays ready after the two commands above.
	EXPECT_EQ(ioctl(RNDRESEEDCRNG), 0);
}

TEST_F(RandomInterfaces, BootIdStaysAndUuidsDiffer)
{
	random_credit_bits(256);
	u8 a[16], b[16];
	random_boot_id(a);
	random_boot_id(b);
	EXPECT_EQ(hex(a, 16), hex(b, 16));
	// The version is the high half of byte 6, and the variant the top two bits of byte 8, which
	// therefore lies between 0x80 and 0xbf.
	EXPECT_EQ(a[6] >> 4, 4) << "version 4";
	EXPECT_EQ(a[8] >> 6, 2) << "variant 10";
	generate_random_uuid(a);
	generate_random_uuid(b);
	EXPECT_NE(hex(a, 16), hex(b, 16));
}

} // namespace
