/* The audit interface shared with user space: message and record types, the filter lists,
 * rule fields and operators, and the records exchanged on the audit socket. */
#ifndef _UAPI_OMBRI_AUDIT_H
#define _UAPI_OMBRI_AUDIT_H

#include <uapi/ombri/types.h>

/* Control messages. */
#define AUDIT_GET 1000
#define AUDIT_SET 1001
#define AUDIT_LIST 1002
#define AUDIT_ADD 1003
#define AUDIT_DEL 1004
#define AUDIT_USER 1005
#define AUDIT_LOGIN 1006
#define AUDIT_SIGNAL_INFO 1010
#define AUDIT_ADD_RULE 1011
#define AUDIT_DEL_RULE 1012
#define AUDIT_LIST_RULES 1013
#define AUDIT_TRIM 1014
#define AUDIT_MAKE_EQUIV 1015
#define AUDIT_TTY_GET 1016
#define AUDIT_TTY_SET 1017
#define AUDIT_SET_FEATURE 1018
#define AUDIT_GET_FEATURE 1019

/* Two inclusive ranges are set aside for messages from user space, 1100 to 1199 and 2100 to 2999.
   AUDIT_USER_AVC and AUDIT_USER_TTY lie inside the first, so a range test covers them too. */
#define AUDIT_FIRST_USER_MSG 1100
#define AUDIT_USER_AVC 1107
#define AUDIT_USER_TTY 1124
#define AUDIT_LAST_USER_MSG 1199
#define AUDIT_FIRST_USER_MSG2 2100
#define AUDIT_LAST_USER_MSG2 2999

/* Event records. */
#define AUDIT_SYSCALL 1300
#define AUDIT_PATH 1302
#define AUDIT_IPC 1303
#define AUDIT_SOCKETCALL 1304
#define AUDIT_CONFIG_CHANGE 1305
#define AUDIT_SOCKADDR 1306
#define AUDIT_CWD 1307
#define AUDIT_EXECVE 1309
#define AUDIT_IPC_SET_PERM 1311
#define AUDIT_MQ_OPEN 1312
#define AUDIT_MQ_SENDRECV 1313
#define AUDIT_MQ_NOTIFY 1314
#define AUDIT_MQ_GETSETATTR 1315
#define AUDIT_FD_PAIR 1317
#define AUDIT_OBJ_PID 1318
#define AUDIT_TTY 1319
/* Closes an event made of several records, so that a reader knows no more of them will follow. */
#define AUDIT_EOE 1320
#define AUDIT_BPRM_FCAPS 1321
#define AUDIT_CAPSET 1322
#define AUDIT_MMAP 1323
#define AUDIT_SECCOMP 1326
#define AUDIT_PROCTITLE 1327
#define AUDIT_FEATURE_CHANGE 1328
#define AUDIT_REPLACE 1329
#define AUDIT_KERN_MODULE 1330
#define AUDIT_FANOTIFY 1331
#define AUDIT_TIME_INJOFFSET 1332
#define AUDIT_TIME_ADJNTPVAL 1333
#define AUDIT_AVC 1400
#define AUDIT_SEOMBRI_ERR 1401
#define AUDIT_MAC_POLICY_LOAD 1403
#define AUDIT_MAC_STATUS 1404
#define AUDIT_MAC_CONFIG_CHANGE 1405
#define AUDIT_ANOM_ABEND 1701
#define AUDIT_ANOM_LINK 1702
#define AUDIT_KERNEL 2000

/* Filter lists. */
#define AUDIT_FILTER_USER 0x00
#define AUDIT_FILTER_TASK 0x01
#define AUDIT_FILTER_ENTRY 0x02
#define AUDIT_FILTER_WATCH 0x03
#define AUDIT_FILTER_EXIT 0x04
#define AUDIT_FILTER_EXCLUDE 0x05
#define AUDIT_FILTER_FS 0x06
/* One more than the highest list number, so it can size an array indexed by list. It must grow
   with a new list. */
#define AUDIT_NR_FILTERS 7
/* A flag added to the list number, not a list: 0x14 is the exit list with the rule put at its
   front. Strip it before using the number as an index. */
#define AUDIT_FILTER_PREPEND 0x10

/* Rule actions. */
#define AUDIT_NEVER 0
#define AUDIT_POSSIBLE 1
#define AUDIT_ALWAYS 2

#define AUDIT_MAX_FIELDS 64
#define AUDIT_MAX_KEY_LEN 256
/* Counted in 32-bit words, so the mask covers 64 * 32 = 2048 system-call numbers. */
#define AUDIT_BITMASK_SIZE 64
/* Word and bit of a system call in the rule mask. Number 221 gives word 6, and 221 - 192 = 29
   gives the bit 0x20000000. The word is not range-checked, so nr must be below 2048. */
