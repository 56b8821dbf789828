/* The type-information blob user space hands to the bpf call: its header, the type records
 * of each kind with the data that follows them, and the string section they name. */
#ifndef UAPI_OMBRI_BTF_H
#define UAPI_OMBRI_BTF_H

#include <uapi/ombri/types.h>

#define BTF_MAGIC 0xeB9F
#define BTF_VERSION 1

struct btf_header {
	__u16 magic;
	__u8 version;
	__u8 flags;
	__u32 hdr_len;
	__u32 type_off;
	__u32 type_len;
	__u32 str_off;
	__u32 str_len;
};

/* The largest type id and the largest name offset a blob may use. */
#define BTF_MAX_TYPE 0x000fffff
#define BTF_MAX_NAME_OFFSET 0x00ffffff
#define BTF_MAX_VLEN 0xffff

struct btf_type {
	__u32 name_off;
	/* bits 0-15 vlen, bits 24-27 kind, bit 31 kind_flag */
	__u32 info;
	union {
		__u32 size;
		__u32 type;
	};
};

#define BTF_INFO_KIND(info) (((info) >> 24) & 0x0f)
#define BTF_INFO_VLEN(info) ((info) & 0xffff)
#define BTF_INFO_KFLAG(info) ((info) >> 31)
#define BTF_INFO_ENC(kind, kflag, vlen) ((((__u32)(kflag) & 1) << 31) | (((__u32)(kind) & 0x0f) << 24) | ((vlen) & 0xffff))

#define BTF_KIND_UNKN 0
#define BTF_KIND_INT 1
#define BTF_KIND_PTR 2
#define BTF_KIND_ARRAY 3
#define BTF_KIND_STRUCT 4
#define BTF_KIND_UNION 5
#define BTF_KIND_ENUM 6
#define BTF_KIND_FWD 7
#define BTF_KIND_TYPEDEF 8
#define BTF_KIND_VOLATILE 9
#define BTF_KIND_CONST 10
#define BTF_KIND_RESTRICT 11
#define BTF_KIND_FUNC 12
#define BTF_KIND_FUNC_PROTO 13
#define BTF_KIND_VAR 14
#define BTF_KIND_DATASEC 15
#define BTF_KIND_MAX BTF_KIND_DATASEC
#define NR_BTF_KINDS (BTF_KIND_MAX + 1)

/* The word after an INT record: encoding, bit offset and number of bits. */
#define BTF_INT_ENCODING(val) (((val) & 0x0f000000) >> 24)
#define BTF_INT_OFFSET(val) (((val) & 0x00ff0000) >> 16)
#define BTF_INT_BITS(val) ((val) & 0x000000ff)
#define BTF_INT_ENC(encoding, offset, bits) (((__u32)(encoding) << 24) | ((__u32)(offset) << 16) | (__u32)(bits))
#define BTF_INT_SIGNED (1 << 0)
#define BTF_INT_CHAR (1 << 1)
#define BTF_INT_BOOL (1 << 2)

struct btf_enum {
	__u32 name_off;
	__s32 val;
};

struct btf_array {
	__u32 type;
	__u32 index_type;
	__u32 nelems;
};

struct btf_member {
	__u32 name_off;
	__u32 type;
	/* a bit offset, or with kind_flag: bits 24-31 bitfield size, bits 0-23 bit offset */
	__u32 offset;
};

#define BTF_MEMBER_BITFIELD_SIZE(val) ((val) >> 24)
#define BTF_MEMBER_BIT_OFFSET(val) ((val) & 0xffffff)

struct btf_param {
	__u32 name_off;
	__u32 type;
};

enum {
	BTF_VAR_STATIC = 0,
	BTF_VAR_GLOBAL_ALLOCATED = 1,
};

struct btf_var {
	__u32 linkage;
};

struct btf_var_secinfo {
	__u32 type;
	__u32 offset;
	__u32 size;
};

#endif
