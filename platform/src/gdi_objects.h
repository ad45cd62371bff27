// GDI bitmaps as the stand-in Shell hands them out and GDI+ reads them.
#ifndef TAVRIN_STANDIN_GDI_OBJECTS_H
#define TAVRIN_STANDIN_GDI_OBJECTS_H

#include <windows.h>

#include <memory>
#include <string>

#include "codecs.h"

namespace standin {

HBITMAP CreateBitmap(Pixels pixels);
// A live bitmap's pixels, which never change: what GDI+ copies on Windows
// is shared here. Null for a handle that is not a live bitmap.
std::shared_ptr<const Pixels> BitmapPixels(HBITMAP bitmap);
std::string BitmapName(HGDIOBJ object);

}  // namespace standin

#endif
