// The letters the block layer's events show for a request's operation and flags.
#include <ombri/trace.h>
#include <ombri/blk_types.h>

// Builds a NUL-terminated string of flag and operation letters in a fixed order, so a sync FUA
// write gives WFS, or FWFS with a preflush; the longest case, a secure erase with all five flags,
// needs 8 bytes.
void blk_fill_rwbs(char *rwbs, unsigned int op, int bytes)
{
	int i = 0;
	if (op & REQ_PREFLUSH)
		rwbs[i++] = 'F';
	switch (op & REQ_OP_MASK) {
	case REQ_OP_READ:
		rwbs[i++] = 'R';
		break;
	case REQ_OP_WRITE:
	case REQ_OP_WRITE_SAME:
		rwbs[i++] = 'W';
		break;
	case REQ_OP_FLUSH:
		rwbs[i++] = 'F';
		break;
	case REQ_OP_DISCARD:
		rwbs[i++] = 'D';
		break;
	case REQ_OP_SECURE_ERASE:
		rwbs[i++] = 'D';
		rwbs[i++] = 'E';
		break;
	default:
		rwbs[i++] = 'N';
	}
	if (op & REQ_FUA)
		rwbs[i++] = 'F';
	if (op & REQ_RAHEAD)
		rwbs[i++] = 'A';
	if (op & REQ_SYNC)
		rwbs[i++] = 'S';
	if (op & REQ_META)
		rwbs[i++] = 'M';
	rwbs[i] = '\0';
}
