/* What the block core's files share among themselves. */
#ifndef BLOCK_BLK_H
#define BLOCK_BLK_H

#include <ombri/blkdev.h>

extern struct kobj_type blk_queue_ktype;
/* The attributes of the "queue" directory. */
extern const struct attribute_group queue_attr_group;

/* Frees what a queue holds once its last reference is gone. */
void blk_free_queue(struct request_queue *q);
void blk_account_io_merge(struct request *req);
void blk_rq_set_mixed_merge(struct request *rq);

#endif
