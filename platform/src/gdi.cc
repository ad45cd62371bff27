// GDI bitmaps: handles to pixel blocks that DeleteObject frees. A handle
// that is not a live bitmap is refused, not dereferenced, as GDI does.
#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "gdi_objects.h"
#include "trace.h"

struct HBITMAP__ {
  uint64_t id;
  standin::Pixels pixels;
};

namespace standin {
namespace {

struct BitmapTable {
  std::mutex lock;
  std::map<HGDIOBJ, std::unique_ptr<HBITMAP__>> live;
};

BitmapTable& Table() {
  static BitmapTable table;
  return table;
}

uint64_t NextId() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

}  // namespace

HBITMAP CreateBitmap(Pixels pixels) {
  auto bitmap = std::make_unique<HBITMAP__>(HBITMAP__{NextId(), std::move(pixels)});
  HBITMAP handle = bitmap.get();
  BitmapTable& table = Table();
  {
    std::lock_guard<std::mutex> hold(table.lock);
    table.live.emplace(handle, std::move(bitmap));
  }
  CountBitmap(+1);
  return handle;
}

bool CopyBitmapPixels(HBITMAP bitmap, Pixels* pixels) {
  BitmapTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.live.find(bitmap);
  if (found == table.live.end()) return false;
  *pixels = found->second->pixels;
  return true;
}

std::string BitmapName(HGDIOBJ object) {
  if (object == nullptr) return "null";
  BitmapTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.live.find(object);
  return found == table.live.end() ? "unknown" : Handle("hbitmap", found->second->id);
}

}  // namespace standin

EXTERN_C BOOL WINAPI DeleteObject(HGDIOBJ object) {
  standin::CallRecord record("DeleteObject", {standin::BitmapName(object)});
  std::unique_ptr<HBITMAP__> deleted;
  {
    standin::BitmapTable& table = standin::Table();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.live.find(object);
    if (found != table.live.end()) {
      deleted = std::move(found->second);
      table.live.erase(found);
    }
  }
  if (deleted) standin::CountBitmap(-1);
  record.result = deleted ? TRUE : FALSE;
  standin::Record(std::move(record));
  return deleted ? TRUE : FALSE;
}
