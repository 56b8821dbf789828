/* BUG: a broken invariant the kernel cannot continue past. WARN: misuse it can survive.
 * A site is one trapping instruction plus a record in the bug table; the trap handler finds
 * the record by the trapping address and reports. No text or call sits on the hot path. */
#ifndef OMBRI_BUG_H
#define OMBRI_BUG_H

#include <ombri/types.h>
#include <ombri/panic.h>

#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

#include <asm/bug.h>

#ifndef __ASSEMBLY__
struct pt_regs;

/* One site: where its trap instruction is, as a displacement from this record. */
struct bug_entry {
	s32 bug_addr_disp;
	u16 flags;
	u16 pad;
};
static_assert(sizeof(struct bug_entry) == 8, "bug records are 8 bytes");
static_assert(__builtin_offsetof(struct bug_entry, flags) == 4, "bug record layout");

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

__BEGIN_DECLS
struct bug_entry *find_bug(unsigned long bugaddr);
enum bug_trap_type report_bug(unsigned long bug_addr, struct pt_regs *regs);
void generic_bug_clear_once(void);
static inline unsigned long bug_addr(const struct bug_entry *bug)
{
	return (unsigned long)&bug->bug_addr_disp + (long)bug->bug_addr_disp;
}

extern int dump_stack_owner_cpu;
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
__cold void dump_stack(void);
__END_DECLS

#define BUG() do { __BUG_FLAGS(0); unreachable(); } while (0)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)

#define __WARN_FLAGS(flags) __BUG_FLAGS(BUGFLAG_WARNING | (flags))
#define __WARN() __WARN_FLAGS(BUGFLAG_TAINT(TAINT_WARN))

#define WARN_ON(cond) ({ \
	bool __ret_warn_on = !!(cond); \
	if (unlikely(__ret_warn_on)) \
		__WARN(); \
	unlikely(__ret_warn_on); })

#define WARN_ON_ONCE(cond) ({ \
	bool __ret_warn_on = !!(cond); \
	if (unlikely(__ret_warn_on)) \
		__WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN)); \
	unlikely(__ret_warn_on); })

/* The text is printed before the trap, so the trap's report leaves the cut line out. */
#define WARN(cond, fmt, ...) ({ \
	bool __ret_warn_on = !!(cond); \
	if (unlikely(__ret_warn_on)) { \
		__warn_printk(fmt, ##__VA_ARGS__); \
		__WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(TAINT_WARN)); \
	} \
	unlikely(__ret_warn_on); })

#define WARN_ONCE(cond, fmt, ...) ({ \
	static bool __warned; \
	bool __ret_warn_once = !!(cond); \
	if (unlikely(__ret_warn_once && !__warned)) { \
		__warned = true; \
		WARN(1, fmt, ##__VA_ARGS__); \
	} \
	unlikely(__ret_warn_once); })
#endif

#endif
