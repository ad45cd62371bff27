/*
 * Keeps one mutex-guarded record of platform calls, requested failures, encoder entries and
 * live-resource counts, and converts text and GUIDs to printable forms. Logged in trace.h ties the
 * parts together: it asks TakeFailure before running a call's body and hands the finished record
 * to Record afterwards, so nested calls are logged inner first. The accessors take the lock
 * themselves and return copies, so callers hold no reference into the shared state.
 */
#include "trace.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace standin {
namespace {

struct TraceState {
  // Not recursive: code that holds it must not call another function here that locks, such as Live
  // or Record.
  std::mutex lock;
  bool tracing = false;
  std::vector<CallRecord> calls;
  std::map<std::string, std::pair<int64_t, int>> failures;
  std::vector<EncoderEntry> encoders = WindowsEncoders();
  uint32_t paddingBytes = 0;
  LiveCounts live;
};

// The one piece of process-wide state, as the platform it stands in for
// has: every module and test addon in the process sees the same platform.
// A plain static, not a leaked one: a worker's end unloads the library.
TraceState& State() {
  static TraceState state;
  return state;
}

EncoderEntry Encoder(const char16_t* mimeType, uint32_t data1) {
  return {mimeType, {data1, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}}};
}

}  // namespace

// Built on first use, so State can copy it whatever the order of static initialisation.
// SetEncoders replaces only that copy, which lets Reset go back to this list.
const std::vector<EncoderEntry>& WindowsEncoders() {
  static const std::vector<EncoderEntry> encoders{
      Encoder(u"image/bmp", 0x557CF400), Encoder(u"image/jpeg", 0x557CF401),
      Encoder(u"image/gif", 0x557CF402), Encoder(u"image/tiff", 0x557CF405),
      Encoder(u"image/png", 0x557CF406),
  };
  return encoders;
}

void SetTracing(bool on) {
  TraceState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.tracing = on;
  if (!on) state.calls.clear();
}

void Record(CallRecord record) {
  // Must run on the calling thread, as the number is thread-local. It is assigned even when
  // tracing is off.
  record.thread = ThreadNumber();
  TraceState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.tracing) state.calls.push_back(std::move(record));
}

std::vector<CallRecord> Calls() {
  TraceState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.calls;
}

void FailNext(const std::string& call, int64_t status, int times) {
  TraceState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  // A second request for the same call replaces the first; the counts do not add up.
  state.failures[call] = {status, times};
}

std::optional<int64_t> TakeFailure(const std::string& call) {
  TraceState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto found = state.failures.find(call);
  if (found == state.failures.end()) return std::nullopt;
  // Copied out first, because the erase below invalidates the iterator. With times = 2, the first
  // take leaves 1 and the second reaches 0 and removes the entry.
  const int64_t status = found->second.first;
  if (--found->second.second <= 0) state.failures.erase(found);
  return status;
}

void SetEncoders(std::vector<EncoderEntry> encoders, uint32_t paddingBytes) {
  TraceState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.encoders = std::move(encoders);
  state.paddingBytes = paddingBytes;
}

std::vector<EncoderEntry> Encoders(uint32_t* paddingBytes) {
  TraceState& state = State();
  // One lock covers both reads, so the list and its padding come from the same SetEncoders call.
  std::lock_guard<std::mutex> hold(state.lock);
  *paddingBytes = state.paddingBytes;
  return state.encoders;
}

LiveCounts Live() {
  TraceState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.live;
}

namespace {
void Count(int LiveCounts::*field, int delta) {
  TraceState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.live.*field += delta;
}
}  // namespace

void CountFactory(int delta) { Count(&LiveCounts::factories, delta); }
void CountBitmap(int delta) { Count(&LiveCounts::bitmaps, delta); }
void CountImage(int delta) { Count(&LiveCounts::images, delta); }
void CountGdiplusStart(int delta) { Count(&LiveCounts::gdiplusStarts, delta); }

void Reset() {
  TraceState& state = State();
  // The live counts and the tracing flag are left alone: resources may still be open, and zeroing
  // their counts would send later decrements below zero.
  std::lock_guard<std::mutex> hold(state.lock);
  state.calls.clear();
  state.failures.clear();
  state.encoders = WindowsEncoders();
  state.paddingBytes = 0;
}

int ThreadNumber() {
  static std::atomic<int> nextNumber{1};
  // Threads are numbered from 1 in the order they first ask, and each keeps its number until it
  // ends.
  thread_local const int number = nextNumber++;
  return number;
}

std::string Utf8(const WCHAR* text) {
  std::string bytes;
  for (const WCHAR* unit = text; *unit != 0; ++unit) {
    uint32_t code = static_cast<uint16_t>(*unit);
    // At the last unit this reads the terminating zero, which is no low surrogate, so a trailing
    // high one becomes U+FFFD.
    const uint16_t next = static_cast<uint16_t>(unit[1]);
    if (code >= 0xD800 && code <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment skips the low
      // half.
      code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
      ++unit;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      bytes += static_cast<char>(code);
    } else if (code < 0x800) {
      bytes += static_cast<char>(0xC0 | (code >> 6));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      // U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
      bytes += static_cast<char>(0xE0 | (code >> 12));
      bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      bytes += static_cast<char>(0xF0 | (code >> 18));
      bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return bytes;
}

std::u16string Utf16(const std::string& text) {
  std::u16string units;
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // The mask drops the length marker from the lead byte, keeping 5, 4 or 3 bits for 1, 2 or 3
    // extra bytes.
    uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int i = 1; i <= extra && at + i < text.size(); ++i) {
      code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    at += extra + 1;
    if (code >= 0x10000) {
      // 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      code -= 0x10000;
      units += static_cast<char16_t>(0xD800 + (code >> 10));
      units += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      units += static_cast<char16_t>(code);
    }
  }
  return units;
}

std::string GuidText(const GUID& guid) {
  // The braced form takes 38 characters plus the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

bool SameGuid(const GUID& left, const GUID& right) {
  if (left.Data1 != right.Data1 || left.Data2 != right.Data2 || left.Data3 != right.Data3) {
    return false;
  }
  for (int i = 0; i < 8; ++i) {
    if (left.Data4[i] != right.Data4[i]) return false;
  }
  return true;
}

std::string Handle(const char* kind, uint64_t id) {
  return std::string(kind) + "#" + std::to_string(id);
}

}  // namespace standin
