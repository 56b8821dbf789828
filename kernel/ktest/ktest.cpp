// The in-kernel test runner, linked into the test image only. The init thread calls the
// entries of the .ktest.entry section; this is the one entry.
#include <ombri/init.h>
#include <ombri/ktest.h>
#include <ombri/kernel.h>
#include <ombri/panic.h>
#include <ombri/reboot.h>
#include <ombri/smp.h>
#include <ombri/string.h>

extern "C" const struct ktest_suite *const __ktest_suites_start[];
extern "C" const struct ktest_suite *const __ktest_suites_end[];

namespace {

// Finds "name=" as a whole word of the command line; returns the value and its length.
const char *find_word_value(const char *name, size_t *len)
{
	size_t nlen = strlen(name);
	for (const char *p = boot_command_line; *p;) {
		while (*p == ' ')
			p++;
		const char *word = p;
		while (*p && *p != ' ')
			p++;
		if ((size_t)(p - word) > nlen && !strncmp(word, name, nlen) && word[nlen] == '=') {
			*len = (size_t)(p - word) - nlen - 1;
			return word + nlen + 1;
		}
	}
	return nullptr;
}

bool selected(const char *list, const char *suite)
{
	size_t slen = strlen(suite);
	for (const char *p = list; *p;) {
		const char *item = p;
		while (*p && *p != ',')
			p++;
		size_t n = (size_t)(p - item);
		if ((n == 3 && !strncmp(item, "all", 3)) || (n == slen && !strncmp(item, suite, n)))
			return true;
		if (*p == ',')
			p++;
	}
	return false;
}

template <typename Fn> void for_each_selected(const char *list, Fn fn)
{
	for (const struct ktest_suite *const *s = __ktest_suites_start; s < __ktest_suites_end; s++)
		if (selected(list, (*s)->name))
			for (const struct ktest_case *c = (*s)->cases; c->run; c++)
				fn(*s, c);
}

void ktest_main(void)
{
	char list[256];
	if (!ktest_param("ktest", list, sizeof(list)))
		return;

	int total = 0;
	for_each_selected(list, [&](const struct ktest_suite *, const struct ktest_case *) { total++; });
	printk("TAP version 13\n1..%d\n", total);

	int n = 0, passed = 0, failed = 0, skipped = 0, declared = 0;
	for_each_selected(list, [&](const struct ktest_suite *s, const struct ktest_case *c) {
		struct ktest t = {s->name, c->name, 0, false, nullptr, 0};
		// A warning is a fault the case did not look for, unless it said it would warn.
		int warned = atomic_read(&warn_count);
		c->run(&t);
		warned = atomic_read(&warn_count) - warned;
		if (warned != t.warnings_expected)
			ktest_fail(&t, __FILE__, __LINE__, "%d kernel warnings, %d expected", warned,
				   t.warnings_expected);
		declared += t.warnings_expected;
		n++;
		if (t.skipped) {
			skipped++;
			printk("ok %d %s.%s # SKIP %s\n", n, s->name, c->name, t.skip_reason);
		} else if (t.failures) {
			failed++;
			printk("not ok %d %s.%s\n", n, s->name, c->name);
		} else {
			passed++;
			printk("ok %d %s.%s\n", n, s->name, c->name);
		}
	});
	// The runner holds the whole log to this sum: a warning at boot or between cases is no
	// case's to declare, and fails the run.
	printk("# ktest: %d kernel warnings declared\n", declared);
	printk("# ktest: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
	system_state = SYSTEM_POWER_OFF;
	machine_power_off();
	machine_halt();
}

// The test image checks per-CPU use from code that could move (<ombri/smp.h>), from the
// first initcalls on, so that every boot of it looks for the fault. Benchmarks run without:
// the check costs a call on every use and would be counted as ours. "percpu_check=0" turns
// it off for a run that wants to see the kernel as it ships.
int percpu_check_on(void)
{
	char list[256];
	if (ktest_param_ull("percpu_check", 1) == 0)
		return 0;
	if (ktest_param("ktest", list, sizeof(list)) && strstr(list, "bench"))
		return 0;
	percpu_use_checked = true;
	return 0;
}
early_initcall(percpu_check_on);

} // namespace

void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...)
{
	va_list args;
	t->failures++;
	// One record, so that the line stays whole on the console.
	static char msg[256];
	va_start(args, fmt);
	vscnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	printk("# %s.%s: %s:%d: %s\n", t->suite, t->name, file, line, msg);
}

void ktest_expect_warnings(struct ktest *t, int n)
{
	t->warnings_expected = n;
}

void ktest_skip(struct ktest *t, const char *reason)
{
	t->skipped = true;
	t->skip_reason = reason;
}

const char *ktest_param(const char *name, char *buf, size_t size)
{
	size_t len;
	const char *v = find_word_value(name, &len);
	if (!v || !size)
		return nullptr;
	if (len >= size)
		len = size - 1;
	memcpy(buf, v, len);
	buf[len] = 0;
	return buf;
}

unsigned long long ktest_param_ull(const char *name, unsigned long long def)
{
	char buf[32];
	const char *p = ktest_param(name, buf, sizeof(buf));
	if (!p || !*p)
		return def;
	unsigned base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		base = 16;
		p += 2;
	}
	unsigned long long v = 0;
	for (; *p; p++) {
		unsigned d = *p >= '0' && *p <= '9' ? (unsigned)(*p - '0')
			   : *p >= 'a' && *p <= 'f' ? (unsigned)(*p - 'a' + 10)
			   : *p >= 'A' && *p <= 'F' ? (unsigned)(*p - 'A' + 10) : 99;
		if (d >= base)
			return def;
		v = v * base + d;
	}
	return v;
}

static void (*const ktest_entry)(void) __used __section(".ktest.entry") = ktest_main;
