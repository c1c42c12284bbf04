#pragma once
// framegrabsrc: the card as a GStreamer live source. Each buffer is one capture and
// one read-out, read straight into the buffer's memory, in RGB 5-6-5 (RGB16).

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_FRAMEGRAB_SRC (gst_framegrab_src_get_type())
G_DECLARE_FINAL_TYPE(GstFramegrabSrc, gst_framegrab_src, GST, FRAMEGRAB_SRC, GstPushSrc)

G_END_DECLS
