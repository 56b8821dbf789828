/* Trace events of the path walk, system "namei". fs/namei.cpp defines them. */
#ifndef TRACE_EVENTS_NAMEI_H
#define TRACE_EVENTS_NAMEI_H

#include <ombri/fs.h>

#define TRACE_SYSTEM namei
#include <ombri/trace_event_define.h>

/* Where a walk ended: the inode, its file system's device and the path as text. */
TRACE_EVENT(inodepath,
	TP_PROTO(struct inode *inode, const char *path),
	TP_ARGS(inode, path),
	TP_STRUCT__entry(
		__field(unsigned long, ino)
		__field(unsigned long, dev)
		__string(path, path)
	),
	TP_fast_assign(
		__entry->ino = inode->i_ino;
		__entry->dev = inode->i_sb->s_dev;
		__assign_str(path, path);
	),
	TP_printk("dev %d:%d ino=%lu path=%s", MAJOR(__entry->dev), MINOR(__entry->dev), __entry->ino,
		  __get_str(path)));

#endif
