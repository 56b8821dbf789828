/* Swap records: with swap accounting on, every swap slot keeps the id of the memory
 * cgroup its contents are charged to (0 for none), so that freeing the slot can give the
 * charge back and a swap-in can charge the page to the same group. */
#ifndef OMBRI_SWAP_CGROUP_H
#define OMBRI_SWAP_CGROUP_H

#include <ombri/compiler.h>
#include <ombri/swp_entry.h>
#include <ombri/types.h>

/* Records per record page: one 16-bit id per slot. */
#define SWAP_RECORDS_PER_PAGE 2048UL

__BEGIN_DECLS
/* 1 while swap accounting is active (set at boot). */
extern int do_swap_account;

/* Record pages for a device of max_pages slots; 0, or -ENOMEM with nothing kept. */
int swap_cgroup_swapon(int type, unsigned long max_pages);
void swap_cgroup_swapoff(int type);
/* Record pages a device of type holds (0 for none). */
unsigned long swap_cgroup_table_length(int type);
/* Writes id into nr_ents records from ent on; the first record's previous id. */
unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id, unsigned int nr_ents);
/* Replaces ent's record when it holds old; old on success, 0 otherwise. */
unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_);
unsigned short lookup_swap_cgroup_id(swp_entry_t ent);
__END_DECLS

#endif
