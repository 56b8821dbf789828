// A system controller over a real device: the runner adds a "syscon" node whose window is
// QEMU's PL061 GPIO block (no driver binds it in this build). Its PrimeCell id registers
// read through the shared map, and its direction register updated from four CPUs at once
// through the map's lock.
#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/mfd/syscon.h>
#include <ombri/printk.h>
#include <ombri/regmap.h>
#include <ombri/sched.h>

namespace {

constexpr unsigned int GPIODIR = 0x400;

struct regmap *gpio_map(struct ktest *t)
{
	struct regmap *map = syscon_regmap_lookup_by_compatible("syscon");
	KTEST_EXPECT(t, !IS_ERR(map));
	return IS_ERR(map) ? nullptr : map;
}

void primecell_id_bytes(struct ktest *t)
{
	struct regmap *map = gpio_map(t);
	if (!map)
		return;
	// The bytes the AMBA bus reads the PL061's id "00041061" from, and its cell id.
	static const unsigned int expected[] = { 0x61, 0x10, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1 };
	for (unsigned int i = 0; i < 8; i++) {
		unsigned int v = ~0u;
		KTEST_EXPECT_EQ(t, regmap_read(map, 0xfe0 + 4 * i, &v), 0);
		KTEST_EXPECT_EQ(t, v & 0xff, expected[i]);
	}
	KTEST_EXPECT_EQ(t, regmap_get_max_register(map), 0xffc);
	KTEST_EXPECT_EQ(t, regmap_write(map, 0x1000, 1), -EIO);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_read(map, 0x1000, &v), -EIO);
}

void update_bits_reads_back(struct ktest *t)
{
	struct regmap *map = gpio_map(t);
	if (!map)
		return;
	KTEST_EXPECT_EQ(t, regmap_write(map, GPIODIR, 0), 0);
	KTEST_EXPECT_EQ(t, regmap_update_bits(map, GPIODIR, 0x08, 0x08), 0);
	unsigned int v = 0;
	KTEST_EXPECT_EQ(t, regmap_read(map, GPIODIR, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x08);
	KTEST_EXPECT_EQ(t, regmap_write(map, GPIODIR, 0), 0);
}

struct toggler {
	struct regmap *map;
	unsigned int bit;
	int errors;
	struct completion done;
};

int toggle(void *data)
{
	auto *tg = (toggler *)data;
	for (int i = 0; i < 10000; i++) {
		if (regmap_update_bits(tg->map, GPIODIR, tg->bit, tg->bit))
			tg->errors++;
		if (regmap_update_bits(tg->map, GPIODIR, tg->bit, 0))
			tg->errors++;
	}
	if (regmap_update_bits(tg->map, GPIODIR, tg->bit, tg->bit))
		tg->errors++;
	complete(&tg->done);
	return 0;
}

void four_cpus_share_the_lock(struct ktest *t)
{
	struct regmap *map = gpio_map(t);
	if (!map)
		return;
	KTEST_EXPECT_EQ(t, regmap_write(map, GPIODIR, 0), 0);
	static toggler tg[4];
	struct task_struct *k[4];
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		tg[cpu].map = map;
		tg[cpu].bit = 1u << cpu;
		tg[cpu].errors = 0;
		init_completion(&tg[cpu].done);
		k[cpu] = kthread_create(toggle, &tg[cpu], "syscon-toggle/%u", cpu);
		KTEST_EXPECT(t, !IS_ERR(k[cpu]));
		if (IS_ERR(k[cpu]))
			return;
		kthread_bind(k[cpu], cpu);
	}
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		wake_up_process(k[cpu]);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		wait_for_completion(&tg[cpu].done);
		KTEST_EXPECT_EQ(t, tg[cpu].errors, 0);
	}
	unsigned int v = 0;
	KTEST_EXPECT_EQ(t, regmap_read(map, GPIODIR, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x0f);
	printk("ktest: GPIODIR %#x after 4 x 10000 toggles\n", v);
	KTEST_EXPECT_EQ(t, regmap_write(map, GPIODIR, 0), 0);
}

const struct ktest_case syscon_cases[] = {
	KTEST_CASE(primecell_id_bytes),
	KTEST_CASE(update_bits_reads_back),
	KTEST_CASE(four_cpus_share_the_lock),
	{},
};

} // namespace

KTEST_SUITE(syscon, syscon_cases);
