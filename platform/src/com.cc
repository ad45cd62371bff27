// COM apartments: each thread enters one kind, once, and stays in it; a
// later initialisation of the same kind finds it.
#include <objbase.h>

#include "trace.h"

namespace {

enum class Apartment { None, SingleThreaded, Multithreaded };

Apartment& ThisThread() {
  thread_local Apartment apartment = Apartment::None;
  return apartment;
}

HRESULT Enter(void* reserved, DWORD coinit) {
  if (reserved != nullptr) return E_INVALIDARG;
  const Apartment wanted =
      (coinit & COINIT_APARTMENTTHREADED) ? Apartment::SingleThreaded : Apartment::Multithreaded;
  Apartment& apartment = ThisThread();
  if (apartment == Apartment::None) {
    apartment = wanted;
    return S_OK;
  }
  return apartment == wanted ? S_FALSE : RPC_E_CHANGED_MODE;
}

}  // namespace

namespace standin {
bool InApartment() { return ThisThread() != Apartment::None; }
}  // namespace standin

EXTERN_C HRESULT WINAPI CoInitializeEx(void* reserved, DWORD coinit) {
  return standin::Logged<HRESULT>(
      standin::CallRecord("CoInitializeEx", {reserved ? "set" : "null", std::to_string(coinit)}),
      [&](std::string*) { return Enter(reserved, coinit); });
}
