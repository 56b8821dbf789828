/* The result slots of the key-call program and the kernel suite that reads them. */
#ifndef USR_KEY_CALLS_SLOTS_H
#define USR_KEY_CALLS_SLOTS_H

enum {
	KC_DONE = 0,
	KC_CAPS1 = 1,	     /* KEYCTL_CAPABILITIES with a 1-byte buffer: 2 */
	KC_CAPS1_BYTES = 2,  /* the buffer's first 4 bytes (0xff-filled before) */
	KC_CAPS4 = 3,	     /* with 4 bytes: 2 */
	KC_CAPS4_BYTES = 4,
	KC_CMD32 = 5,
	KC_CMD22 = 6,
	KC_CMD23 = 7,
	KC_ADD_DEAD = 8,     /* add_key of type ".dead" */
	KC_ADD_AUTH = 9,     /* ".request_key_auth" */
	KC_ADD_TYPE32 = 10,  /* a 32-character type name */
	KC_ADD_TYPE31 = 11,  /* a 31-character one: no such type */
	KC_ADD_BUILTIN = 12, /* a keyring named ".builtin" */
	KC_ADD_1MIB = 13,    /* a payload of 1 MiB */
	KC_USER_32767 = 14,  /* a "user" payload of 32767 bytes: a serial */
	KC_USER_32768 = 15,
	KC_USER_EMPTY = 16,
	KC_SETPERM_BIT30 = 17,
	KC_DESCRIBE_USER = 18, /* its length; the text at KC_TEXT_USER */
	KC_DESCRIBE_LOGON = 19,
	KC_READ_LOGON = 20,
	KC_LOGON_SVC = 21,
	KC_LOGON_COLON = 22,
	KC_THREAD_NOCREATE = 23,
	KC_THREAD_CREATE = 24,
	KC_THREAD_AGAIN = 25, /* without create once made: the same serial */
	KC_GROUP = 26,
	KC_SEARCH_NONE = 27,
	KC_INSTANTIATE_NOAUTH = 28,
	KC_REJECT_512 = 29,
	KC_SETPERM_POS_SEARCH = 30,
	KC_READ_POSSESSED = 31, /* read of that key: 5 */
	KC_READ_BYTES = 32,	 /* what it read */
	KC_UNLINK = 33,
	KC_READ_UNPOSSESSED = 34, /* after the unlink: -EACCES */
	KC_SEARCH_FOUND = 35,	  /* the session keyring searched for a key in it */
	KC_SEARCH_SERIAL = 36,	  /* that key's serial */
	KC_TIMEOUT_90 = 37,
	KC_TIMEOUT_3D = 38,
	KC_TIMEOUT_1 = 39,
	KC_PROC_KEYS_LEN = 40,
	KC_SERIAL_90 = 41,
	KC_SERIAL_3D = 42,
	KC_SERIAL_EXPD = 43,
	KC_REVOKE = 44,
	KC_READ_REVOKED = 45,
	KC_ASSUME_0 = 46,
	KC_ASSUME_NEG = 47,
	KC_REQUEST_NO_CALLOUT = 48, /* request_key of a missing key without callout */
	KC_DESC_4096 = 49,	 /* a description of 4096 characters */
	KC_DESC_4095 = 50,	 /* and of 4095 */
	KC_UPDATE = 51,		 /* add_key of the same description updates: same serial */
	KC_UPDATE_READ = 52,	 /* reads the new payload's length */
	KC_SETUID = 53,
	KC_USER_ADD = 54,	  /* as uid 1000 */
	KC_KEY_USERS_LEN = 55,
	KC_OTHER_SEES_TRUSTED = 56, /* uid 1000's /proc/keys shows the trusted keyring: 0 */
	KC_OTHER_SEES_MINE = 57,    /* and its own key: 1 */
	KC_OTHER_PROC_LEN = 58,
	KC_REQUEST_NO_HELPER = 59,  /* request_key with callout, no /sbin/request-key: -ENOENT */
	KC_REQUEST_AGAIN = 60,	    /* the rejected key expired at once: constructs again */
	KC_CALLOUT_4096 = 61,	    /* request_key with 4096 characters of callout text */
	KC_RESTRICT_4096 = 62,	    /* a restriction text of 4096 characters */
	KC_LAST = 63,
};

/* Byte offsets of texts in the results area. */
#define KC_TEXT_USER 512
#define KC_TEXT_LOGON 640
#define KC_TEXT_PROC_KEYS 768
#define KC_TEXT_PROC_KEYS_SIZE 2048
#define KC_TEXT_KEY_USERS 2816
#define KC_TEXT_KEY_USERS_SIZE 1024

#endif
