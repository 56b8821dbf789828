/* Results of usr/data_exec.c, shared with the suite that judges them. */
#ifndef USR_DATA_EXEC_SLOTS_H
#define USR_DATA_EXEC_SLOTS_H

enum data_exec_slot {
	DATA_EXEC_ANON,           /* wait status: code in read-write anonymous memory */
	DATA_EXEC_MPROTECT_CALL,  /* mprotect(PROT_READ) of the second copy */
	DATA_EXEC_MPROTECT,       /* wait status: code in memory made read-only */
	DATA_EXEC_WRITE_CALL,     /* the write of the code into the memory file */
	DATA_EXEC_FILE,           /* wait status: code in a read-only mapping of the file */
	DATA_EXEC_BRK,            /* wait status: code on the brk heap */
	DATA_EXEC_DONE,           /* 0x600d at the end */
};

#endif
