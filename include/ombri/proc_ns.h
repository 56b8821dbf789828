/* The operations of one kind of namespace, through which namespace files and setns reach a
 * namespace without knowing its record. */
#ifndef OMBRI_PROC_NS_H
#define OMBRI_PROC_NS_H

#include <ombri/types.h>

struct ns_common;
struct nsproxy;
struct task_struct;
struct user_namespace;

struct proc_ns_operations {
	const char *name;
	const char *real_ns_name;
	int type;                                          /* its clone flag */
	struct ns_common *(*get)(struct task_struct *task); /* with a reference, or NULL */
	void (*put)(struct ns_common *ns);
	/* Makes ns the one of the namespace set being built for the calling task. */
	int (*install)(struct nsproxy *nsproxy, struct ns_common *ns);
	struct user_namespace *(*owner)(struct ns_common *ns);
	struct ns_common *(*get_parent)(struct ns_common *ns);
};

__BEGIN_DECLS
extern const struct proc_ns_operations mntns_operations;
extern const struct proc_ns_operations utsns_operations;
extern const struct proc_ns_operations netns_operations;
__END_DECLS

#endif
