/* Commands of magnetic tape drives. */
#ifndef _UAPI_OMBRI_MTIO_H
#define _UAPI_OMBRI_MTIO_H

#define MTIOCGET 0x80306D02  /* struct mtget, 48 bytes */
#define MTIOCPOS 0x80086D03  /* struct mtpos, 8 bytes */

#endif
