/* Pseudo-terminals: what the terminal core asks of the pty driver. */
#ifndef OMBRI_PTY_H
#define OMBRI_PTY_H

#include <ombri/types.h>

struct file;
struct tty_struct;

__BEGIN_DECLS
/* TIOCGPTPEER: a new descriptor of the slave, opened through the master's devpts mount. */
int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags);
/* The drivers and /dev/ptmx (a device initcall; host tests call it once). */
int pty_init(void);
__END_DECLS

#endif
