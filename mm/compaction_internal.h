/* The fast searches of compaction's two scanners, named for their tests: both look into the
 * zone's free lists instead of walking page blocks. */
#ifndef MM_COMPACTION_INTERNAL_H
#define MM_COMPACTION_INTERNAL_H

#include <ombri/compaction.h>

namespace compaction_internal {

/* Where the migration scanner should start: the page block of a free page of the wanted
 * orders in the low part of the zone (*hit set, the block marked skip for other scanners),
 * or the scanner's position (or the start recorded earlier in the run) when none is found. */
unsigned long fast_find_migrateblock(struct compact_run *cc, bool *hit);
/* Takes one free block near the free scanner from the MOVABLE free lists onto blocks (its
 * order in its private word), and more from the rest of its page block when the pending
 * migrations need them; the number of pages taken. */
unsigned long fast_isolate_freepages(struct compact_run *cc, struct list_head *blocks);

} // namespace compaction_internal

#endif
