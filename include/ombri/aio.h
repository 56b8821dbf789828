/* Asynchronous I/O contexts: what files and the address-space teardown call. */
#ifndef OMBRI_AIO_H
#define OMBRI_AIO_H

struct kiocb;
struct mm_struct;

typedef int (*kiocb_cancel_fn)(struct kiocb *);

extern "C" {
/* A file's request that can be cancelled puts itself on its context's list with cancel. */
void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn cancel);
/* The address space is going: every context in it is killed and waited for. */
void exit_aio(struct mm_struct *mm);
int aio_setup(void);
}

#endif
