/* The sequence counter's record alone, for records that embed one (the task's) in headers
 * that cannot take the lock code of <ombri/seqlock.h>. */
#ifndef OMBRI_SEQCOUNT_TYPES_H
#define OMBRI_SEQCOUNT_TYPES_H

typedef struct seqcount {
	unsigned sequence;
} seqcount_t;

#endif
