// Force-included by .ci/windows-check ahead of morvex.cc, which includes
// <nan.h> first as well, so the include order is unchanged. V8's and NAN's
// headers leave many parameters unused; MSVC's /W3 does not report that and
// node-gyp passes -Wno-unused-parameter to GCC on Linux. V8 14's headers
// also mark an inline function dllimport, which MSVC accepts and GCC warns
// of. Both warnings stay on for morvex.cc itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wattributes"
#include <nan.h>
#pragma GCC diagnostic pop
