// COM apartments: each thread enters one kind, once, and stays in it until
// it calls CoUninitialize as often as it initialised.
#include <objbase.h>

#include "trace.h"

namespace {

enum class Apartment { None, SingleThreaded, Multithreaded };

struct ThreadApartment {
  Apartment kind = Apartment::None;
  int initialisations = 0;
};

ThreadApartment& ThisThread() {
  // Each thread has its own copy, so no lock is needed, and entering an apartment on one thread
  // does nothing for another.
  thread_local ThreadApartment apartment;
  return apartment;
}

HRESULT Enter(void* reserved, DWORD coinit) {
  if (reserved != nullptr) return E_INVALIDARG;
  const Apartment wanted =
      (coinit & COINIT_APARTMENTTHREADED) ? Apartment::SingleThreaded : Apartment::Multithreaded;
  ThreadApartment& apartment = ThisThread();
  // A refused change of kind returns before the count moves, so that call owes no CoUninitialize.
  if (apartment.kind != Apartment::None && apartment.kind != wanted) return RPC_E_CHANGED_MODE;
  const bool first = apartment.kind == Apartment::None;
  apartment.kind = wanted;
  ++apartment.initialisations;
  // S_FALSE is a success and counts too: two calls of the same kind give S_OK then S_FALSE, and
  // the thread leaves after the second CoUninitialize.
  return first ? S_OK : S_FALSE;
}

}  // namespace

namespace standin {
bool InApartment() { return ThisThread().kind != Apartment::None; }
}  // namespace standin

EXTERN_C HRESULT WINAPI CoInitializeEx(void* reserved, DWORD coinit) {
  standin::CallRecord record("CoInitializeEx", {reserved ? "set" : "null", std::to_string(coinit)});
  const auto failure = standin::TakeFailure("CoInitializeEx");
  // A planned failure takes the place of Enter, so the thread's kind and count stay as they were.
  record.result = failure ? *failure : Enter(reserved, coinit);
  const HRESULT result = static_cast<HRESULT>(record.result);
  standin::Record(std::move(record));
  return result;
}

EXTERN_C void WINAPI CoUninitialize(void) {
  standin::Record(standin::CallRecord("CoUninitialize"));
  ThreadApartment& apartment = ThisThread();
  // The count stops at zero; below it, a later matched pair of calls would not bring the thread
  // back to None.
  if (apartment.initialisations > 0 && --apartment.initialisations == 0) {
    apartment.kind = Apartment::None;
  }
}
