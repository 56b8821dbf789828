/* Error sequence counters: an error number, a seen flag and a change counter in one word,
 * so that every opener of a file sees each write-back error once. */
#ifndef OMBRI_ERRSEQ_H
#define OMBRI_ERRSEQ_H

#include <ombri/types.h>

typedef u32 errseq_t;

__BEGIN_DECLS
errseq_t errseq_set(errseq_t *eseq, int err);
errseq_t errseq_sample(errseq_t *eseq);
int errseq_check(errseq_t *eseq, errseq_t since);
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
__END_DECLS

#endif
