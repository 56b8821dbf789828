/* The result slots of usr/swap_pageout.c and the kernel suite that reads them. */
#ifndef USR_SWAP_PAGEOUT_SLOTS_H
#define USR_SWAP_PAGEOUT_SLOTS_H

enum {
	SP_DONE = 0,
	SP_MAP = 1,          /* 0, or the mmap error */
	SP_PAGEOUT = 2,      /* madvise(MADV_PAGEOUT)'s answer */
	SP_PSWPOUT = 3,      /* "pswpout" raised by the page-out */
	SP_USED_OUT = 4,     /* /proc/swaps' Used of the area after the page-out, KiB */
	SP_STORED_OUT = 5,   /* zram0's stored pages after the page-out */
	SP_BAD_PAGES = 6,    /* pages read back whose pattern was wrong */
	SP_PSWPIN = 7,       /* "pswpin" raised by reading them back */
	SP_USED_IN = 8,      /* Used after reading every page back, KiB */
	SP_STORED_IN = 9,    /* stored pages after reading them back */
	SP_SWAP_FREE_OUT = 10, /* SwapFree of /proc/meminfo after the page-out, KiB */
	SP_SWAP_FREE_IN = 11,  /* and after reading back */
	SP_CHILD = 12,       /* wait status of a child forked with every page out, which checks
			      * the last page and exits holding the rest */
	SP_USED_FORKED = 13, /* Used after the child is gone, KiB */
	SP_SWAPOFF = 14,     /* swapoff("/dev/zram0") with every page out again */
	SP_BAD_AFTER_OFF = 15, /* pages whose pattern was wrong after it */
	SP_SWAPS_AFTER_OFF = 16, /* Used of the area after it: -1 when the line is gone */
	SP_MINCORE_OUT = 17, /* pages mincore calls resident after the first page-out */
	SP_MINCORE_FORKED = 18, /* and after the child read its pages back into the swap cache */
	/* The host-file disk's run (mode 1): 16384 tagged pages. */
	SP_TAGGED_PSWPOUT = 19, /* "pswpout" raised by their page-out */
	SP_TAGGED_SWAPOFF = 20, /* swapoff("/dev/hostdisk0") with them out */
	SP_TAGGED_BAD = 21,     /* pages wrong after it */
	/* In the run without the kill, 1024 pages of a shared anonymous (tmpfs) mapping go out
	 * too, before the swapoff. */
	SP_TMPFS_PSWPOUT = 22,  /* "pswpout" raised by their page-out */
	SP_TMPFS_BAD = 23,      /* pages wrong after the swapoff */
	SP_TMPFS_SMAPS_SWAP = 24, /* the mapping's "Swap:" in smaps once they are out, kB */
	SP_SLOTS = 25,
};

#endif