#define AUDIT_WORD(nr) ((__u32)((nr) / 32))
#define AUDIT_BIT(nr) (1U << ((nr) - AUDIT_WORD(nr) * 32))
#define AUDIT_SYSCALL_CLASSES 16
/* Classes come in pairs: the even number is for the native table, the next odd one for the 32-bit
   table. */
#define AUDIT_CLASS_DIR_WRITE 0
#define AUDIT_CLASS_DIR_WRITE_32 1
#define AUDIT_CLASS_CHATTR 2
#define AUDIT_CLASS_CHATTR_32 3
#define AUDIT_CLASS_READ 4
#define AUDIT_CLASS_READ_32 5
#define AUDIT_CLASS_WRITE 6
#define AUDIT_CLASS_WRITE_32 7
#define AUDIT_CLASS_SIGNAL 8
#define AUDIT_CLASS_SIGNAL_32 9

/* Rule fields. */
#define AUDIT_PID 0
#define AUDIT_UID 1
#define AUDIT_EUID 2
#define AUDIT_SUID 3
#define AUDIT_FSUID 4
#define AUDIT_GID 5
#define AUDIT_EGID 6
#define AUDIT_SGID 7
#define AUDIT_FSGID 8
#define AUDIT_LOGINUID 9
#define AUDIT_PERS 10
#define AUDIT_ARCH 11
#define AUDIT_MSGTYPE 12
#define AUDIT_SUBJ_USER 13
#define AUDIT_SUBJ_ROLE 14
#define AUDIT_SUBJ_TYPE 15
#define AUDIT_SUBJ_SEN 16
#define AUDIT_SUBJ_CLR 17
#define AUDIT_PPID 18
#define AUDIT_OBJ_USER 19
#define AUDIT_OBJ_ROLE 20
#define AUDIT_OBJ_TYPE 21
#define AUDIT_OBJ_LEV_LOW 22
#define AUDIT_OBJ_LEV_HIGH 23
#define AUDIT_LOGINUID_SET 24
#define AUDIT_SESSIONID 25
#define AUDIT_FSTYPE 26
#define AUDIT_DEVMAJOR 100
#define AUDIT_DEVMINOR 101
#define AUDIT_INODE 102
#define AUDIT_EXIT 103
#define AUDIT_SUCCESS 104
#define AUDIT_WATCH 105
#define AUDIT_PERM 106
#define AUDIT_DIR 107
#define AUDIT_FILETYPE 108
#define AUDIT_OBJ_UID 109
#define AUDIT_OBJ_GID 110
#define AUDIT_FIELD_COMPARE 111
#define AUDIT_EXE 112
#define AUDIT_SADDR_FAM 113
/* The four argument fields are consecutive, so field - AUDIT_ARG0 is the argument's index. */
#define AUDIT_ARG0 200
#define AUDIT_ARG1 201
#define AUDIT_ARG2 202
#define AUDIT_ARG3 203
/* A string field: its entry in values holds the string's length, and the text lies in the rule's
   buf. */
#define AUDIT_FILTERKEY 210

#define AUDIT_COMPARE_UID_TO_OBJ_UID 1
#define AUDIT_COMPARE_SGID_TO_FSGID 25
#define AUDIT_MAX_FIELD_COMPARE AUDIT_COMPARE_SGID_TO_FSGID

/* Bits that may be combined: a watch for writes and attribute changes is 2 | 8 = 10. */
#define AUDIT_PERM_EXEC 1
#define AUDIT_PERM_WRITE 2
#define AUDIT_PERM_READ 4
#define AUDIT_PERM_ATTR 8

/* Operators. */
#define AUDIT_BIT_MASK 0x08000000
/* The comparisons are built from three bits, less, greater and equal. Not-equal is less plus
   greater, 0x30000000, and less-or-equal is 0x50000000. Compare whole values, because a test of
   the less bit alone also matches not-equal. */
#define AUDIT_LESS_THAN 0x10000000
#define AUDIT_GREATER_THAN 0x20000000
#define AUDIT_NOT_EQUAL 0x30000000
#define AUDIT_EQUAL 0x40000000
#define AUDIT_BIT_TEST (AUDIT_BIT_MASK | AUDIT_EQUAL)
#define AUDIT_LESS_THAN_OR_EQUAL (AUDIT_LESS_THAN | AUDIT_EQUAL)
#define AUDIT_GREATER_THAN_OR_EQUAL (AUDIT_GREATER_THAN | AUDIT_EQUAL)
/* The union of the operator bits, 0x78000000, used to separate an operator from the rest of a
   word. */
