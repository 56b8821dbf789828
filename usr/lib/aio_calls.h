/* Asynchronous I/O for the test programs of either ABI: the call numbers, the 64-byte
 * control block and the 32-byte event, and a control block filled for one request. */
#ifndef USR_LIB_AIO_CALLS_H
#define USR_LIB_AIO_CALLS_H

#include "user.h"

#if USER_ABI_64
#define NR_IO_SETUP 0
#define NR_IO_DESTROY 1
#define NR_IO_SUBMIT 2
#define NR_IO_GETEVENTS 4
#else
#define NR_IO_SETUP 243
#define NR_IO_DESTROY 244
#define NR_IO_GETEVENTS 245
#define NR_IO_SUBMIT 246
#endif

#define IOCB_CMD_PREAD 0
#define IOCB_CMD_PWRITE 1
#define IOCB_CMD_NOOP 6

struct iocb {
	u64 aio_data;
	unsigned int aio_key, aio_rw_flags;
	unsigned short aio_lio_opcode;
	short aio_reqprio;
	unsigned int aio_fildes;
	u64 aio_buf, aio_nbytes;
	long long aio_offset;
	u64 aio_reserved2;
	unsigned int aio_flags, aio_resfd;
};

struct io_event {
	u64 data, obj;
	long long res, res2;
};

static inline void iocb_set(struct iocb *cb, unsigned op, long fd, void *buf, u64 len, u64 data)
{
	char *p = (char *)cb;
	for (unsigned i = 0; i < sizeof(*cb); i++)
		p[i] = 0;
	cb->aio_lio_opcode = (unsigned short)op;
	cb->aio_fildes = (unsigned int)fd;
	cb->aio_buf = (u64)(unsigned long)buf;
	cb->aio_nbytes = len;
	cb->aio_data = data;
}

#endif
