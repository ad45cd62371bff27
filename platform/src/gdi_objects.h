// GDI bitmaps as the stand-in Shell hands them out and GDI+ reads them.
#ifndef TAVRIN_STANDIN_GDI_OBJECTS_H
#define TAVRIN_STANDIN_GDI_OBJECTS_H

#include <windows.h>

#include "codecs.h"

namespace standin {

HBITMAP CreateBitmap(Pixels pixels);
// A copy of a live bitmap's pixels; false for a handle that is not one.
bool CopyBitmapPixels(HBITMAP bitmap, Pixels* pixels);
std::string BitmapName(HGDIOBJ object);

}  // namespace standin

#endif
