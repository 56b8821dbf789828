/* User-mode helpers: kernel code starting a user program, and waiting for it if it asks. */
#ifndef OMBRI_UMH_H
#define OMBRI_UMH_H

#include <ombri/compiler.h>
#include <ombri/gfp.h>
#include <ombri/list.h>
#include <ombri/types.h>
#include <ombri/workqueue.h>

#define UMH_NO_WAIT 0	/* return once queued */
#define UMH_WAIT_EXEC 1 /* return once the program runs, or failed to */
#define UMH_WAIT_PROC 2 /* return once the program has exited */
#define UMH_KILLABLE 4	/* a flag: a fatal signal may end the wait */

enum umh_disable_depth {
	UMH_ENABLED = 0,
	UMH_FREEZING,
	UMH_DISABLED,
};

struct cred;
struct file;
struct completion;

struct subprocess_info {
	struct work_struct work;
	struct completion *complete;
	const char *path;
	char **argv;
	char **envp;
	struct file *file;
	int wait;
	int retval;
	pid_t pid;
	int (*init)(struct subprocess_info *info, struct cred *new_);
	void (*cleanup)(struct subprocess_info *info);
	void *data;
};

struct task_struct;

// A helper started from a program image in memory, with pipes to its standard input and
// from its standard output. The record is on the running list from its start until the
// program exits; `cleanup` then runs in the exiting helper.
struct umh_info {
	const char *cmdline;
	struct file *pipe_to_umh;
	struct file *pipe_from_umh;
	struct list_head list;
	void (*cleanup)(struct umh_info *info);
	pid_t pid;
};

__BEGIN_DECLS
struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_),
						  void (*cleanup)(struct subprocess_info *), void *data);
int call_usermodehelper_exec(struct subprocess_info *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
struct subprocess_info *call_usermodehelper_setup_file(struct file *file,
						       int (*init)(struct subprocess_info *info, struct cred *new_),
						       void (*cleanup)(struct subprocess_info *), void *data);
int fork_usermode_blob(void *data, size_t len, struct umh_info *info);
void __exit_umh(struct task_struct *tsk);

int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
int __usermodehelper_disable(enum umh_disable_depth depth);
static inline int usermodehelper_disable(void) { return __usermodehelper_disable(UMH_DISABLED); }
static inline void usermodehelper_enable(void) { __usermodehelper_set_disable_depth(UMH_ENABLED); }

struct ctl_table;
int umh_cap_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
__END_DECLS

#endif
