/* The record a signalfd read returns per signal: 128 bytes in both ABIs, unused bytes zero. */
#ifndef _UAPI_OMBRI_SIGNALFD_H
#define _UAPI_OMBRI_SIGNALFD_H

#include <uapi/ombri/fcntl.h>

#define SFD_CLOEXEC O_CLOEXEC
#define SFD_NONBLOCK O_NONBLOCK

struct signalfd_siginfo {
	unsigned int ssi_signo;
	int ssi_errno;
	int ssi_code;
	unsigned int ssi_pid;
	unsigned int ssi_uid;
	int ssi_fd;
	unsigned int ssi_tid;
	unsigned int ssi_band;
	unsigned int ssi_overrun;
	unsigned int ssi_trapno;
	int ssi_status;
	int ssi_int;
	unsigned long long ssi_ptr;
	unsigned long long ssi_utime;
	unsigned long long ssi_stime;
	unsigned long long ssi_addr;
	unsigned short ssi_addr_lsb;
	unsigned short __pad2;
	int ssi_syscall;
	unsigned long long ssi_call_addr;
	unsigned int ssi_arch;
	unsigned char __pad[28];
};

#endif
