/* Sysctl tables: one row per file, with the handler that reads or writes its value.
 *
 * PLACEHOLDER until the sysctl file system lands (that work replaces this header and
 * kernel/sysctl_placeholder.cpp and keeps the names): there are no files yet, so handlers are
 * called directly with a kernel buffer. */
#ifndef OMBRI_SYSCTL_H
#define OMBRI_SYSCTL_H

#include <ombri/types.h>

struct ctl_table;
typedef int proc_handler(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	umode_t mode;
	struct ctl_table *child;
	proc_handler *proc_handler;
	void *extra1;
	void *extra2;
};

__BEGIN_DECLS
int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
__END_DECLS

#endif
