/* In-kernel tests: suites of cases registered in a linker section, compiled only into the
 * test image, selected with "ktest=" on its command line (a comma-separated list of suite
 * names, or "all"), reported on the console as TAP lines, then the machine powers off.
 *
 *   static void boots_at_el1(struct ktest *t) { KTEST_EXPECT_EQ(t, mode, 0xe11); }
 *   static const struct ktest_case head_cases[] = { KTEST_CASE(boots_at_el1), {} };
 *   KTEST_SUITE(head, head_cases);
 */
#ifndef OMBRI_KTEST_H
#define OMBRI_KTEST_H

#include <ombri/types.h>
#include <ombri/printk.h>

struct ktest {
	const char *suite;
	const char *name;
	int failures;
	bool skipped;
	const char *skip_reason;
	int warnings_expected; /* kernel warnings the case raises on purpose */
};

struct ktest_case {
	const char *name;
	void (*run)(struct ktest *t);
};

struct ktest_suite {
	const char *name;
	const struct ktest_case *cases; /* ends with an entry whose run is NULL */
};

#define KTEST_CASE(fn) { #fn, fn }

/* A file the build made (a user program, a fixture), embedded read-only and 16-byte aligned
 * in the test image as the bytes from sym to sym_end. */
#define KTEST_INCBIN(sym, file)                                                          \
	extern "C" char sym[], sym##_end[];                                              \
	__asm__(".section .rodata\n.balign 16\n" #sym ":\n.incbin \"" file "\"\n" #sym \
		"_end:\n.previous\n")

#define KTEST_SUITE(sname, case_array) \
	static const struct ktest_suite __ktest_suite_##sname = { #sname, case_array }; \
	static const struct ktest_suite *const __ktest_suite_ptr_##sname __used \
		__section(".ktest.suites") = &__ktest_suite_##sname

__BEGIN_DECLS
void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...) __printf(4, 5);
void ktest_skip(struct ktest *t, const char *reason);
/* The case raises n kernel warnings on purpose; any other warning during it fails it. */
void ktest_expect_warnings(struct ktest *t, int n);
/* The value of a "name=value" word of the command line, copied into buf; NULL if absent. */
const char *ktest_param(const char *name, char *buf, size_t size);
/* The same, read as a number (0x prefix for hexadecimal); def when absent. */
unsigned long long ktest_param_ull(const char *name, unsigned long long def);
__END_DECLS

#define KTEST_EXPECT(t, cond) do { \
	if (!(cond)) \
		ktest_fail(t, __FILE__, __LINE__, "expected %s", #cond); \
} while (0)

#define KTEST_EXPECT_EQ(t, a, b) do { \
	unsigned long long __a = (unsigned long long)(a), __b = (unsigned long long)(b); \
	if (__a != __b) \
		ktest_fail(t, __FILE__, __LINE__, "%s == %s: 0x%llx != 0x%llx", #a, #b, __a, __b); \
} while (0)

#endif
