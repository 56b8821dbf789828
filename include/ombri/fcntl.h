/* Descriptor controls: fcntl's commands, the SIGIO owner of a file and the asynchronous
 * notification lists that drivers raise with kill_fasync. */
#ifndef OMBRI_FCNTL_H
#define OMBRI_FCNTL_H

#include <ombri/fs.h>
#include <ombri/pid_types.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <uapi/ombri/fcntl.h>

/* The f_flags bits F_SETFL may change. */
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME)

#define FASYNC_MAGIC 0x4601

/* One file's subscription to one notification list. */
struct fasync_struct {
	rwlock_t fa_lock;                  /* guards fa_file and fa_fd */
	int magic;
	int fa_fd;                         /* the descriptor reported in si_fd */
	struct fasync_struct *fa_next;      /* published with release order, walked under RCU */
	struct file *fa_file;              /* NULL once removed */
	struct rcu_head fa_rcu;
};

struct fown_struct;
struct flock;
__BEGIN_DECLS
/* Creates the subscription cache; the boot does it, host tests call it. */
void fcntl_init(void);

void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force);
int f_setown(struct file *filp, unsigned long arg, int force);
void f_delown(struct file *filp);
pid_t f_getown(struct file *filp);
void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *new_);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
__END_DECLS

#endif
