// The version of the kestrium C++ runtime these headers belong to.
//
// Versions are numbered major * 1000000 + minor * 1000 + patch. Generated code
// compares KESTRIUM_VERSION with the version it was generated for and refuses
// to compile against other headers; programs can also check the linked library
// at start-up with internal::VerifyVersion ("orvane/kestrium/stubs/common.h").

#ifndef ORVANE_KESTRIUM_RUNTIME_VERSION_H_
#define ORVANE_KESTRIUM_RUNTIME_VERSION_H_

#define KESTRIUM_VERSION 6033000
#define KESTRIUM_VERSION_SUFFIX ""

#endif  // ORVANE_KESTRIUM_RUNTIME_VERSION_H_
