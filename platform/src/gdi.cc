// GDI bitmaps: handles to pixel blocks that DeleteObject frees. A handle
// that is not a live bitmap is refused, not dereferenced, as GDI does.
#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "gdi_objects.h"
#include "trace.h"

// What an HBITMAP points at: the handle is this struct's address. The id serves the trace, and the
// pixels are shared so that a reader's reference outlasts DeleteObject.
struct HBITMAP__ {
  uint64_t id;
  std::shared_ptr<const standin::Pixels> pixels;
};

namespace standin {
namespace {

// Owns the live bitmaps, each keyed by its own address. Erasing an entry is what ends a handle.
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
  auto bitmap = std::make_unique<HBITMAP__>(
      HBITMAP__{NextId(), std::make_shared<const Pixels>(std::move(pixels))});
  // Taken before the move below, which leaves `bitmap` empty.
  HBITMAP handle = bitmap.get();
  BitmapTable& table = Table();
  {
    std::lock_guard<std::mutex> hold(table.lock);
    table.live.emplace(handle, std::move(bitmap));
  }
  CountBitmap(+1);
  return handle;
}

// The reference is copied under the lock, so a DeleteObject right after it drops the table's share
// and leaves the caller's pixels standing.
std::shared_ptr<const Pixels> BitmapPixels(HBITMAP bitmap) {
  BitmapTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.live.find(bitmap);
  if (found == table.live.end()) return nullptr;
  return found->second->pixels;
}

// Locks the table itself, so it must not be called with that lock held: std::mutex is not
// recursive. DeleteObject calls it while building its record, before its body locks.
std::string BitmapName(HGDIOBJ object) {
  if (object == nullptr) return "null";
  BitmapTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.live.find(object);
  return found == table.live.end() ? "unknown" : Handle("hbitmap", found->second->id);
}

}  // namespace standin

EXTERN_C BOOL WINAPI DeleteObject(HGDIOBJ object) {
  return standin::Logged<BOOL>(standin::CallRecord("DeleteObject", {standin::BitmapName(object)}),
                               [&](std::string*) {
                                 // Declared outside the locked block so that the bitmap is freed
                                 // after the lock is released.
                                 std::unique_ptr<HBITMAP__> deleted;
                                 {
                                   standin::BitmapTable& table = standin::Table();
                                   std::lock_guard<std::mutex> hold(table.lock);
                                   auto found = table.live.find(object);
                                   // A second delete of the same handle ends here, so the count
                                   // drops once per bitmap.
                                   if (found == table.live.end()) return FALSE;
                                   deleted = std::move(found->second);
                                   table.live.erase(found);
                                 }
                                 standin::CountBitmap(-1);
                                 return TRUE;
                               });
}
