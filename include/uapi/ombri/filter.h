/* Classic BPF as user space writes it: the instruction and program records, the classic
 * classes and fields beyond the shared instruction set, and the ancillary load offsets. */
#ifndef UAPI_OMBRI_FILTER_H
#define UAPI_OMBRI_FILTER_H

#include <uapi/ombri/types.h>
#include <uapi/ombri/bpf.h>

/* Classes that only classic programs have (extended programs reuse the numbers). */
#define BPF_RET 0x06
#define BPF_MISC 0x07

/* Return source and the register-transfer operations. */
#define BPF_RVAL(code) ((code) & 0x18)
#define BPF_A 0x10
#define BPF_MISCOP(code) ((code) & 0xf8)
#define BPF_TAX 0x00
#define BPF_TXA 0x80

/* Scratch memory words of a classic program. */
#define BPF_MEMWORDS 16

struct sock_filter {
	__u16 code;
	__u8 jt;
	__u8 jf;
	__u32 k;
};

struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};

/* Absolute loads at these offsets read packet and system attributes instead of the packet. */
#define SKF_AD_OFF (-0x1000)
#define SKF_AD_PROTOCOL 0
#define SKF_AD_PKTTYPE 4
#define SKF_AD_IFINDEX 8
#define SKF_AD_NLATTR 12
#define SKF_AD_NLATTR_NEST 16
#define SKF_AD_MARK 20
#define SKF_AD_QUEUE 24
#define SKF_AD_HATYPE 28
#define SKF_AD_RXHASH 32
#define SKF_AD_CPU 36
#define SKF_AD_ALU_XOR_X 40
#define SKF_AD_VLAN_TAG 44
#define SKF_AD_VLAN_TAG_PRESENT 48
#define SKF_AD_PAY_OFFSET 52
#define SKF_AD_RANDOM 56
#define SKF_AD_VLAN_TPID 60
#define SKF_AD_MAX 64

#endif