#define AUDIT_OPERATORS (AUDIT_EQUAL | AUDIT_NOT_EQUAL | AUDIT_BIT_MASK)

/* Configuration. */
#define AUDIT_OFF 0
#define AUDIT_ON 1
/* Beyond being on, the configuration is frozen: it cannot be changed again until a reboot. */
#define AUDIT_LOCKED 2
#define AUDIT_FAIL_SILENT 0
#define AUDIT_FAIL_PRINTK 1
#define AUDIT_FAIL_PANIC 2

/* Bits of audit_status.mask. A setter marks the fields it filled in, so that a zero in another
   field is not taken as a request. */
#define AUDIT_STATUS_ENABLED 0x0001
#define AUDIT_STATUS_FAILURE 0x0002
#define AUDIT_STATUS_PID 0x0004
#define AUDIT_STATUS_RATE_LIMIT 0x0008
#define AUDIT_STATUS_BACKLOG_LIMIT 0x0010
#define AUDIT_STATUS_BACKLOG_WAIT_TIME 0x0020
#define AUDIT_STATUS_LOST 0x0040

#define AUDIT_FEATURE_BITMAP_ALL 0x7f

#define AUDIT_NLGRP_NONE 0
#define AUDIT_NLGRP_READLOG 1
#define AUDIT_NLGRP_MAX AUDIT_NLGRP_READLOG

#define AUDIT_MESSAGE_TEXT_MAX 8560

/* Architecture numbers of the two system-call tables. */
#ifndef AUDIT_ARCH_AARCH64
#define AUDIT_ARCH_AARCH64 0xc00000b7
/* The low part is the ELF machine number, 40 for ARM, and 0x40000000 marks little-endian. The
   64-bit table's number also carries 0x80000000. */
#define AUDIT_ARCH_ARM 0x40000028
#endif

/* Used both to read and to set the state. User space relies on the layout, so the order and size
   of the fields are fixed by the assertions below. */
struct audit_status {
	__u32 mask;
	__u32 enabled;
	__u32 failure;
	__u32 pid;
	__u32 rate_limit;
	__u32 backlog_limit;
	__u32 lost;
	__u32 backlog;
	__u32 feature_bitmap;
	__u32 backlog_wait_time;
};

#define AUDIT_FEATURE_VERSION 1
#define AUDIT_FEATURE_ONLY_UNSET_LOGINUID 0
#define AUDIT_FEATURE_LOGINUID_IMMUTABLE 1
#define AUDIT_LAST_FEATURE AUDIT_FEATURE_LOGINUID_IMMUTABLE
/* The feature number is reduced to 0 to 31 first, so the shift stays defined: feature 1 gives mask
   2. */
#define AUDIT_FEATURE_TO_MASK(x) (1U << ((x) & 31))

/* Bit sets built with AUDIT_FEATURE_TO_MASK: mask says which features the message speaks of,
   features gives their values, and lock those that may not change afterwards. */
struct audit_features {
	__u32 vers;
	__u32 mask;
	__u32 features;
	__u32 lock;
};

struct audit_tty_status {
	__u32 enabled;
	__u32 log_passwd;
};

/* A rule of fixed size followed by its strings. Entry i of fields, values and fieldflags together
   makes one condition, for i below field_count, which must not exceed AUDIT_MAX_FIELDS. */
struct audit_rule_data {
	__u32 flags;
	__u32 action;
	__u32 field_count;
	__u32 mask[AUDIT_BITMASK_SIZE];
	__u32 fields[AUDIT_MAX_FIELDS];
	__u32 values[AUDIT_MAX_FIELDS];
	__u32 fieldflags[AUDIT_MAX_FIELDS];
	__u32 buflen;
	/* The strings of the string fields, one after another in field order with no terminators; the
	   lengths in values tell where one ends. buflen is their total. */
	char buf[];
};

#ifdef __cplusplus
static_assert(sizeof(struct audit_status) == 40);
static_assert(sizeof(struct audit_features) == 16);
static_assert(sizeof(struct audit_tty_status) == 8);
/* 12 bytes of header, four arrays of 64 words (1024 bytes) and buflen make 1040; the flexible buf
   adds nothing. */
static_assert(sizeof(struct audit_rule_data) == 1040);
static_assert(__builtin_offsetof(struct audit_rule_data, mask) == 12);
static_assert(__builtin_offsetof(struct audit_rule_data, fields) == 268);
static_assert(__builtin_offsetof(struct audit_rule_data, values) == 524);
static_assert(__builtin_offsetof(struct audit_rule_data, fieldflags) == 780);
static_assert(__builtin_offsetof(struct audit_rule_data, buflen) == 1036);
static_assert(__builtin_offsetof(struct audit_status, backlog_wait_time) == 36);
#endif

#endif
