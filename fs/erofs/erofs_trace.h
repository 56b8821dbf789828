/* Trace events of EROFS volumes, system "erofs"; fs/erofs/super.cpp defines them. Every event
 * records the volume's device in the 32 bits user space reads as a dev_t (major in the top
 * 12, minor in the low 20) and the inode's node number. */
#ifndef TRACE_EVENTS_EROFS_H
#define TRACE_EVENTS_EROFS_H

#include "internal.h"

#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/types.h>

/* Declares tracepoints for lookup, inode filling, page reads, block mapping and inode destruction.
   When an event fires, its TP_fast_assign part copies plain values out of the live objects into a
   record, and TP_printk later formats text from that record alone, so no pointer to an inode, page
   or map is kept. The helper here fills the device field of each record by narrowing s_dev without
   rearranging its bits, so the split made by EROFS_DEV_ARGS depends on s_dev already having that
   layout. The two mapping classes let the flat and z_erofs mappers share one record and one text
   format each. */
static inline u32 erofs_trace_dev(const struct inode *inode) { return (u32)inode->i_sb->s_dev; }

/* Has to be defined before the include below, which supplies the macros that the events are built
   with. */
#define TRACE_SYSTEM erofs
#include <ombri/trace_event_define.h>

#define EROFS_DEV_FMT "dev = (%d,%d)"
/* Refers to __entry, so it can be used only inside TP_printk of an event that has a dev field. A
   dev of 0x00800003 prints as (8,3): 0x00800003 >> 20 is 8 and the low 20 bits are 3. */
#define EROFS_DEV_ARGS (int)(__entry->dev >> 20), (int)(__entry->dev & 0xfffff)

/* Expects the 0 or 1 of an S_ISDIR test, so FILE stands for anything that is not a directory,
   symlinks included. */
#define show_file_type(type) __print_symbolic(type, {0, "FILE"}, {1, "DIR"})
#define show_map_flags(flags) __print_flags(flags, "|", {EROFS_GET_BLOCKS_RAW, "RAW"})
/* The empty separator runs the letters together: a mapped and compressed extent shows as MZ, and
   flags of 0 give an empty string. */
#define show_mflags(flags) \
	__print_flags(flags, "", {EROFS_MAP_MAPPED, "M"}, {EROFS_MAP_META, "I"}, {EROFS_MAP_ZIPPED, "Z"})

/* The nid is that of the directory searched, hence pnid in the text. The name is copied into the
   record as a string, because the dentry may be renamed or freed before the record is printed. */
TRACE_EVENT(erofs_lookup,
	TP_PROTO(struct inode *dir, struct dentry *dentry, unsigned int flags),
	TP_ARGS(dir, dentry, flags),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(u64, nid)
		__string(name, (const char *)dentry->d_name.name)
		__field(unsigned int, flags)
	),
	TP_fast_assign(
		__entry->dev = erofs_trace_dev(dir);
		__entry->nid = EROFS_I(dir)->nid;
		__assign_str(name, (const char *)dentry->d_name.name);
		__entry->flags = flags;
	),
	TP_printk(EROFS_DEV_FMT ", pnid = %llu, name:%s, flags:%x", EROFS_DEV_ARGS,
		  (unsigned long long)__entry->nid, __get_str(name), __entry->flags));

/* The inode's nid must be set before this fires, since the position is computed from it. The byte
   address from iloc is split into block and offset: with 4096-byte blocks, 0x12345 gives blkaddr
   18 and ofs 837. */
TRACE_EVENT(erofs_fill_inode,
	TP_PROTO(struct inode *inode, int isdir),
	TP_ARGS(inode, isdir),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(u64, nid)
		__field(u32, blkaddr)
		__field(unsigned int, ofs)
		__field(int, isdir)
	),
	TP_fast_assign(
		__entry->dev = erofs_trace_dev(inode);
		__entry->nid = EROFS_I(inode)->nid;
		__entry->blkaddr = erofs_blknr(iloc(EROFS_SB(inode->i_sb), EROFS_I(inode)->nid));
		__entry->ofs = erofs_blkoff(iloc(EROFS_SB(inode->i_sb), EROFS_I(inode)->nid));
		__entry->isdir = isdir;
	),
	TP_printk(EROFS_DEV_FMT ", nid = %llu, blkaddr %u ofs %u, isdir %d", EROFS_DEV_ARGS,
		  (unsigned long long)__entry->nid, __entry->blkaddr, __entry->ofs, __entry->isdir));

/* Inode and device are reached through page->mapping->host, so the page must still belong to a
   mapping when this fires. The uptodate value is a snapshot from that moment. */
TRACE_EVENT(erofs_readpage,
	TP_PROTO(struct page *page, bool raw),
	TP_ARGS(page, raw),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(u64, nid)
		__field(int, dir)
		__field(unsigned long, index)
		__field(int, uptodate)
		__field(int, raw)
	),
	TP_fast_assign(
		__entry->dev = erofs_trace_dev(page->mapping->host);
		__entry->nid = EROFS_I(page->mapping->host)->nid;
		__entry->dir = S_ISDIR(page->mapping->host->i_mode);
		__entry->index = page->index;
		__entry->uptodate = PageUptodate(page);
		__entry->raw = raw;
	),
	TP_printk(EROFS_DEV_FMT ", nid = %llu, %s, index = %lu, uptodate = %d raw = %d", EROFS_DEV_ARGS,
		  (unsigned long long)__entry->nid, show_file_type(__entry->dir), __entry->index,
		  __entry->uptodate, __entry->raw));

