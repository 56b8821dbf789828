/* BUG: a broken invariant the kernel cannot continue past. WARN: misuse it can survive,
 * reported with the place it happened. */
#ifndef OMBRI_BUG_H
#define OMBRI_BUG_H

#include <ombri/types.h>

__BEGIN_DECLS
__noreturn __cold void __bug_report(const char *file, int line);
__cold void __warn_report(const char *file, int line, const char *cond);
__END_DECLS

#define BUG() __bug_report(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)

#define WARN_ON(cond) ({ \
	bool __w = !!(cond); \
	if (unlikely(__w)) \
		__warn_report(__FILE__, __LINE__, #cond); \
	unlikely(__w); })

#define WARN_ON_ONCE(cond) ({ \
	static bool __warned; \
	bool __w = !!(cond); \
	if (unlikely(__w) && !__warned) { \
		__warned = true; \
		__warn_report(__FILE__, __LINE__, #cond); \
	} \
	unlikely(__w); })

#define WARN(cond, fmt, ...) ({ \
	bool __w = !!(cond); \
	if (unlikely(__w)) { \
		printk(fmt, ##__VA_ARGS__); \
		__warn_report(__FILE__, __LINE__, #cond); \
	} \
	unlikely(__w); })

#define WARN_ONCE(cond, fmt, ...) ({ \
	static bool __warned; \
	bool __w = !!(cond); \
	if (unlikely(__w) && !__warned) { \
		__warned = true; \
		printk(fmt, ##__VA_ARGS__); \
		__warn_report(__FILE__, __LINE__, #cond); \
	} \
	unlikely(__w); })

#endif
