/* A task's register sets as a core dump writes them: the view of a 64-bit task, or of a
 * 32-bit Arm task, with each set's note type, its size and the operations that read it. */
#ifndef OMBRI_REGSET_H
#define OMBRI_REGSET_H

#include <ombri/compiler.h>
#include <ombri/types.h>

struct task_struct;
struct user_regset;

/* get: fills buf (the set's current size) from a stopped task or the current one; 0 or an
 * error. active: how many registers hold data now (0 or less: none). get_size: the set's
 * bytes now, for sets whose size depends on the task. writeback: pushes state still held
 * elsewhere back into the task's record before a get. */
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset, void *buf);
typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);
typedef unsigned int user_regset_get_size_fn(struct task_struct *target, const struct user_regset *regset);
typedef int user_regset_writeback_fn(struct task_struct *target, const struct user_regset *regset, int immediate);

struct user_regset {
	unsigned int core_note_type; /* 0: the set is not written to core files */
	unsigned int n;              /* registers */
	unsigned int size;           /* bytes each */
	unsigned int align;
	user_regset_get_fn *get;
	user_regset_active_fn *active;
	user_regset_get_size_fn *get_size;
	user_regset_writeback_fn *writeback;
};

struct user_regset_view {
	const char *name;
	const struct user_regset *regsets;
	unsigned int n;
	u16 e_machine;
	u32 e_flags;
};

__BEGIN_DECLS
const struct user_regset_view *task_user_regset_view(struct task_struct *task);
__END_DECLS

/* The set's bytes now. */
static inline unsigned int regset_size(struct task_struct *target, const struct user_regset *regset)
{
	return regset->get_size ? regset->get_size(target, regset) : regset->n * regset->size;
}

#endif
