// What the stand-in platform shows and lets tests steer: a log of every
// platform call with its arguments, one-shot failures of chosen calls, the
// list of image encoders, and counts of the resources still alive. Tests
// reach it through a test-only addon that links the same library.
#ifndef TAVRIN_STANDIN_TRACE_H
#define TAVRIN_STANDIN_TRACE_H

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct CallRecord {
  explicit CallRecord(std::string call, std::vector<std::string> args = {})
      : call(std::move(call)), args(std::move(args)) {}

  std::string call;
  std::vector<std::string> args;
  int64_t result = 0;
  std::string out;  // what the call handed back through an out-parameter
  int thread = 0;   // small per-process number of the calling thread
};

struct EncoderEntry {
  std::u16string mimeType;
  CLSID clsid;
};

struct LiveCounts {
  int factories = 0;
  int bitmaps = 0;
  int images = 0;
  int gdiplusStarts = 0;
};

// The log is kept only while tracing is on, so that a long-lived process
// on the stand-in does not grow with every call; the test addon turns it on.
void SetTracing(bool on);
void Record(CallRecord record);
std::vector<CallRecord> Calls();

// The next `times` calls of `call` answer `status` without doing anything.
void FailNext(const std::string& call, int64_t status, int times);
std::optional<int64_t> TakeFailure(const std::string& call);

// Encoders that GDI+ lists, and extra bytes added to the list's reported
// size (an unusual size lets a test make that one allocation fail).
void SetEncoders(std::vector<EncoderEntry> encoders, uint32_t paddingBytes);
std::vector<EncoderEntry> Encoders(uint32_t* paddingBytes);
const std::vector<EncoderEntry>& WindowsEncoders();

LiveCounts Live();
void CountFactory(int delta);
void CountBitmap(int delta);
void CountImage(int delta);
void CountGdiplusStart(int delta);

// Forgets the log and the failures, and restores the Windows encoder list.
void Reset();

// What every entry point does around its work: answers with a failure that
// a test asked for instead of running `body`, and logs the call with its
// result and what `body` handed back through its out-parameter.
template <typename Result, typename Body>
Result Logged(CallRecord record, Body body) {
  const std::optional<int64_t> failure = TakeFailure(record.call);
  record.result = failure ? *failure : static_cast<int64_t>(body(&record.out));
  const auto result = static_cast<Result>(record.result);
  Record(std::move(record));
  return result;
}

int ThreadNumber();
// UTF-16 as UTF-8, a lone surrogate as U+FFFD: the name Node.js's fs gives
// the same string.
std::string Utf8(const WCHAR* text);
std::u16string Utf16(const std::string& text);
std::string GuidText(const GUID& guid);
bool SameGuid(const GUID& left, const GUID& right);
std::string Handle(const char* kind, uint64_t id);

}  // namespace standin

#endif