/* Takes the inode as an argument, so unlike erofs_readpage it needs no page attached to a mapping. */
TRACE_EVENT(erofs_readpages,
	TP_PROTO(struct inode *inode, unsigned long start, unsigned int nrpage, bool raw),
	TP_ARGS(inode, start, nrpage, raw),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(u64, nid)
		__field(unsigned long, start)
		__field(unsigned int, nrpage)
		__field(int, raw)
	),
	TP_fast_assign(
		__entry->dev = erofs_trace_dev(inode);
		__entry->nid = EROFS_I(inode)->nid;
		__entry->start = start;
		__entry->nrpage = nrpage;
		__entry->raw = raw;
	),
	TP_printk(EROFS_DEV_FMT ", nid = %llu, start = %lu nrpage = %u raw = %d", EROFS_DEV_ARGS,
		  (unsigned long long)__entry->nid, __entry->start, __entry->nrpage, __entry->raw));

/* Copies la and llen by value, so the record keeps the request as it stood on entry even if the
   map is changed afterwards. */
DECLARE_EVENT_CLASS(erofs__map_blocks_enter,
	TP_PROTO(struct inode *inode, struct erofs_map_blocks *map, unsigned int flags),
	TP_ARGS(inode, map, flags),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(u64, nid)
		__field(u64, la)
		__field(u64, llen)
		__field(unsigned int, flags)
	),
	TP_fast_assign(
		__entry->dev = erofs_trace_dev(inode);
		__entry->nid = EROFS_I(inode)->nid;
		__entry->la = map->m_la;
		__entry->llen = map->m_llen;
		__entry->flags = flags;
	),
	TP_printk(EROFS_DEV_FMT ", nid = %llu, la %llu llen %llu flags %s", EROFS_DEV_ARGS,
		  (unsigned long long)__entry->nid, (unsigned long long)__entry->la,
		  (unsigned long long)__entry->llen, show_map_flags(__entry->flags)));

/* The prototype and arguments must match those of the class, which supplies the record and the
   text; only the event's name differs. */
DEFINE_EVENT(erofs__map_blocks_enter, erofs_map_blocks_flatmode_enter,
	TP_PROTO(struct inode *inode, struct erofs_map_blocks *map, unsigned int flags),
	TP_ARGS(inode, map, flags));
DEFINE_EVENT(erofs__map_blocks_enter, z_erofs_map_blocks_iter_enter,
	TP_PROTO(struct inode *inode, struct erofs_map_blocks *map, unsigned int flags),
	TP_ARGS(inode, map, flags));

/* The map is copied whatever ret holds, so it must be readable on failure too, and with a negative
   ret the addresses and lengths are simply what the map contained at that point. Comparing la and
   llen with the entry event shows how the request was changed. */
DECLARE_EVENT_CLASS(erofs__map_blocks_exit,
	TP_PROTO(struct inode *inode, struct erofs_map_blocks *map, unsigned int flags, int ret),
	TP_ARGS(inode, map, flags, ret),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(u64, nid)
		__field(unsigned int, flags)
		__field(u64, la)
		__field(u64, pa)
		__field(u64, llen)
		__field(u64, plen)
		__field(unsigned int, mflags)
		__field(int, ret)
	),
	TP_fast_assign(
		__entry->dev = erofs_trace_dev(inode);
		__entry->nid = EROFS_I(inode)->nid;
		__entry->flags = flags;
		__entry->la = map->m_la;
		__entry->pa = map->m_pa;
		__entry->llen = map->m_llen;
		__entry->plen = map->m_plen;
		__entry->mflags = map->m_flags;
		__entry->ret = ret;
	),
	TP_printk(EROFS_DEV_FMT ", nid = %llu, flags %s la %llu pa %llu llen %llu plen %llu mflags %s ret %d",
		  EROFS_DEV_ARGS, (unsigned long long)__entry->nid, show_map_flags(__entry->flags),
		  (unsigned long long)__entry->la, (unsigned long long)__entry->pa, (unsigned long long)__entry->llen,
		  (unsigned long long)__entry->plen, show_mflags(__entry->mflags), __entry->ret));

DEFINE_EVENT(erofs__map_blocks_exit, erofs_map_blocks_flatmode_exit,
	TP_PROTO(struct inode *inode, struct erofs_map_blocks *map, unsigned int flags, int ret),
	TP_ARGS(inode, map, flags, ret));
DEFINE_EVENT(erofs__map_blocks_exit, z_erofs_map_blocks_iter_exit,
	TP_PROTO(struct inode *inode, struct erofs_map_blocks *map, unsigned int flags, int ret),
	TP_ARGS(inode, map, flags, ret));

/* Reads both the superblock and the node number through the inode, so it has to fire before the
   inode's memory is released. */
TRACE_EVENT(erofs_destroy_inode,
	TP_PROTO(struct inode *inode),
	TP_ARGS(inode),
	TP_STRUCT__entry(
		__field_shown(u32, dev, dev_t)
		__field(u64, nid)
	),
	TP_fast_assign(
		__entry->dev = erofs_trace_dev(inode);
		__entry->nid = EROFS_I(inode)->nid;
	),
	TP_printk(EROFS_DEV_FMT ", nid = %llu", EROFS_DEV_ARGS, (unsigned long long)__entry->nid));

#endif
