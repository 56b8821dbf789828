/* What the journal's files share among themselves and no other subsystem calls. */
#ifndef OMBRI_FS_JBD2_INTERNAL_H
#define OMBRI_FS_JBD2_INTERNAL_H

#include <ombri/bug.h>
#include <ombri/jbd2.h>
#include <ombri/sched.h>

/* Broken invariants of the journal's lists and states stop the system: going on would
 * write inconsistent metadata. */
#define J_ASSERT(assert) BUG_ON(!(assert))
#define J_ASSERT_JH(jh, expr) J_ASSERT(expr)
#define J_ASSERT_BH(bh, expr) J_ASSERT(expr)

__BEGIN_DECLS
extern struct kmem_cache *jbd2_journal_head_cache;
extern struct kmem_cache *jbd2_transaction_cache;

int jbd2_journal_init_transaction_cache(void);
void jbd2_journal_destroy_transaction_cache(void);
int jbd2_journal_init_handle_cache(void);
void jbd2_journal_destroy_handle_cache(void);

/* The commit's completion of log writes (temporary log copies and control blocks). */
void jbd2_log_write_end_io(struct buffer_head *bh, int uptodate);
__END_DECLS

static inline void jbd_lock_bh_state(struct buffer_head *bh) { spin_lock(&bh2jh(bh)->b_state_lock); }
static inline void jbd_unlock_bh_state(struct buffer_head *bh) { spin_unlock(&bh2jh(bh)->b_state_lock); }

static inline void journal_set_current_handle(handle_t *handle) { current->journal_info = handle; }

/* A journal buffer's data, wherever its page lives. */
static inline char *jh_data(struct journal_head *jh) { return jh2bh(jh)->b_data; }

#endif
