/* PLACEHOLDER for the running task's command name in messages, until tasks and `current`
 * land (that work replaces current_comm() with current->comm and deletes this header).
 * Until then the one task on any CPU is the boot task, "swapper". */
#ifndef OMBRI_CURRENT_COMM_H
#define OMBRI_CURRENT_COMM_H

static inline const char *current_comm(void) { return "swapper"; }

#endif
